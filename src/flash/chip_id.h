// The three software-ID protocols the catalogue's chips answer.
#pragma once

#include <cstdint>

std::uint16_t read_id_standard(std::int32_t controller);
std::uint16_t read_id_winbond(std::int32_t controller);
std::uint16_t read_id_amd(std::int32_t controller);
