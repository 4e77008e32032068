// How one simulated chip behaves beyond its datasheet: the scenario's
// timing and busy counts, and the faults injected into it.
#pragma once

#include "sim/model/timing.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kvxsim {

// Ways a chip can misbehave, set up by the scenario.
struct ChipFaults {
    std::vector<std::uint32_t> stuck;              // programming this byte never completes
    std::vector<std::uint32_t> corrupt;            // this byte is stored with bit 0 flipped
    bool erase_hangs = false;                      // a chip erase never completes
    std::vector<std::uint32_t> protected_sectors;  // any address inside the sector
    std::optional<std::uint16_t> id;               // reported instead of the catalogue ID
};

// What the chip is doing when the driver starts.
enum class BusyAtStart {
    No,       // ready, in read mode
    Erase,    // in the middle of a chip erase, as a run stopped during its erase leaves it
    Forever,  // the same, and the erase never ends
};

struct ChipSettings {
    Timing timing = Timing::Counted;
    std::uint32_t program_busy_reads = 1;  // byte program and page write
    std::uint32_t erase_busy_reads = 3;
    // Timed modes: a chip erase that takes this long instead of the
    // datasheet's typical time.
    std::optional<std::uint32_t> chip_erase_us;
    // A start-up erase ends after the erase time above (timed modes) or
    // `erase_busy_reads` status reads (counted); no write ends it sooner.
    BusyAtStart busy_at_start = BusyAtStart::No;
    ChipFaults faults;
};

}  // namespace kvxsim
