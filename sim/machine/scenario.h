// What a simulated machine looks like: the configuration file, the driver's
// directories under /proc/scsi, the driver's answers, the controllers with
// their chips and ROM files, and the faults to inject. Read from JSON; the
// schema is documented in sim/README.md.
#pragma once

#include "sim/machine/sim_events.h"
#include "sim/model/chip_models.h"
#include "sim/model/chip_settings.h"
#include "sim/model/timing.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvxsim {

inline constexpr std::uint32_t DEFAULT_PCI_ID = 0x4A211D0F;  // vendor 1D0F, device 4A21
inline constexpr std::uint32_t DEFAULT_DRIVER_VERSION = 0x02010000;

struct DriverDirectory {
    std::string name;                  // directory under /proc/scsi
    std::vector<std::string> entries;  // in the order the listing gives them
};

struct ControllerSetup {
    const ChipModel* chip = nullptr;
    std::uint32_t pci_id = DEFAULT_PCI_ID;
    std::string rom;               // ROM file; empty: <root>/rom/<index>.bin
    std::uint8_t rom_fill = 0xFF;  // content of a ROM file that does not exist yet
    ChipSettings settings;
};

enum class FaultKind {
    FailRequest,  // the Nth request written to the node fails
    FailCode,     // every request with this code fails
    FailRead,     // ROM reads covering this address fail
};

struct RequestFault {
    FaultKind kind = FaultKind::FailRequest;
    std::uint32_t value = 0;  // N, the code, or the address
    int controller = 0;       // FailRead only
};

struct Scenario {
    Timing timing = Timing::Counted;
    std::optional<std::string> kvxcfg;  // text of /etc/kvxcfg; none: no file
    std::vector<DriverDirectory> driver_dirs{{"kvx514", {"0"}}};
    std::uint32_t driver_version = DEFAULT_DRIVER_VERSION;
    std::optional<std::int32_t> controller_count;  // none: the number of controllers
    std::vector<ControllerSetup> controllers;
    std::vector<RequestFault> faults;
    std::vector<SimEvent> events;

    std::int32_t reported_count() const {
        return controller_count.value_or(static_cast<std::int32_t>(controllers.size()));
    }
};

// A scenario with one controller carrying the default chip.
Scenario default_scenario();

// Parses a scenario; on failure returns nothing and sets `error` to a
// message naming the offending field (e.g. "controllers[1].chip: ...").
std::optional<Scenario> parse_scenario(const nlohmann::json& json, std::string& error);

// Reads and parses a JSON file; errors are prefixed with the file's path.
std::optional<Scenario> load_scenario_file(const std::string& path, std::string& error);

// "VVVV:DDDD" (hex vendor and device) as the identity word, vendor in the
// low half.
std::optional<std::uint32_t> parse_pci_id_text(const std::string& text);

// The ROM file of controller `index` inside the sandbox `root`.
std::string rom_path(const Scenario& scenario, const std::string& root, std::size_t index);

}  // namespace kvxsim
