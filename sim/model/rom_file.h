// A controller's ROM window backed by a file, mapped shared so that every
// byte the chip stores is in the file at once: the ROM keeps its content
// across runs, and tests read it back with ordinary file reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kvxsim {

// Creates the file filled with `fill` if it does not exist, and extends a
// shorter one with `fill` bytes; a longer file is left as it is.
bool ensure_rom_file(const std::string& path, std::uint32_t size, std::uint8_t fill,
                     std::string& error);

class RomFile {
public:
    RomFile() = default;
    RomFile(const RomFile&) = delete;
    RomFile& operator=(const RomFile&) = delete;
    RomFile(RomFile&& other) noexcept;
    RomFile& operator=(RomFile&& other) noexcept;
    ~RomFile();

    // Maps the first `size` bytes of the file, creating it as above.
    bool open(const std::string& path, std::uint32_t size, std::uint8_t fill, std::string& error);
    std::span<std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kvxsim
