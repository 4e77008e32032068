// A scenario's JSON read into a Scenario: the top level, the driver's
// directories and the controllers here; the faults and the events in files
// of their own. Every error names the field it is about.
#include "sim/machine/scenario_reader.h"
#include "sim/machine/scenario.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace kvxsim {
namespace scenario_json {

// Keeps the first message only, so an outer caller that reports again can't hide the more exact
// inner one. It returns false so that a parser can report and give up in one statement. The error
// string must be empty at the start, or no message would be recorded.
bool Reader::fail(const std::string& field, const std::string& what) {
    if (error_.empty())
        error_ = field + ": " + what;
    return false;
}

// Accepts a JSON integer or a string holding one, and applies the same upper limit to both. A
// fraction such as 1.5 is neither, and is refused. `out` may already be written when the limit
// check fails, so callers must go by the result.
bool Reader::number(const json& value, const std::string& field, std::uint64_t max,
                    std::uint64_t& out) {
    // The unsigned test comes first because is_number_integer also holds for unsigned values, and
    // the signed branch would misread those above the int64 range.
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
        // Base 0 goes by the prefix: "0x10" is 16, "10" is 10 and "010" is octal 8.
        out = std::strtoull(text.c_str(), &end, 0);
        // strtoull reports overflow through errno alone, which is why errno is cleared beforehand.
        // It also takes a minus sign and wraps, turning "-1" into the largest value, so a leading
        // '-' is refused here.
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

bool Reader::string(const json& value, const std::string& field, std::string& out) {
    if (!value.is_string())
        return fail(field, "must be a string");
    out = value.get<std::string>();
    return true;
}

// Refuses keys outside the list, since a misspelt optional field would otherwise leave its default
// in force unnoticed. It also establishes that `object` is an object, which the callers' lookups
// by key rely on. An empty `field` stands for the top level.
bool Reader::known_keys(const json& object, const std::string& field,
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

}  // namespace scenario_json

namespace {

using scenario_json::json;
using scenario_json::Reader;

// Tries the "VVVV:DDDD" form first. Text that doesn't fit it goes on to the number reader, so
// "0x4A211D0F" means the same as "1D0F:4A21".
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

// Appends to `out` as it goes, so the addresses before a bad one remain there on failure. The
// message carries the index of the bad one, as in "[2]".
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

// A plain true means busy with an erase; being busy without end has to be asked for by the word
// "forever".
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

// Reads one controller into `out`, which should hold the defaults on entry: a field missing from
// the JSON leaves its member untouched.
bool parse_controller(Reader& r, const json& c, const std::string& field, ControllerSetup& out) {
    if (!r.known_keys(
            c, field,
            {"chip", "chip_id", "pci_id", "rom", "rom_fill", "protected_sectors",
             "program_busy_reads", "erase_busy_reads", "chip_erase_us", "busy_at_start"})) {
        return false;
    }
    // Set before anything is looked up, so that a controller without a "chip" field still has a
    // model; the family check below and prepare_sandbox both read through this pointer.
    out.chip = &default_chip();
    if (c.contains("chip")) {
        std::string name;
        if (!r.string(c["chip"], field + ".chip", name))
            return false;
        out.chip = find_chip(name);
        if (out.chip == nullptr)
            return r.fail(field + ".chip", "unknown chip \"" + name + "\"");
    }
    // The id goes into the chip's faults and leaves `out.chip` alone, so size and family still
    // come from the chosen model.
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
    // Has to follow the choice of chip, whose family decides whether the field is allowed. For
    // another family even an empty list is refused.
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

// Reads the directories in the order given. An entry without "entries" is valid and yields an
// empty directory.
bool parse_dirs(Reader& r, const json& value, Scenario& s) {
    if (!value.is_array())
        return r.fail("driver_dirs", "must be an array");
    // The given list replaces the default directory instead of adding to it, so an empty array
    // means no driver directories.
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
        // prepare_sandbox appends this name to <root>/proc/scsi, so it must not lead out of there.
        // Inner slashes are allowed and make nested directories. The ".." test looks at the whole
        // text, so "a..b" is refused as well.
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
                // Each entry becomes one file directly inside its directory, so a slash, which
                // would call for a further level, is not accepted.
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

// Reads the top level in a fixed order: timing and controllers come before the faults, which refer
// to controllers by index. The first error ends the reading, and no partly filled scenario is
// returned.
std::optional<Scenario> parse_scenario(const json& j, std::string& error) {
    // Reader::fail records a message only into an empty string, so text left from an earlier call
    // would hide the new error.
    error.clear();
    Reader r(error);
    if (!r.known_keys(j, "",
                      {"timing", "kvxcfg", "driver_dirs", "driver_version", "controller_count",
                       "controllers", "faults", "events"})) {
        return std::nullopt;
    }
    // Fields not given keep these defaults, so "{}" is a valid scenario with one controller.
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
    // A null counts as absent, so no file is made. An empty string is still a text, and makes an
    // empty file.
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
        // Signed, so a negative count can be given. It isn't compared with the controllers:
        // reported_count returns it in place of their number.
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
        // Replaces the default controller. An empty array is accepted and leaves the machine with
        // none.
        s.controllers.assign(list.size(), ControllerSetup{});
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!parse_controller(r, list[i], "controllers[" + std::to_string(i) + "]",
                                  s.controllers[i])) {
                return std::nullopt;
            }
        }
    }
    // Done after the list is read, because assign replaces the setups; this way the default
    // controller gets the timing too when no list is given.
    for (ControllerSetup& c : s.controllers)
        c.settings.timing = s.timing;
    if (j.contains("faults")) {
        const json& list = j["faults"];
        if (!list.is_array()) {
            r.fail("faults", "must be an array");
            return std::nullopt;
        }
        // parse_fault checks the controller index against the final list and may write into that
        // controller's chip settings. With no controllers each fault is refused, since a missing
        // index counts as 0.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!scenario_json::parse_fault(r, list[i], "faults[" + std::to_string(i) + "]", s))
                return std::nullopt;
        }
    }
    if (j.contains("events")) {
        const json& list = j["events"];
        if (!list.is_array()) {
            r.fail("events", "must be an array");
            return std::nullopt;
        }
        // Creates the events empty and fills them in place, which gives parse_event the fresh
        // object it appends to.
        s.events.assign(list.size(), SimEvent{});
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!scenario_json::parse_event(r, list[i], "events[" + std::to_string(i) + "]",
                                            s.events[i]))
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
    // The false turns exceptions off: bad JSON comes back as a discarded value, which is tested
    // next.
    const json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) {
        error = path + ": not valid JSON";
        return std::nullopt;
    }
    auto scenario = parse_scenario(j, error);
    // Puts the path before the field, giving for example "a.json: controllers[1].chip: unknown
    // chip "x"".
    if (!scenario)
        error = path + ": " + error;
    return scenario;
}

}  // namespace kvxsim
