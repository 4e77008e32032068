#include "support/json_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_directory.h"

namespace kvxtest {

JsonRuns run_without_and_with_json(const SimSandbox& sim, const std::vector<std::string>& args,
                                   std::size_t json_at, const std::function<void()>& prepare) {
    JsonRuns runs;
    if (prepare) {
        prepare();
    }
    runs.plain = sim.run_tool(args);
    runs.plain_summary = sim.summary();
    if (prepare) {
        prepare();
    }
    std::vector<std::string> with_json = args;
    with_json.insert(
        with_json.begin() + static_cast<std::ptrdiff_t>(std::min(json_at, args.size())), "--json");
    runs.json = sim.run_tool(with_json);
    runs.json_summary = sim.summary();
    return runs;
}

nlohmann::json one_document(const JsonRuns& runs) {
    EXPECT_EQ(runs.json.exit_status, runs.plain.exit_status);
    const std::string& out = runs.json.out;
    const bool one_line = out.ends_with('\n') && std::count(out.begin(), out.end(), '\n') == 1;
    nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
    if (!one_line || document.is_discarded() || !document.is_object()) {
        ADD_FAILURE() << "standard output is not one JSON document on one line: " << out;
        return nullptr;
    }
    EXPECT_EQ(document["exit_status"], runs.json.exit_status);
    return document;
}

nlohmann::json expect_json_contract(const JsonRuns& runs, HumanText text) {
    if (text == HumanText::MovedFromStdout) {
        EXPECT_EQ(runs.json.err, runs.plain.err + runs.plain.out);
    } else {
        EXPECT_EQ(runs.json.err, runs.plain.err);
        EXPECT_EQ(runs.plain.out, "");
    }
    return one_document(runs);
}

std::string schema_problems(const std::vector<std::string>& documents) {
    if (std::string(KVX_SCHEMA_PYTHON).empty()) {
        return "no /usr/bin/python3 at configuration (tools/deps.sh test installs "
               "python3-jsonschema)";
    }
    const TempDirectory directory("kvxjson");
    std::vector<std::string> argv{KVX_SCHEMA_PYTHON, KVX_SCHEMA_CHECK, KVX_JSON_SCHEMA};
    for (std::size_t i = 0; i < documents.size(); ++i) {
        argv.push_back(directory.file("document-" + std::to_string(i) + ".json"));
        std::ofstream(argv.back(), std::ios::binary) << documents[i];
    }
    const RunResult r = run_natively(argv);
    if (r.exit_status == 0) {
        return {};
    }
    return "schema check (exit status " + std::to_string(r.exit_status) + "): " + r.out + r.err;
}

nlohmann::json with_values(nlohmann::json expected,
                           const std::map<std::string, nlohmann::json>& values) {
    if (expected.is_string()) {
        std::string text = expected.get<std::string>();
        if (const auto value = values.find(text); value != values.end()) {
            return value->second;
        }
        // A path inside a message.
        for (const auto& [key, value] : values) {
            if (!value.is_string()) {
                continue;
            }
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
                text.replace(at, key.size(), value.get<std::string>());
                at += value.get<std::string>().size();
            }
        }
        return text;
    }
    if (expected.is_structured()) {
        for (nlohmann::json& element : expected) {
            element = with_values(std::move(element), values);
        }
    }
    return expected;
}

void expect_fields(const nlohmann::json& actual, const nlohmann::json& expected,
                   const std::string& where) {
    if (expected.is_object() && actual.is_object()) {
        for (const auto& [key, value] : expected.items()) {
            if (!actual.contains(key)) {
                ADD_FAILURE() << where << "/" << key << " missing, expected " << value.dump();
                continue;
            }
            expect_fields(actual[key], value, where + "/" + key);
        }
        return;
    }
    if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expect_fields(actual[i], expected[i], where + "/" + std::to_string(i));
        }
        return;
    }
    EXPECT_EQ(actual, expected) << "at " << (where.empty() ? "/" : where);
}

std::string sha256sum(const std::string& path) {
    const RunResult r = run_natively({"sha256sum", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out.substr(0, 64);
}

}  // namespace kvxtest
