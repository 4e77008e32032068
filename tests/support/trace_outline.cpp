/*
 * Turns a trace into strings in one pass: controller requests enter as their summaries, while ROM
 * requests are dropped or worded by rom_item, then possibly merged with the entry before.
 */
#include "support/trace_outline.h"

#include <cstdio>

#include "sim/trace/trace_reader.h"

namespace kvxtest {
namespace {

std::string failure(const kvxsim::TraceRecord& record) {
    return record.ok() ? std::string() : " " + record.result;
}

std::string rom_item(const kvxsim::TraceRecord& record, RomTraffic rom) {
    if (rom == RomTraffic::PerController) {
        return "ROM " + std::to_string(record.controller) + failure(record);
    }
    // The summary already ends in any failure, so none is appended here.
    if (rom == RomTraffic::PollsOnce && record.write) {
        return record.summary();
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s %04X+%u", record.write ? "W" : "R",
                  static_cast<unsigned>(record.address), static_cast<unsigned>(record.length));
    return text + failure(record);
}

}  // namespace

std::vector<std::string> outline(const kvxsim::Trace& trace, RomTraffic rom) {
    std::vector<std::string> out;
    for (const kvxsim::TraceRecord& record : trace.requests) {
        if (!record.rom_io) {
            out.push_back(record.summary());
            continue;
        }
        if (rom == RomTraffic::Hidden) {
            continue;
        }
        std::string item = rom_item(record, rom);
        // Only the last emitted item is compared, so a controller request between two equal reads
        // keeps both. PollsOnce writes never merge: "W 5555 AA" sent twice appears twice.
        const bool runs_once =
            rom == RomTraffic::PerController || (rom == RomTraffic::PollsOnce && !record.write);
        if (runs_once && !out.empty() && out.back() == item) {
            continue;
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace kvxtest
