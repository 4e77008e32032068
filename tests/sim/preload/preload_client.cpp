// A small program run under LD_PRELOAD of libkvxsim.so by the preload
// tests. It reaches the driver's paths the ways a C++ program may (POSIX
// calls, stdio, streams, std::filesystem) and sends driver requests, and
// prints what it saw, one line per step.
//
//   client read-posix|read-stdio|read-stream PATH    file content
//   client list-dirent|list-fs DIR                   entry names in listing order
//   client stat|lstat|exists|access PATH             "yes" or "no"
//   client requests NODE STEP...                     one request per step:
//       v, c, i:N, p:N (version, count, info, PCI identity of controller N),
//       r:ADDR:LEN, w:ADDR:BYTE (ROM read and one-byte write, controller 0)
//   client request-at DIR ENTRY                      version request on openat(DIR fd, ENTRY)
//   client overlap NODE                              two nodes open at once
//   client short-write NODE                          a 5-byte write on the node
//   client time NODE STEP...                         the time calls, one step each:
//       clock:ID (clock_gettime, ns since the client's first reading of that
//       clock), clocks (the same for ids 0 to 11, "-" where unreadable),
//       timeofday (gettimeofday, us since the first reading), time (whether
//       time() agrees with CLOCK_REALTIME), nanosleep:NS, usleep:US,
//       sleep:S, sleep-for:ID:NS (clock_nanosleep, relative), sleep-until:ID:NS
//       (clock_nanosleep to NS after that clock's first reading),
//       bad-nanosleep (999999999+1 ns), v (a version request on NODE)
//   client syslog N                                  N records through syslog(3) (ident
//       "client", its pid, facility local3, "record 1".."record N" at info),
//       then the datagram "<9>raw" on a socket of its own connected to /dev/log
//   client closed-node NODE FILE                     a node after its close: its number
//       reused by open and by dup2, and the node's FILE in the sandbox removed
#include "driver/driver_request.h"
#include "version_request.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void print_result(const char* step, ssize_t n, const std::vector<std::uint8_t>& out) {
    if (n < 0) {
        std::printf("%s fail %s\n", step, std::strerror(errno));
        return;
    }
    std::printf("%s", step);
    if (!out.empty())
        std::printf(" ");
    for (std::uint8_t b : out)
        std::printf("%02X", b);
    std::printf("\n");
}

ssize_t send(const char* node, std::uintptr_t code, void* in, std::uintptr_t in_size, void* out,
             std::uintptr_t out_size) {
    const int fd = ::open(node, O_RDWR);
    if (fd < 0)
        return -1;
    const DriverRequest r{DRIVER_REQUEST_MAGIC, code, in, in_size, out, out_size, nullptr};
    const ssize_t n = ::write(fd, &r, sizeof r);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n;
}

int requests(const char* node, int count, char** steps) {
    for (int i = 0; i < count; ++i) {
        const std::string step = steps[i];
        std::vector<std::uint8_t> out;
        ssize_t n = -1;
        if (step == "v" || step == "c") {
            out.resize(4);
            const auto code =
                step == "v" ? DriverCode::DRV_GET_VERSION : DriverCode::DRV_GET_CONTROLLER_COUNT;
            n = send(node, static_cast<std::uintptr_t>(code), nullptr, 0, out.data(), 4);
        } else if (step[0] == 'i' || step[0] == 'p') {
            std::int32_t index = std::atoi(step.c_str() + 2);
            out.resize(step[0] == 'i' ? CONTROLLER_INFO_SIZE : 4);
            const auto code =
                step[0] == 'i' ? DriverCode::DRV_GET_CONTROLLER_INFO : DriverCode::DRV_GET_PCI_ID;
            n = send(node, static_cast<std::uintptr_t>(code), &index, 4, out.data(), out.size());
            if (step[0] == 'i' && n >= 0)
                out.resize(4);  // the index word is enough to show
        } else if (step[0] == 'r') {
            char* end = nullptr;
            const auto address =
                static_cast<std::uint32_t>(std::strtoul(step.c_str() + 2, &end, 16));
            const auto length = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 10));
            RomIoHeader h{0, address, ROM_IO_READ, length};
            out.resize(length);
            n = send(node, static_cast<std::uintptr_t>(DriverCode::DRV_ROM_IO), &h, sizeof h,
                     out.data(), length);
        } else if (step[0] == 'w') {
            char* end = nullptr;
            const auto address =
                static_cast<std::uint32_t>(std::strtoul(step.c_str() + 2, &end, 16));
            const auto value = static_cast<std::uint8_t>(std::strtoul(end + 1, nullptr, 16));
            std::vector<std::uint8_t> in(rom_write_input_size(1));
            const RomIoHeader h{0, address, ROM_IO_WRITE, 1};
            std::memcpy(in.data(), &h, sizeof h);
            in[sizeof h] = value;
            n = send(node, static_cast<std::uintptr_t>(DriverCode::DRV_ROM_IO), in.data(),
                     in.size(), nullptr, 0);
        }
        if (n >= 0 && n != static_cast<ssize_t>(sizeof(DriverRequest))) {
            std::printf("%s short %zd\n", step.c_str(), n);
            continue;
        }
        if (n < 0)
            out.clear();
        print_result(step.c_str(), n, out);
    }
    return 0;
}

int read_file(const std::string& how, const char* path) {
    std::string text;
    if (how == "read-posix") {
        const int fd = ::open(path, O_RDONLY);
        if (fd < 0)
            return 1;
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    } else if (how == "read-stdio") {
        std::FILE* f = std::fopen(path, "r");
        if (f == nullptr)
            return 1;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, f) != nullptr)
            text += buffer;
        std::fclose(f);
    } else {
        std::ifstream in(path);
        if (!in)
            return 1;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

int list(const std::string& how, const char* path) {
    if (how == "list-dirent") {
        DIR* dir = ::opendir(path);
        if (dir == nullptr)
            return 1;
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                std::printf("%s\n", e->d_name);
        }
        ::closedir(dir);
        return 0;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        std::printf("%s\n", entry.path().filename().c_str());
    }
    return error ? 1 : 0;
}

bool probe(const std::string& how, const char* path) {
    struct stat st {};
    if (how == "stat")
        return ::stat(path, &st) == 0;
    if (how == "lstat")
        return ::lstat(path, &st) == 0;
    if (how == "access")
        return ::access(path, R_OK) == 0;
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::uint32_t version_on(int fd) {
    std::uint32_t version = 0;
    const DriverRequest r = version_request(version);
    return ::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? version : 0;
}

const char* outcome(long result) {
    return result < 0 ? std::strerror(errno) : "ok";
}

// What a program sees of a node descriptor once it has closed it.
int closed_node(const char* node, const char* file) {
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    std::printf("version %08X\n", version_on(fd));
    std::printf("close %s\n", outcome(::close(fd)));
    std::printf("write after close: %s\n", outcome(::write(fd, "x", 1)));
    std::printf("close after close: %s\n", outcome(::close(fd)));
    const int again = ::open(node, O_RDWR | O_CLOEXEC);
    std::printf("reopened as %s, version %08X\n",
                again == fd ? "the same number" : "another number", version_on(again));
    ::close(again);
    // Another file under the node's old number is that file, not the node.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::printf("dup2 %s\n", outcome(::dup2(null, fd)));
    std::printf("write to the new file: %s\n", outcome(::write(fd, "x", 1)));
    ::close(null);
    ::close(fd);
    const int third = ::open(node, O_RDWR | O_CLOEXEC);
    std::printf("version %08X\n", version_on(third));
    ::close(third);
    // A node that is gone cannot be opened any more.
    std::printf("unlink %s\n", outcome(::unlink(file)));
    std::printf("open after unlink: %s\n", outcome(::open(node, O_RDWR | O_CLOEXEC)));
    return 0;
}

// --- time calls --------------------------------------------------------

constexpr int CLOCK_IDS = 12;  // CLOCK_REALTIME .. CLOCK_TAI
constexpr long long NS_PER_SECOND = 1'000'000'000;

long long ns_of(const timespec& ts) {
    return static_cast<long long>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

timespec timespec_of(long long ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(ns % NS_PER_SECOND);
    return ts;
}

bool read_clock(int id, long long& ns) {
    timespec ts{};
    if (::clock_gettime(static_cast<clockid_t>(id), &ts) != 0)
        return false;
    ns = ns_of(ts);
    return true;
}

long long timeofday_us() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

const char* sleep_outcome(int error) {
    return error == 0 ? "ok" : error == EINVAL ? "EINVAL" : std::strerror(error);
}

// Splits "name:A:B" into its numbers after the name.
std::vector<long long> step_numbers(const std::string& step) {
    std::vector<long long> numbers;
    for (std::size_t at = step.find(':'); at != std::string::npos; at = step.find(':', at + 1))
        numbers.push_back(std::strtoll(step.c_str() + at + 1, nullptr, 10));
    return numbers;
}

int time_calls(const char* node, int count, char** steps) {
    long long first[CLOCK_IDS] = {};
    bool readable[CLOCK_IDS] = {};
    for (int id = 0; id < CLOCK_IDS; ++id)
        readable[id] = read_clock(id, first[id]);
    const long long first_us = timeofday_us();
    for (int i = 0; i < count; ++i) {
        const std::string step = steps[i];
        const std::vector<long long> n = step_numbers(step);
        const std::string name = step.substr(0, step.find(':'));
        if (name == "clock") {
            const int id = static_cast<int>(n.at(0));
            long long now = 0;
            if (read_clock(id, now)) {
                std::printf("%s %lld\n", step.c_str(), now - first[id]);
            } else {
                std::printf("%s -\n", step.c_str());
            }
        } else if (name == "clocks") {
            std::printf("clocks");
            for (int id = 0; id < CLOCK_IDS; ++id) {
                long long now = 0;
                if (readable[id] && read_clock(id, now)) {
                    std::printf(" %lld", now - first[id]);
                } else {
                    std::printf(" -");
                }
            }
            std::printf("\n");
        } else if (name == "timeofday") {
            std::printf("timeofday %lld\n", timeofday_us() - first_us);
        } else if (name == "time") {
            time_t stored = 0;
            const time_t returned = ::time(&stored);
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            std::printf("time %s\n",
                        returned == stored && returned == now.tv_sec ? "agrees" : "differs");
        } else if (name == "nanosleep" || name == "bad-nanosleep") {
            timespec duration = timespec_of(name == "nanosleep" ? n.at(0) : 0);
            if (name == "bad-nanosleep")
                duration.tv_nsec = NS_PER_SECOND;
            const int result = ::nanosleep(&duration, nullptr);
            std::printf("%s %s\n", name.c_str(), sleep_outcome(result == 0 ? 0 : errno));
        } else if (name == "usleep") {
            const int result = ::usleep(static_cast<useconds_t>(n.at(0)));
            std::printf("usleep %s\n", sleep_outcome(result == 0 ? 0 : errno));
        } else if (name == "sleep") {
            std::printf("sleep %u\n", ::sleep(static_cast<unsigned>(n.at(0))));
        } else if (name == "sleep-for" || name == "sleep-until") {
            const int id = static_cast<int>(n.at(0));
            const bool until = name == "sleep-until";
            const timespec request = timespec_of(until ? first[id] + n.at(1) : n.at(1));
            std::printf(
                "%s %s\n", name.c_str(),
                sleep_outcome(::clock_nanosleep(static_cast<clockid_t>(id),
                                                until ? TIMER_ABSTIME : 0, &request, nullptr)));
        } else if (name == "v") {
            std::uint32_t version = 0;
            const ssize_t sent =
                send(node, static_cast<std::uintptr_t>(DriverCode::DRV_GET_VERSION), nullptr, 0,
                     &version, 4);
            std::printf("v %s\n", sent < 0 ? "fail" : "ok");
        } else {
            std::printf("%s unknown\n", step.c_str());
        }
    }
    return 0;
}

int log_records(int count) {
    ::openlog("client", LOG_PID, LOG_LOCAL3);
    for (int i = 1; i <= count; ++i)
        ::syslog(LOG_INFO, "record %d", i);
    ::closelog();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    const bool sent =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "<9>raw", 6, 0) == 6;
    ::close(fd);
    std::printf("raw %s\n", sent ? "sent" : "not sent");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string how = argv[1];
    if (how.rfind("read-", 0) == 0)
        return read_file(how, argv[2]);
    if (how.rfind("list-", 0) == 0)
        return list(how, argv[2]);
    if (how == "stat" || how == "lstat" || how == "exists" || how == "access") {
        std::printf("%s\n", probe(how, argv[2]) ? "yes" : "no");
        return 0;
    }
    if (how == "requests")
        return requests(argv[2], argc - 3, argv + 3);
    if (how == "request-at" && argc == 4) {
        const int dir = ::open(argv[2], O_RDONLY | O_DIRECTORY);
        const int fd = ::openat(dir, argv[3], O_RDWR);
        const std::uint32_t version = version_on(fd);  // never 0 from the driver
        std::printf("%s %08X\n", version != 0 ? "ok" : "fail", version);
        ::close(fd);
        ::close(dir);
        return 0;
    }
    if (how == "overlap") {
        const int first = ::open(argv[2], O_RDWR);
        const int second = ::open(argv[2], O_RDWR);
        ::close(second);
        ::close(first);
        return first < 0 || second < 0;
    }
    if (how == "closed-node" && argc == 4)
        return closed_node(argv[2], argv[3]);
    if (how == "syslog")
        return log_records(std::atoi(argv[2]));
    if (how == "time")
        return time_calls(argv[2], argc - 3, argv + 3);
    if (how == "short-write") {
        const int fd = ::open(argv[2], O_RDWR);
        const ssize_t n = ::write(fd, "abcde", 5);
        std::printf("%zd %s\n", n, n < 0 ? std::strerror(errno) : "");
        ::close(fd);
        return 0;
    }
    return 2;
}
