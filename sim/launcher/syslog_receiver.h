// The system log of a sandbox: the socket <root>/dev/log, where
// libkvxsim.so sends the records a program under the simulator gives
// syslog(3), read back as lines for `kvxsim --syslog FILE` and the tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvxsim {

class SyslogReceiver {
public:
    // Binds <root>/dev/log (creating <root>/dev); valid() tells whether it
    // could, error() why not.
    explicit SyslogReceiver(const std::string& root);
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    bool valid() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

    // The records waiting on the socket, oldest first, as syslog_line()
    // writes them; never waits.
    std::vector<std::string> take() const;

private:
    std::string path_;
    std::string error_;
    int fd_ = -1;
};

// The records of a run, each written to a file as a line the moment it
// arrives, by a thread of its own (the sandbox's socket holds only a few
// records unread), until this is destroyed, which writes what is left.
class SyslogToFile {
public:
    SyslogToFile(const std::string& root, const std::string& file);
    ~SyslogToFile();
    SyslogToFile(const SyslogToFile&) = delete;
    SyslogToFile& operator=(const SyslogToFile&) = delete;

    bool valid() const { return out_ != nullptr && receiver_.valid(); }
    std::string error() const;

private:
    void forward();
    void write_waiting();

    SyslogReceiver receiver_;
    std::string file_;
    std::FILE* out_ = nullptr;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// One record as a line: its priority by name, then the rest of the record
// as sent ("<13>Jan  3 02:47:15 kvxflash[42]: text" reads
// "user.notice Jan  3 02:47:15 kvxflash[42]: text"), without a trailing
// newline or NUL.
std::string syslog_line(std::string_view record);

}  // namespace kvxsim
