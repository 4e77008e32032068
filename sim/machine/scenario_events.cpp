// A scenario's events: what happens when the driver has been sent a given
// number of requests (a signal, a command run, a stall).
#include "sim/machine/scenario_reader.h"
#include "sim/machine/sim_events.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kvxsim::scenario_json {
namespace {

// A string is looked up by name only and does not reach r.number(), which would also take numeric
// strings.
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
    // Zero is refused here as well, since signal_number() returns it for an unknown name.
    if (number == 0 || number > 64)
        return r.fail(field, "out of range");
    out = static_cast<int>(number);
    return true;
}

struct NamedTarget {
    const char* name;
    SignalTarget target;
};

constexpr NamedTarget TARGETS[] = {
    {"program", SignalTarget::Program},
    {"group", SignalTarget::Group},
    {"parent", SignalTarget::Parent},
};

// The match is exact and case-sensitive; `out` is left untouched when no name fits.
bool parse_target(Reader& r, const json& value, const std::string& field, SignalTarget& out) {
    std::string name;
    if (!r.string(value, field, name))
        return false;
    for (const NamedTarget& t : TARGETS) {
        if (name == t.name) {
            out = t.target;
            return true;
        }
    }
    return r.fail(field, "wants \"program\", \"group\" or \"parent\"");
}

}  // namespace

// Checks the keys and their combinations first, then reads the one kind of event present. `out` is
// filled along the way, so after a failure it may hold part of an event and must not be used.
bool parse_event(Reader& r, const json& e, const std::string& field, SimEvent& out) {
    if (!r.known_keys(e, field, {"request", "signal", "to", "run", "env", "stall_us"}))
        return false;
    if (!e.contains("request"))
        return r.fail(field + ".request", "missing");
    if (!r.number(e["request"], field + ".request", out.request))
        return false;
    // Counts keys present, whatever their values: {"request": 5} gives 0 and an event with both
    // "signal" and "run" gives 2, and both are refused.
    const int kinds = static_cast<int>(e.contains("signal")) + static_cast<int>(e.contains("run")) +
                      static_cast<int>(e.contains("stall_us"));
    if (kinds != 1)
        return r.fail(field, "wants one of \"signal\", \"run\" and \"stall_us\"");
    // An environment means something to a command only: anywhere else it
    // would be dropped without a word.
    if (e.contains("env") && !e.contains("run"))
        return r.fail(field + ".env", "only for \"run\"");
    if (e.contains("to") && !e.contains("signal"))
        return r.fail(field + ".to", "only for \"signal\"");
    // The signal is read before its target, so a bad signal is the error reported when both are
    // wrong. Without "to", out.to keeps the value it came with.
    if (e.contains("signal")) {
        return parse_signal(r, e["signal"], field + ".signal", out.signal) &&
               (!e.contains("to") || parse_target(r, e["to"], field + ".to", out.to));
    }
    if (e.contains("stall_us")) {
        if (!r.number(e["stall_us"], field + ".stall_us", out.stall_us))
            return false;
        // SimDriver::stall() skips events whose stall_us is 0, so a zero would be accepted and
        // then do nothing.
        if (out.stall_us == 0)
            return r.fail(field + ".stall_us", "must be at least 1");
        return true;
    }
    // The key is certain to exist: exactly one of the three kinds is present, and the other two
    // have returned above. Indexing a const json object by a missing key would be undefined.
    const json& run = e["run"];
    if (!run.is_array() || run.empty())
        return r.fail(field + ".run", "must be a non-empty array of strings");
    // The index goes into the field name, so a bad second word is reported under ".run[1]".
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
    // Items come in the order of their keys, not of the file, as this json type keeps objects
    // sorted.
    for (const auto& item : e["env"].items()) {
        // A null is stored as no value, which stays distinct from an empty string; other values
        // must be strings.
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

}  // namespace kvxsim::scenario_json
