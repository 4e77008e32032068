// libkvxsim.so's system log: in a sandbox, the program's records go to the
// socket <root>/dev/log (where `kvxsim --syslog` listens) instead of the
// machine's /dev/log, and nowhere when nothing listens there. glibc's
// syslog(3) connects to /dev/log from inside libc, out of an interposer's
// reach, so the syslog calls themselves are stood in for here, sending what
// glibc sends: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" in one datagram on a
// blocking socket (a reader that stops reading holds the sender up, as the
// real log would), a copy on standard error with LOG_PERROR, and with
// LOG_CONS, when no socket takes it, the text on the console, here the file
// <root>/dev/console. connect() to /dev/log is redirected too, for programs
// that open a socket of their own to the log. Outside a sandbox every call
// goes to libc untouched.
#include "sim/preload/real_libc.h"
#include "sim/preload/redirection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char LOG_PATH[] = "/dev/log";

struct LogSettings {
    const char* ident = nullptr;  // kept as given, as glibc keeps it
    int option = 0;
    int facility = LOG_USER;
    int fd = -1;
};
LogSettings settings;

// <root>/dev/log in `out`; false when it does not fit a socket address.
bool sandbox_log_address(const char* root, sockaddr_un& out) {
    out = sockaddr_un{};
    out.sun_family = AF_UNIX;
    const int n = std::snprintf(out.sun_path, sizeof out.sun_path, "%s%s", root, LOG_PATH);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out.sun_path;
}

bool names_log(const sockaddr* address, socklen_t length) {
    if (address == nullptr || address->sa_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path))
        return false;
    const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
    const std::size_t path_length = length - offsetof(sockaddr_un, sun_path);
    return ::strnlen(unix_address->sun_path, path_length) == sizeof LOG_PATH - 1 &&
           std::strncmp(unix_address->sun_path, LOG_PATH, sizeof LOG_PATH - 1) == 0;
}

void close_log() {
    if (settings.fd >= 0)
        ::close(settings.fd);
    settings.fd = -1;
}

bool open_log(const char* root) {
    if (settings.fd >= 0)
        return true;
    sockaddr_un address{};
    if (!sandbox_log_address(root, address))
        return false;
    settings.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (settings.fd < 0)
        return false;
    if (REAL(connect)(settings.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        close_log();
        return false;
    }
    return true;
}

bool send_to_log(const char* root, const char* datagram, std::size_t length) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!open_log(root))
            return false;
        if (::send(settings.fd, datagram, length, MSG_NOSIGNAL) >= 0)
            return true;
        // The reader may have gone and come back: once more, afresh.
        close_log();
    }
    return false;
}

void write_console(const char* root, const char* text, std::size_t length) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/dev/console", root) >= static_cast<int>(sizeof path))
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t a = ::write(fd, text, length);
    [[maybe_unused]] const ssize_t b = ::write(fd, "\r\n", 2);
    ::close(fd);
}

void sandbox_vsyslog(const char* root, int priority, const char* format, va_list arguments) {
    const int saved_errno = errno;
    if ((priority & LOG_FACMASK) == 0)
        priority |= settings.facility;
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    const char* ident = settings.ident != nullptr ? settings.ident : program_invocation_short_name;
    char datagram[2048];
    int head = std::snprintf(datagram, sizeof datagram, "<%d>%s ", priority, stamp);
    const int after_stamp = head;
    if ((settings.option & LOG_PID) != 0)
        head += std::snprintf(datagram + head, sizeof datagram - static_cast<std::size_t>(head),
                              "%s[%d]: ", ident, static_cast<int>(::getpid()));
    else
        head += std::snprintf(datagram + head, sizeof datagram - static_cast<std::size_t>(head),
                              "%s: ", ident);
    errno = saved_errno;  // for %m
    const int body = std::vsnprintf(
        datagram + head, sizeof datagram - static_cast<std::size_t>(head), format, arguments);
    std::size_t length =
        static_cast<std::size_t>(head) + (body > 0 ? static_cast<std::size_t>(body) : 0);
    if (length >= sizeof datagram)
        length = sizeof datagram - 1;
    if ((settings.option & LOG_PERROR) != 0) {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, datagram + after_stamp,
                                                   length - static_cast<std::size_t>(after_stamp));
        if (length == 0 || datagram[length - 1] != '\n') [[maybe_unused]]
            const ssize_t m = ::write(STDERR_FILENO, "\n", 1);
    }
    if (!send_to_log(root, datagram, length) && (settings.option & LOG_CONS) != 0)
        write_console(root, datagram + after_stamp, length - static_cast<std::size_t>(after_stamp));
    errno = saved_errno;
}

}  // namespace

// These definitions replace libc's by name, reserved ones included; their
// parameter names are ours.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

// glibc's fortified entries, declared by its headers only in fortified
// builds.
void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list arguments);

int connect(int fd, const sockaddr* address, socklen_t length) {
    const char* root = kvxsim::sandbox_root();
    if (root == nullptr || !names_log(address, length))
        return REAL(connect)(fd, address, length);
    sockaddr_un inside{};
    if (!sandbox_log_address(root, inside)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return REAL(connect)(fd, reinterpret_cast<const sockaddr*>(&inside), sizeof inside);
}

void openlog(const char* ident, int option, int facility) {
    if (kvxsim::sandbox_root() == nullptr) {
        REAL(openlog)(ident, option, facility);
        return;
    }
    settings.ident = ident;
    settings.option = option;
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0)
        settings.facility = facility;
}

void closelog() {
    if (kvxsim::sandbox_root() == nullptr) {
        REAL(closelog)();
        return;
    }
    close_log();
    settings.ident = nullptr;
}

void vsyslog(int priority, const char* format, va_list arguments) {
    const char* root = kvxsim::sandbox_root();
    if (root == nullptr) {
        REAL(vsyslog)(priority, format, arguments);
        return;
    }
    sandbox_vsyslog(root, priority, format, arguments);
}

void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsyslog(priority, format, arguments);
    va_end(arguments);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list arguments) {
    const char* root = kvxsim::sandbox_root();
    if (root == nullptr) {
        REAL(__vsyslog_chk)(priority, flag, format, arguments);
        return;
    }
    sandbox_vsyslog(root, priority, format, arguments);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    __vsyslog_chk(priority, flag, format, arguments);
    va_end(arguments);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
