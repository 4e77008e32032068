#include "sim/machine/scenario.h"

#include "driver/driver_request.h"
#include "sim/machine/sim_events.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace kvxsim {
namespace {

using nlohmann::json;

// Walks a JSON document keeping the dotted path of the field being read, so
// that every error names it.
class Reader {
public:
    explicit Reader(std::string& error) : error_(error) {}

    bool fail(const std::string& field, const std::string& what) {
        if (error_.empty())
            error_ = field + ": " + what;
        return false;
    }

    // Integers may be JSON numbers or strings such as "0xFF66".
    bool number(const json& value, const std::string& field, std::uint64_t max,
                std::uint64_t& out) {
        if (value.is_number_unsigned()) {
            out = value.get<std::uint64_t>();
        } else if (value.is_number_integer()) {
            if (value.get<std::int64_t>() < 0)
                return fail(field, "must not be negative");
            out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        } else if (value.is_string()) {
            const std::string text = value.get<std::string>();
            char* end = nullptr;
            errno = 0;
            out = std::strtoull(text.c_str(), &end, 0);
            if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
                return fail(field, "\"" + text + "\" is not a number");
            }
        } else {
            return fail(field, "must be a number");
        }
        if (out > max)
            return fail(field, "out of range");
        return true;
    }

    template <typename T>
    bool number(const json& value, const std::string& field, T& out) {
        std::uint64_t v = 0;
        if (!number(value, field, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), v))
            return false;
        out = static_cast<T>(v);
        return true;
    }

    bool string(const json& value, const std::string& field, std::string& out) {
        if (!value.is_string())
            return fail(field, "must be a string");
        out = value.get<std::string>();
        return true;
    }

    bool known_keys(const json& object, const std::string& field,
                    std::initializer_list<const char*> keys) {
        if (!object.is_object())
            return fail(field.empty() ? "scenario" : field, "must be an object");
        for (const auto& item : object.items()) {
            bool known = false;
            for (const char* key : keys)
                known = known || item.key() == key;
            if (!known)
                return fail(join(field, item.key()), "unknown field");
        }
        return true;
    }

    static std::string join(const std::string& parent, const std::string& key) {
        return parent.empty() ? key : parent + "." + key;
    }

private:
    std::string& error_;
};

bool parse_pci_id(Reader& r, const json& value, const std::string& field, std::uint32_t& out) {
    if (value.is_string()) {
        if (const auto id = parse_pci_id_text(value.get<std::string>())) {
            out = *id;
            return true;
        }
    }
    return r.number(value, field, out) ||
           r.fail(field, "must be \"VVVV:DDDD\" or the 32-bit identity word");
}

bool parse_addresses(Reader& r, const json& value, const std::string& field,
                     std::vector<std::uint32_t>& out) {
    if (!value.is_array())
        return r.fail(field, "must be an array");
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::uint32_t address = 0;
        if (!r.number(value[i], field + "[" + std::to_string(i) + "]", address))
            return false;
        out.push_back(address);
    }
    return true;
}

bool parse_busy_at_start(Reader& r, const json& value, const std::string& field, BusyAtStart& out) {
    if (value.is_boolean()) {
        out = value.get<bool>() ? BusyAtStart::Erase : BusyAtStart::No;
        return true;
    }
    if (value.is_string() && value.get<std::string>() == "forever") {
        out = BusyAtStart::Forever;
        return true;
    }
    return r.fail(field, "must be true, false or \"forever\"");
}

bool parse_controller(Reader& r, const json& c, const std::string& field, ControllerSetup& out) {
    if (!r.known_keys(
            c, field,
            {"chip", "chip_id", "pci_id", "rom", "rom_fill", "protected_sectors",
             "program_busy_reads", "erase_busy_reads", "chip_erase_us", "busy_at_start"})) {
        return false;
    }
    out.chip = &default_chip();
    if (c.contains("chip")) {
        std::string name;
        if (!r.string(c["chip"], field + ".chip", name))
            return false;
        out.chip = find_chip(name);
        if (out.chip == nullptr)
            return r.fail(field + ".chip", "unknown chip \"" + name + "\"");
    }
    if (c.contains("chip_id")) {
        std::uint16_t id = 0;
        if (!r.number(c["chip_id"], field + ".chip_id", id))
            return false;
        out.settings.faults.id = id;
    }
    if (c.contains("pci_id") && !parse_pci_id(r, c["pci_id"], field + ".pci_id", out.pci_id))
        return false;
    if (c.contains("rom") && !r.string(c["rom"], field + ".rom", out.rom))
        return false;
    if (c.contains("rom_fill") && !r.number(c["rom_fill"], field + ".rom_fill", out.rom_fill))
        return false;
    if (c.contains("program_busy_reads") &&
        !r.number(c["program_busy_reads"], field + ".program_busy_reads",
                  out.settings.program_busy_reads)) {
        return false;
    }
    if (c.contains("erase_busy_reads") &&
        !r.number(c["erase_busy_reads"], field + ".erase_busy_reads",
                  out.settings.erase_busy_reads)) {
        return false;
    }
    if (c.contains("chip_erase_us")) {
        std::uint32_t us = 0;
        if (!r.number(c["chip_erase_us"], field + ".chip_erase_us", us))
            return false;
        out.settings.chip_erase_us = us;
    }
    if (c.contains("busy_at_start") &&
        !parse_busy_at_start(r, c["busy_at_start"], field + ".busy_at_start",
                             out.settings.busy_at_start)) {
        return false;
    }
    if (c.contains("protected_sectors")) {
        if (out.chip->family != ProgramFamily::AmdByte) {
            return r.fail(field + ".protected_sectors",
                          "only AMD-command chips have protected sectors");
        }
        if (!parse_addresses(r, c["protected_sectors"], field + ".protected_sectors",
                             out.settings.faults.protected_sectors)) {
            return false;
        }
    }
    return true;
}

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
    auto require = [&](const char* key, std::uint32_t& out) {
        if (!f.contains(key))
            return r.fail(field + "." + key, "missing");
        return r.number(f[key], field + "." + key, out);
    };
    ChipFaults& chip = s.controllers[controller].settings.faults;
    std::uint32_t value = 0;
    if (type == "fail_request") {
        if (!require("request", value))
            return false;
        s.faults.push_back({FaultKind::FailRequest, value, 0});
    } else if (type == "fail_code") {
        if (!f.contains("code"))
            return r.fail(field + ".code", "missing");
        if (!parse_code(r, f["code"], field + ".code", value))
            return false;
        s.faults.push_back({FaultKind::FailCode, value, 0});
    } else if (type == "fail_read") {
        if (!require("address", value))
            return false;
        s.faults.push_back({FaultKind::FailRead, value, static_cast<int>(controller)});
    } else if (type == "stuck_bit") {
        if (!require("address", value))
            return false;
        chip.stuck.push_back(value);
    } else if (type == "bad_page") {
        if (!require("address", value))
            return false;
        chip.corrupt.push_back(value);
    } else if (type == "erase_hang") {
        chip.erase_hangs = true;
    } else {
        return r.fail(field + ".type", "unknown fault \"" + type + "\"");
    }
    return true;
}

bool parse_signal(Reader& r, const json& value, const std::string& field, int& out) {
    if (value.is_string()) {
        if (const int number = signal_number(value.get<std::string>()); number != 0) {
            out = number;
            return true;
        }
        return r.fail(field, "unknown signal \"" + value.get<std::string>() + "\"");
    }
    std::uint32_t number = 0;
    if (!r.number(value, field, number))
        return false;
    if (number == 0 || number > 64)
        return r.fail(field, "out of range");
    out = static_cast<int>(number);
    return true;
}

bool parse_event(Reader& r, const json& e, const std::string& field, SimEvent& out) {
    if (!r.known_keys(e, field, {"request", "signal", "run", "env", "stall_us"}))
        return false;
    if (!e.contains("request"))
        return r.fail(field + ".request", "missing");
    if (!r.number(e["request"], field + ".request", out.request))
        return false;
    const int kinds = static_cast<int>(e.contains("signal")) + static_cast<int>(e.contains("run")) +
                      static_cast<int>(e.contains("stall_us"));
    if (kinds != 1)
        return r.fail(field, "wants one of \"signal\", \"run\" and \"stall_us\"");
    // An environment means something to a command only: anywhere else it
    // would be dropped without a word.
    if (e.contains("env") && !e.contains("run"))
        return r.fail(field + ".env", "only for \"run\"");
    if (e.contains("signal"))
        return parse_signal(r, e["signal"], field + ".signal", out.signal);
    if (e.contains("stall_us")) {
        if (!r.number(e["stall_us"], field + ".stall_us", out.stall_us))
            return false;
        if (out.stall_us == 0)
            return r.fail(field + ".stall_us", "must be at least 1");
        return true;
    }
    const json& run = e["run"];
    if (!run.is_array() || run.empty())
        return r.fail(field + ".run", "must be a non-empty array of strings");
    for (std::size_t i = 0; i < run.size(); ++i) {
        std::string word;
        if (!r.string(run[i], field + ".run[" + std::to_string(i) + "]", word))
            return false;
        out.run.push_back(word);
    }
    if (!e.contains("env"))
        return true;
    if (!e["env"].is_object())
        return r.fail(field + ".env", "must be an object");
    for (const auto& item : e["env"].items()) {
        if (item.value().is_null()) {
            out.environment.emplace_back(item.key(), std::nullopt);
            continue;
        }
        std::string value;
        if (!r.string(item.value(), field + ".env." + item.key(), value))
            return false;
        out.environment.emplace_back(item.key(), value);
    }
    return true;
}

bool parse_dirs(Reader& r, const json& value, Scenario& s) {
    if (!value.is_array())
        return r.fail("driver_dirs", "must be an array");
    s.driver_dirs.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string field = "driver_dirs[" + std::to_string(i) + "]";
        const json& d = value[i];
        if (!r.known_keys(d, field, {"name", "entries"}))
            return false;
        DriverDirectory dir;
        if (!d.contains("name"))
            return r.fail(field + ".name", "missing");
        if (!r.string(d["name"], field + ".name", dir.name))
            return false;
        if (dir.name.empty() || dir.name.find("..") != std::string::npos ||
            dir.name.front() == '/') {
            return r.fail(field + ".name", "must be a name inside /proc/scsi");
        }
        if (d.contains("entries")) {
            if (!d["entries"].is_array())
                return r.fail(field + ".entries", "must be an array");
            for (std::size_t j = 0; j < d["entries"].size(); ++j) {
                std::string entry;
                const std::string efield = field + ".entries[" + std::to_string(j) + "]";
                if (!r.string(d["entries"][j], efield, entry))
                    return false;
                if (entry.empty() || entry.find('/') != std::string::npos || entry == "." ||
                    entry == "..") {
                    return r.fail(efield, "must be a plain file name");
                }
                dir.entries.push_back(entry);
            }
        }
        s.driver_dirs.push_back(std::move(dir));
    }
    return true;
}

}  // namespace

Scenario default_scenario() {
    Scenario s;
    s.controllers.resize(1);
    s.controllers[0].chip = &default_chip();
    return s;
}

std::optional<Scenario> parse_scenario(const json& j, std::string& error) {
    error.clear();
    Reader r(error);
    if (!r.known_keys(j, "",
                      {"timing", "kvxcfg", "driver_dirs", "driver_version", "controller_count",
                       "controllers", "faults", "events"})) {
        return std::nullopt;
    }
    Scenario s = default_scenario();
    if (j.contains("timing")) {
        std::string timing;
        if (!r.string(j["timing"], "timing", timing))
            return std::nullopt;
        const std::optional<Timing> known = parse_timing(timing);
        if (!known) {
            r.fail("timing", "must be \"counted\", \"real\" or \"datasheet\"");
            return std::nullopt;
        }
        s.timing = *known;
    }
    if (j.contains("kvxcfg") && !j["kvxcfg"].is_null()) {
        std::string text;
        if (!r.string(j["kvxcfg"], "kvxcfg", text))
            return std::nullopt;
        s.kvxcfg = text;
    }
    if (j.contains("driver_dirs") && !parse_dirs(r, j["driver_dirs"], s))
        return std::nullopt;
    if (j.contains("driver_version") &&
        !r.number(j["driver_version"], "driver_version", s.driver_version)) {
        return std::nullopt;
    }
    if (j.contains("controller_count")) {
        const json& count = j["controller_count"];
        if (!count.is_number_integer() || count.get<std::int64_t>() < INT32_MIN ||
            count.get<std::int64_t>() > INT32_MAX) {
            r.fail("controller_count", "must be a 32-bit integer");
            return std::nullopt;
        }
        s.controller_count = static_cast<std::int32_t>(count.get<std::int64_t>());
    }
    if (j.contains("controllers")) {
        const json& list = j["controllers"];
        if (!list.is_array()) {
            r.fail("controllers", "must be an array");
            return std::nullopt;
        }
        s.controllers.assign(list.size(), ControllerSetup{});
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!parse_controller(r, list[i], "controllers[" + std::to_string(i) + "]",
                                  s.controllers[i])) {
                return std::nullopt;
            }
        }
    }
    for (ControllerSetup& c : s.controllers)
        c.settings.timing = s.timing;
    if (j.contains("faults")) {
        const json& list = j["faults"];
        if (!list.is_array()) {
            r.fail("faults", "must be an array");
            return std::nullopt;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!parse_fault(r, list[i], "faults[" + std::to_string(i) + "]", s))
                return std::nullopt;
        }
    }
    if (j.contains("events")) {
        const json& list = j["events"];
        if (!list.is_array()) {
            r.fail("events", "must be an array");
            return std::nullopt;
        }
        s.events.assign(list.size(), SimEvent{});
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!parse_event(r, list[i], "events[" + std::to_string(i) + "]", s.events[i]))
                return std::nullopt;
        }
    }
    return s;
}

std::optional<Scenario> load_scenario_file(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    const json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) {
        error = path + ": not valid JSON";
        return std::nullopt;
    }
    auto scenario = parse_scenario(j, error);
    if (!scenario)
        error = path + ": " + error;
    return scenario;
}

std::optional<std::uint32_t> parse_pci_id_text(const std::string& text) {
    if (text.size() != 9 || text[4] != ':')
        return std::nullopt;
    std::uint32_t halves[2] = {0, 0};
    for (std::size_t half = 0; half < 2; ++half) {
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
    return halves[0] | (halves[1] << 16);
}

std::string rom_path(const Scenario& scenario, const std::string& root, std::size_t index) {
    const std::string& rom = scenario.controllers[index].rom;
    if (!rom.empty())
        return rom;
    return root + "/rom/" + std::to_string(index) + ".bin";
}

}  // namespace kvxsim
