#include "sim/trace/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kvxsim {
namespace {

constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;

// O_NOFOLLOW's ELOOP also comes from a loop of links among the folders on
// the way; only a link at the path itself is named as such.
std::string why_not(const std::string& path, int error) {
    struct stat st {};
    if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "it is a symbolic link, which is not followed";
    return std::strerror(error);
}

}  // namespace

int open_private_file(const std::string& path, int flags, const char* what, std::string& error) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, OWNER_ONLY);
    if (fd < 0) {
        const int saved = errno;
        error = path + ": cannot open " + what + ": " + why_not(path, saved);
        return -1;
    }
    // A file made earlier, by hand or by an older simulator, keeps its mode
    // through open(): narrow it. Devices (/dev/null) are left as they are.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
        ::fchmod(fd, OWNER_ONLY) != 0) {
        error = path + ": cannot open " + what +
                ": cannot make it private to its owner: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kvxsim
