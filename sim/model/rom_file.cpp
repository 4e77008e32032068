/*
 * Keeps a ROM window in a file. ensure_rom_file() brings the file up to size, then RomFile::open()
 * maps it shared, so stores through bytes() reach the file. A RomFile owns at most one mapping,
 * which moves hand over and the destructor releases.
 */
#include "sim/model/rom_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kvxsim {
namespace {

std::string describe(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

bool ensure_rom_file(const std::string& path, std::uint32_t size, std::uint8_t fill,
                     std::string& error) {
    // A sandbox laid out by hand may lack the ROM directory.
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = describe(path, "cannot open ROM file");
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && static_cast<std::uint64_t>(st.st_size) < size) {
        // Only the missing tail is written, at the old end: a 100-byte file grown to 131,072 gets
        // 130,972 fill bytes from offset 100.
        const std::vector<std::uint8_t> pad(size - static_cast<std::size_t>(st.st_size), fill);
        ok = ::pwrite(fd, pad.data(), pad.size(), st.st_size) == static_cast<ssize_t>(pad.size());
    }
    // Described before close(), which could change errno.
    if (!ok)
        error = describe(path, "cannot prepare ROM file");
    ::close(fd);
    return ok;
}

RomFile::RomFile(RomFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

RomFile& RomFile::operator=(RomFile&& other) noexcept {
    // The old mapping passes to other, whose destructor releases it; a self-move changes nothing.
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
}

RomFile::~RomFile() {
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

bool RomFile::open(const std::string& path, std::uint32_t size, std::uint8_t fill,
                   std::string& error) {
    if (!ensure_rom_file(path, size, fill, error))
        return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = describe(path, "cannot open ROM file");
        return false;
    }
    // The mapping outlives the descriptor. A size of 0 fails here, as mmap refuses an empty
    // mapping.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        error = describe(path, "cannot map ROM file");
        return false;
    }
    // Released only once the new mapping exists, so a failed open() leaves the previous one in
    // use.
    if (data_ != nullptr)
        ::munmap(data_, size_);
    data_ = static_cast<std::uint8_t*>(map);
    size_ = size;
    return true;
}

}  // namespace kvxsim
