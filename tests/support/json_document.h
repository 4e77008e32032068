// The tests of kvxflash --json: the same command run without and with it
// on the same machine, the document read from standard output, held to the
// shipped schema (docs/kvxflash.schema.json, by Debian's python3-jsonschema
// through support/json_schema_check.py) and to the values a test expects.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/trace/run_summary.h"
#include "support/sim_fixture.h"

namespace kvxtest {

struct JsonRuns {
    RunResult plain;  // without --json
    RunResult json;
    // What each run did to the driver (nothing for a run that never reached it).
    std::optional<kvxsim::RunSummary> plain_summary;
    std::optional<kvxsim::RunSummary> json_summary;
};

// Runs kvxflash with `args` in `sim`, then again with --json inserted
// before args[json_at]. `prepare`, when given, is called before each run,
// so that both start from the same ROMs and files.
JsonRuns run_without_and_with_json(const SimSandbox& sim, const std::vector<std::string>& args,
                                   std::size_t json_at = 0,
                                   const std::function<void()>& prepare = {});

// Where a mode's human text goes with --json.
enum class HumanText {
    OnStandardError,  // it is there anyway: standard error is the same bytes
    MovedFromStdout,  // --info, the list, help, version: standard error then
                      // holds what standard output held, after its own text
};

// The two runs end alike, and the document says how: the same exit
// status, in the document too; standard output exactly one document, on
// one line. Returns the document (null when there is none).
nlohmann::json one_document(const JsonRuns& runs);

// one_document, and standard error as `text` says.
nlohmann::json expect_json_contract(const JsonRuns& runs, HumanText text);

// What the schema check finds wrong with these documents (the texts as the
// tool wrote them); empty when every one is valid.
std::string schema_problems(const std::vector<std::string>& documents);

// `expected` with every string that is exactly a key of `values` replaced
// by its value, and in the other strings every key whose value is a string
// replaced by that text: tables write "{ROM}" where a digest known only at
// run time goes, "{image}" for a file's path, in a message too.
nlohmann::json with_values(nlohmann::json expected,
                           const std::map<std::string, nlohmann::json>& values);

// Every field `expected` names has that value in `actual`; an object in
// `expected` names some of the fields of its counterpart, an array gives
// every element (each compared the same way). Fails the current test at
// each difference, naming its path.
void expect_fields(const nlohmann::json& actual, const nlohmann::json& expected,
                   const std::string& where = "");

// The digest sha256sum gives of a file.
std::string sha256sum(const std::string& path);

}  // namespace kvxtest
