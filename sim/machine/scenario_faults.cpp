// A scenario's faults, one table row per type: the field that gives its
// value, how that value is read, and where the fault goes (the driver's list
// of request faults, or the faults of one controller's chip).
#include "driver/driver_request.h"
#include "sim/machine/scenario_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kvxsim::scenario_json {
namespace {

// A request code by its name, or as a number.
bool parse_code(Reader& r, const json& value, const std::string& field, std::uint32_t& out) {
    static const std::pair<const char*, DriverCode> names[] = {
        {"DRV_GET_VERSION", DriverCode::DRV_GET_VERSION},
        {"DRV_GET_CONTROLLER_COUNT", DriverCode::DRV_GET_CONTROLLER_COUNT},
        {"DRV_GET_CONTROLLER_INFO", DriverCode::DRV_GET_CONTROLLER_INFO},
        {"DRV_ROM_IO", DriverCode::DRV_ROM_IO},
        {"DRV_GET_PCI_ID", DriverCode::DRV_GET_PCI_ID},
    };
    if (value.is_string()) {
        for (const auto& [name, code] : names) {
            if (value.get<std::string>() == name) {
                out = static_cast<std::uint32_t>(code);
                return true;
            }
        }
    }
    return r.number(value, field, out);
}

bool parse_number(Reader& r, const json& value, const std::string& field, std::uint32_t& out) {
    return r.number(value, field, out);
}

struct FaultType {
    std::string_view name;  // "type"
    // The field holding the fault's value, which must be there, and how it
    // is read; none for a fault without a value.
    const char* value_key;
    bool (*read)(Reader&, const json&, const std::string&, std::uint32_t&);
    // Adds the fault to the scenario.
    void (*add)(Scenario& s, std::uint32_t controller, std::uint32_t value);
};

ChipFaults& chip_of(Scenario& s, std::uint32_t controller) {
    return s.controllers[controller].settings.faults;
}

constexpr FaultType FAULT_TYPES[] = {
    {"fail_request", "request", parse_number,
     [](Scenario& s, std::uint32_t, std::uint32_t value) {
         s.faults.push_back({FaultKind::FailRequest, value, 0});
     }},
    {"fail_code", "code", parse_code,
     [](Scenario& s, std::uint32_t, std::uint32_t value) {
         s.faults.push_back({FaultKind::FailCode, value, 0});
     }},
    {"fail_read", "address", parse_number,
     [](Scenario& s, std::uint32_t controller, std::uint32_t value) {
         s.faults.push_back({FaultKind::FailRead, value, static_cast<int>(controller)});
     }},
    {"stuck_bit", "address", parse_number,
     [](Scenario& s, std::uint32_t controller, std::uint32_t value) {
         chip_of(s, controller).stuck.push_back(value);
     }},
    {"bad_page", "address", parse_number,
     [](Scenario& s, std::uint32_t controller, std::uint32_t value) {
         chip_of(s, controller).corrupt.push_back(value);
     }},
    {"erase_hang", nullptr, nullptr,
     [](Scenario& s, std::uint32_t controller, std::uint32_t) {
         chip_of(s, controller).erase_hangs = true;
     }},
};

const FaultType* find_fault_type(const std::string& name) {
    for (const FaultType& type : FAULT_TYPES) {
        if (type.name == name)
            return &type;
    }
    return nullptr;
}

}  // namespace

bool parse_fault(Reader& r, const json& f, const std::string& field, Scenario& s) {
    if (!r.known_keys(f, field, {"type", "request", "code", "controller", "address"}))
        return false;
    std::string type;
    if (!f.contains("type"))
        return r.fail(field + ".type", "missing");
    if (!r.string(f["type"], field + ".type", type))
        return false;
    std::uint32_t controller = 0;
    if (f.contains("controller") && !r.number(f["controller"], field + ".controller", controller))
        return false;
    if (controller >= s.controllers.size())
        return r.fail(field + ".controller", "no such controller");
    const FaultType* known = find_fault_type(type);
    if (known == nullptr)
        return r.fail(field + ".type", "unknown fault \"" + type + "\"");
    std::uint32_t value = 0;
    if (known->value_key != nullptr) {
        const std::string value_field = field + "." + known->value_key;
        if (!f.contains(known->value_key))
            return r.fail(value_field, "missing");
        if (!known->read(r, f[known->value_key], value_field, value))
            return false;
    }
    known->add(s, controller, value);
    return true;
}

}  // namespace kvxsim::scenario_json
