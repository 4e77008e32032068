/*
 * Binds a datagram socket inside a sandbox, turns the records sent to it into lines and can copy
 * them to a file from a background thread. That thread sleeps in poll on the socket and a pipe: a
 * record wakes it to drain the socket, a byte in the pipe ends it. The file is used without a
 * lock, so the destructor writes the last records only once the thread has been joined.
 */
#include "sim/launcher/syslog_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace kvxsim {
namespace {

constexpr std::array<const char*, 8> SEVERITIES{"emerg",   "alert",  "crit", "err",
                                                "warning", "notice", "info", "debug"};
// By facility code (priority >> 3); the local ones are local0..local7.
constexpr std::array<const char*, 16> FACILITIES{
    "kern", "user", "mail",     "daemon", "auth", "syslog",   "lpr",     "news",
    "uucp", "cron", "authpriv", "ftp",    "ntp",  "security", "console", "cron2"};

// Facilities 16 to 23 lie past the table and become local0 to local7: 165 is facility 20 (165 >>
// 3) and severity 5 (165 & 7), so it reads "local4.notice".
std::string priority_name(unsigned priority) {
    const unsigned facility = priority >> 3;
    std::string name = facility < FACILITIES.size() ? FACILITIES[facility]
                       : facility < 24              ? "local" + std::to_string(facility - 16)
                                                    : std::to_string(facility);
    return name + "." + SEVERITIES[priority & 7];
}

}  // namespace

SyslogReceiver::SyslogReceiver(const std::string& root) : path_(root + "/dev/log") {
    std::error_code ignored;
    std::filesystem::create_directories(root + "/dev", ignored);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, which leaves room for the NUL that the
    // copy below includes.
    if (path_.size() >= sizeof address.sun_path) {
        error_ = path_ + ": too long for a socket's address";
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // Datagrams keep records apart without a separator, and the non-blocking mode is what lets
    // take() end once the socket is empty.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0)
        error_ = path_ + ": " + std::strerror(errno);
}

SyslogReceiver::~SyslogReceiver() {
    // A failed bind left fd_ at -1, so a file already at that path, which this object did not
    // create, is not removed.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

std::vector<std::string> SyslogReceiver::take() const {
    std::vector<std::string> lines;
    if (fd_ < 0)
        return lines;
    std::array<char, 8192> buffer{};
    for (;;) {
        // One call takes one whole datagram; what exceeds the buffer is cut off.
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        lines.push_back(syslog_line({buffer.data(), static_cast<std::size_t>(n)}));
    }
    return lines;
}

std::string syslog_line(std::string_view record) {
    while (!record.empty() && (record.back() == '\0' || record.back() == '\n'))
        record.remove_suffix(1);
    if (record.size() > 2 && record.front() == '<') {
        const std::size_t close = record.find('>');
        unsigned priority = 0;
        // The closing bracket at index 2 to 4 means one to three digits, so "<>" and "<1234>" are
        // no priority and the record is returned with its brackets.
        bool digits = close != std::string_view::npos && close > 1 && close <= 4;
        for (std::size_t i = 1; digits && i < close; ++i) {
            digits = record[i] >= '0' && record[i] <= '9';
            priority = priority * 10 + static_cast<unsigned>(record[i] - '0');
        }
        // 191 is the highest accepted, facility 23 with severity 7.
        if (digits && priority < 192)
            return priority_name(priority) + " " + std::string(record.substr(close + 1));
    }
    return std::string(record);
}

SyslogToFile::SyslogToFile(const std::string& root, const std::string& file)
    : receiver_(root), file_(file) {
    if (!receiver_.valid())
        return;
    out_ = std::fopen(file.c_str(), "w");
    if (out_ == nullptr || ::pipe2(stop_, O_CLOEXEC) != 0)
        return;
    // The launcher's signals are its main thread's business.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so everything is blocked before the start and the
    // creator's own mask is put back after it.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { forward(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

SyslogToFile::~SyslogToFile() {
    if (thread_.joinable()) {
        // Writes the one NUL byte of the empty literal, enough to make the pipe readable.
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], "", 1);
        thread_.join();
    }
    for (const int fd : stop_) {
        if (fd >= 0)
            ::close(fd);
    }
    if (out_ != nullptr) {
        // Picks up records that arrived after the thread's last read.
        write_waiting();
        std::fclose(out_);
    }
}

std::string SyslogToFile::error() const {
    if (!receiver_.valid())
        return receiver_.error();
    return file_ + ": " + (out_ == nullptr ? "cannot be written" : "no thread to read the log");
}

void SyslogToFile::write_waiting() {
    for (const std::string& line : receiver_.take())
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void SyslogToFile::forward() {
    for (;;) {
        pollfd fds[2] = {{receiver_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // The socket comes before the pipe, so records reported together with the stop byte are
        // still written.
        if (fds[0].revents != 0)
            write_waiting();
        if (fds[1].revents != 0)
            return;
    }
}

}  // namespace kvxsim
