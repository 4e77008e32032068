// Reading a scenario's JSON, shared by the files that read its parts: the
// top level and the controllers (scenario_reader.cpp), the faults
// (scenario_faults.cpp) and the events (scenario_events.cpp). Not for use
// outside this room: scenario.h is the room's interface.
#pragma once

#include "sim/machine/scenario.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

namespace kvxsim::scenario_json {

using nlohmann::json;

// Walks a JSON document keeping the dotted path of the field being read, so
// that every error names it. Only the first error is kept: the one that
// stopped the reading.
class Reader {
public:
    explicit Reader(std::string& error) : error_(error) {}

    bool fail(const std::string& field, const std::string& what);

    // Integers may be JSON numbers or strings such as "0xFF66".
    bool number(const json& value, const std::string& field, std::uint64_t max, std::uint64_t& out);

    template <typename T>
    bool number(const json& value, const std::string& field, T& out) {
        std::uint64_t v = 0;
        if (!number(value, field, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), v))
            return false;
        out = static_cast<T>(v);
        return true;
    }

    bool string(const json& value, const std::string& field, std::string& out);

    // An object with none but these keys.
    bool known_keys(const json& object, const std::string& field,
                    std::initializer_list<const char*> keys);

    static std::string join(const std::string& parent, const std::string& key) {
        return parent.empty() ? key : parent + "." + key;
    }

private:
    std::string& error_;
};

// faults[i]: a fault added to the scenario, whose controllers are read
// already (a fault names one of them).
bool parse_fault(Reader& r, const json& f, const std::string& field, Scenario& s);

// events[i].
bool parse_event(Reader& r, const json& e, const std::string& field, SimEvent& out);

}  // namespace kvxsim::scenario_json
