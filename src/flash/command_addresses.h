// Bus addresses of the flash chips' command cycles, shared by the ID
// protocols and the programming methods: the two dialects differ only here.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t JEDEC_CMD1 = 0x5555;
inline constexpr std::uint32_t JEDEC_CMD2 = 0x2AAA;
inline constexpr std::uint32_t AMD_CMD1 = 0x555;
inline constexpr std::uint32_t AMD_CMD2 = 0x2AA;
