// The scenario's defaults and the names derived from it. Reading one from
// JSON: scenario_reader.cpp.
#include "sim/machine/scenario.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvxsim {

// Only the controller needs setting up here, because a ControllerSetup starts with a null chip;
// the other fields keep their member initialisers.
Scenario default_scenario() {
    Scenario s;
    s.controllers.resize(1);
    s.controllers[0].chip = &default_chip();
    return s;
}

std::optional<std::uint32_t> parse_pci_id_text(const std::string& text) {
    if (text.size() != 9 || text[4] != ':')
        return std::nullopt;
    std::uint32_t halves[2] = {0, 0};
    for (std::size_t half = 0; half < 2; ++half) {
        // The first half takes characters 0 to 3 and the second 5 to 8, stepping over the colon at
        // 4.
        for (std::size_t i = half * 5; i < half * 5 + 4; ++i) {
            const char c = text[i];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
            halves[half] = halves[half] * 16 + digit;
        }
    }
    // "1D0F:4A21" gives the halves 0x1D0F and 0x4A21, which join to 0x4A211D0F, the default
    // identity.
    return halves[0] | (halves[1] << 16);
}

// A path named by the scenario is returned as it stands, without `root` in front of it.
std::string rom_path(const Scenario& scenario, const std::string& root, std::size_t index) {
    const std::string& rom = scenario.controllers[index].rom;
    if (!rom.empty())
        return rom;
    return root + "/rom/" + std::to_string(index) + ".bin";
}

}  // namespace kvxsim
