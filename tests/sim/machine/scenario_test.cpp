// Reading scenarios: defaults, the accepted spellings of values, and errors
// that name the offending field.
#include "sim/machine/scenario.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// Hands JSON values to parse_scenario() and compares either the machine it returns or the message
// it refuses them with. The result is an optional: when it is empty, the error string says which
// field was wrong, so successful parses are asserted, with that string as the explanation, before
// the result is dereferenced. Objects are written as nested braces, which nlohmann::json turns
// into an object when each element is a pair starting with a string, and into an array otherwise;
// json::object() and json::array() spell the empty ones. Loading from a file and choosing a ROM
// path are checked last.
TEST(Scenario, EmptyObjectGivesTheDefaultMachine) {
    std::string error;
    const auto s = kvxsim::parse_scenario(json::object(), error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->timing, kvxsim::Timing::Counted);
    EXPECT_FALSE(s->kvxcfg);
    // Fatal, like the check of the controllers below, because element 0 is read next.
    ASSERT_EQ(s->driver_dirs.size(), 1u);
    EXPECT_EQ(s->driver_dirs[0].name, "kvx514");
    EXPECT_EQ(s->driver_dirs[0].entries, std::vector<std::string>{"0"});
    EXPECT_EQ(s->driver_version, 0x02010000u);
    ASSERT_EQ(s->controllers.size(), 1u);
    EXPECT_EQ(s->controllers[0].chip->name, "SST 39SF010A");
    // The device ID is in the upper half and the vendor ID in the lower, as in the first dword of
    // PCI configuration space: 1D0F:4A21 becomes 0x4A211D0F.
    EXPECT_EQ(s->controllers[0].pci_id, 0x4A211D0Fu);
    // With no controller_count given, the reported count is 1, the same as the number of
    // controllers set up.
    EXPECT_EQ(s->reported_count(), 1);
}

TEST(Scenario, ValuesInEverySpelling) {
    std::string error;
    // Numbers come as JSON integers, decimal strings and strings with 0x, the last because JSON
    // has no hexadecimal. The first controller names an AMD-command chip, without which its
    // protected_sectors would be refused; the second gives nothing but an ID, so its other
    // settings show the defaults.
    const auto s =
        kvxsim::parse_scenario({{"timing", "real"},
                                {"kvxcfg", "  mydrv\n"},
                                {"driver_dirs", json::array()},
                                {"driver_version", "0x01FFFFFF"},
                                {"controller_count", 0},
                                {"controllers",
                                 {{{"chip", "AMD29F040"},
                                   {"pci_id", 0x12345678},
                                   {"chip_id", "4660"},
                                   {"protected_sectors", {"0x10000", 5}},
                                   {"program_busy_reads", 2},
                                   {"erase_busy_reads", "0x10"},
                                   {"chip_erase_us", "11000000"},
                                   {"rom_fill", 0}},
                                  {{"pci_id", "abcd:EF01"}}}},
                                {"faults",
                                 {{{"type", "fail_code"}, {"code", "DRV_ROM_IO"}},
                                  {{"type", "stuck_bit"}, {"controller", 1}, {"address", "0x8000"}},
                                  {{"type", "erase_hang"}}}}},
                               error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->timing, kvxsim::Timing::Real);
    // The text is kept as it stands, leading blanks and newline included; nothing is trimmed on
    // the way in.
    EXPECT_EQ(*s->kvxcfg, "  mydrv\n");
    // An empty list is a value of its own and means no directories, whereas a missing key gives
    // the default kvx514.
    EXPECT_TRUE(s->driver_dirs.empty());
    EXPECT_EQ(s->driver_version, 0x01FFFFFFu);
    // The explicit 0 wins over the two controllers listed, so the driver can be made to report a
    // count that differs from what is there.
    EXPECT_EQ(s->reported_count(), 0);
    const kvxsim::ControllerSetup& c = s->controllers[0];
    // An ID given as a number is taken as the finished 32-bit value; its halves are not swapped as
    // those of the "vendor:device" spelling are.
    EXPECT_EQ(c.pci_id, 0x12345678u);
    // A string without 0x is decimal: "4660" is 0x1234.
    EXPECT_EQ(c.settings.faults.id, 0x1234);
    // The two spellings may be mixed within one list, and its order is kept.
    EXPECT_EQ(c.settings.faults.protected_sectors, (std::vector<std::uint32_t>{0x10000, 5}));
    EXPECT_EQ(c.settings.program_busy_reads, 2u);
    EXPECT_EQ(c.settings.erase_busy_reads, 16u);
    EXPECT_EQ(c.settings.chip_erase_us, 11'000'000u);
    // The time set for the first controller does not spill over to the second: its field stays
    // empty, which is different from a time of 0.
    EXPECT_FALSE(s->controllers[1].settings.chip_erase_us) << "the datasheet's time by default";
    // Timing is given once for the whole scenario, yet it has to arrive in the controller's own
    // settings.
    EXPECT_EQ(c.settings.timing, kvxsim::Timing::Real);
    // This fault names no controller, so it falls to controller 0.
    EXPECT_TRUE(c.settings.faults.erase_hangs);
    EXPECT_EQ(c.rom_fill, 0);
    // Hexadecimal digits are accepted in either case, and the vendor ID, written first, ends up in
    // the lower half: abcd:EF01 becomes 0xEF01ABCD.
    EXPECT_EQ(s->controllers[1].pci_id, 0xEF01ABCDu);
    // The fault's controller number selects the settings it goes into, here those of the second
    // controller.
    EXPECT_EQ(s->controllers[1].settings.faults.stuck, std::vector<std::uint32_t>{0x8000});
    // Three faults were listed, but stuck_bit and erase_hang have become chip settings of their
    // controllers. What stays in this list is fail_code alone, which is why it is found at index
    // 0.
    ASSERT_EQ(s->faults.size(), 1u);
    // The code was given by name, DRV_ROM_IO, and is stored as its number.
    EXPECT_EQ(s->faults[0].value, 0xFF66u);
}

TEST(Scenario, ErrorsNameTheField) {
    // Indexes in the messages count from 0. The range cases lie just past a limit or well beyond
    // it: driver version 0x1FFFFFFFF needs 33 bits, chip_id 0x10000 needs 17, and signal 65
    // follows Linux's last, 64. Defaults matter too: a controller without a chip is the SST
    // 39SF010A, which does not take protected_sectors, and a scenario without controllers has just
    // number 0, so a fault for controller 1 has no target.
    const struct {
        json scenario;
        std::string error;
    } cases[] = {
        {json::array(), "scenario: must be an object"},
        {{{"timming", "real"}}, "timming: unknown field"},
        {{{"timing", "slow"}}, "timing: must be \"counted\", \"real\" or \"datasheet\""},
        {{{"kvxcfg", 3}}, "kvxcfg: must be a string"},
        {{{"driver_dirs", {{{"entries", {"0"}}}}}}, "driver_dirs[0].name: missing"},
        {{{"driver_dirs", {{{"name", "../etc"}}}}},
         "driver_dirs[0].name: must be a name inside /proc/scsi"},
        {{{"driver_dirs", {{{"name", "d"}, {"entries", {"a/b"}}}}}},
         "driver_dirs[0].entries[0]: must be a plain file name"},
        {{{"driver_version", -1}}, "driver_version: must not be negative"},
        {{{"driver_version", "0x1FFFFFFFF"}}, "driver_version: out of range"},
        {{{"driver_version", "two"}}, "driver_version: \"two\" is not a number"},
        {{{"controller_count", "1"}}, "controller_count: must be a 32-bit integer"},
        {{{"controllers", {{{"chip", "SST 39SF011"}}}}},
         "controllers[0].chip: unknown chip \"SST 39SF011\""},
        {{{"controllers", {json::object(), {{"pci_id", "1D0F-4A21"}}}}}, "controllers[1].pci_id:"},
        {{{"controllers", {{{"chip_id", 0x10000}}}}}, "controllers[0].chip_id: out of range"},
        {{{"controllers", {{{"chip_erase_us", -1}}}}},
         "controllers[0].chip_erase_us: must not be negative"},
        {{{"controllers", {{{"protected_sectors", {0}}}}}},
         "controllers[0].protected_sectors: only AMD-command chips"},
        {{{"controllers", {{{"chip", "AMD29F010"}, {"protected_sectors", {"x"}}}}}},
         "controllers[0].protected_sectors[0]: \"x\" is not a number"},
        {{{"controllers", {{{"busy_at_start", "true"}}}}},
         "controllers[0].busy_at_start: must be true, false or \"forever\""},
        {{{"controllers", {json::object(), {{"busy_at_start", 1}}}}},
         "controllers[1].busy_at_start: must be true, false or \"forever\""},
        {{{"controllers", {{{"busy_at_start", nullptr}}}}},
         "controllers[0].busy_at_start: must be true, false or \"forever\""},
        {{{"controllers", {{{"busy_at_start", "never"}}}}},
         "controllers[0].busy_at_start: must be true, false or \"forever\""},
        {{{"faults", {{{"type", "melt"}}}}}, "faults[0].type: unknown fault \"melt\""},
        {{{"faults", {{{"address", 1}}}}}, "faults[0].type: missing"},
        {{{"faults", {{{"type", "fail_request"}}}}}, "faults[0].request: missing"},
        {{{"faults", {{{"type", "erase_hang"}, {"controller", 1}}}}},
         "faults[0].controller: no such controller"},
        {{{"faults", {{{"type", "bad_page"}, {"adress", 1}}}}}, "faults[0].adress: unknown field"},
        {{{"events", {{{"signal", "SIGINT"}}}}}, "events[0].request: missing"},
        {{{"events", {{{"request", 1}}}}},
         "events[0]: wants one of \"signal\", \"run\" and \"stall_us\""},
        {{{"events", {{{"request", 1}, {"signal", "SIGINT"}, {"stall_us", 300}}}}},
         "events[0]: wants one of"},
        {{{"events", {{{"request", 1}, {"stall_us", 0}}}}},
         "events[0].stall_us: must be at least 1"},
        {{{"events", {{{"request", 1}, {"stall_us", -5}}}}},
         "events[0].stall_us: must not be negative"},
        {{{"events", {{{"request", 1}, {"stall_us", 300}, {"env", {{"X", "1"}}}}}}},
         "events[0].env: only for \"run\""},
        {{{"events", {{{"request", 1}, {"signal", "SIGINT"}, {"env", {{"X", "1"}}}}}}},
         "events[0].env: only for \"run\""},
        {{{"events", {{{"request", 1}, {"signal", "SIGINT"}, {"run", {"true"}}}}}},
         "events[0]: wants one of"},
        {{{"events", {{{"request", 1}, {"signal", "SIGFOO"}}}}},
         "events[0].signal: unknown signal \"SIGFOO\""},
        {{{"events", {{{"request", 1}, {"signal", 65}}}}}, "events[0].signal: out of range"},
        {{{"events", {{{"request", 1}, {"signal", "INT"}, {"to", "launcher"}}}}},
         "events[0].to: wants \"program\", \"group\" or \"parent\""},
        {{{"events", {{{"request", 1}, {"stall_us", 300}, {"to", "group"}}}}},
         "events[0].to: only for \"signal\""},
        {{{"events", {{{"request", 1}, {"signal", "RTMIN-1"}}}}},
         "events[0].signal: unknown signal \"RTMIN-1\""},
        {{{"events", {{{"request", 1}, {"signal", "SIGRTMIN+"}}}}},
         "events[0].signal: unknown signal \"SIGRTMIN+\""},
        {{{"events", {{{"request", 1}, {"signal", "SIGRTMAX+1"}}}}},
         "events[0].signal: unknown signal \"SIGRTMAX+1\""},
        {{{"events", {{{"request", 1}, {"signal", "SIGRTMIN+99"}}}}},
         "events[0].signal: unknown signal \"SIGRTMIN+99\""},
        {{{"events", {{{"request", 1}, {"run", json::array()}}}}},
         "events[0].run: must be a non-empty array of strings"},
        {{{"events", {{{"request", 1}, {"run", {"sh"}}, {"env", {{"X", 1}}}}}}},
         "events[0].env.X: must be a string"},
    };
    for (const auto& c : cases) {
        // The entries have no names, so a failure is identified by printing the scenario itself.
        SCOPED_TRACE(c.scenario.dump());
        // A fresh string for each case, so that a message left by the one before cannot satisfy
        // the comparison.
        std::string error;
        EXPECT_FALSE(kvxsim::parse_scenario(c.scenario, error));
        // The start of the message is compared, up to the length of the expected text. An entry
        // such as "controllers[1].pci_id:" thus pins the field and leaves the wording after it
        // free. An error shorter than that, even an empty one, simply compares unequal.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
}

// A controller whose chip is still erasing when the driver starts: not by
// default, for the erase time or the status reads, or for ever; each
// controller on its own.
TEST(Scenario, BusyAtStartPerController) {
    std::string error;
    const auto s = kvxsim::parse_scenario({{"controllers",
                                            {json::object(),
                                             {{"busy_at_start", false}},
                                             {{"busy_at_start", true}},
                                             {{"busy_at_start", "forever"}}}}},
                                          error);
    ASSERT_TRUE(s) << error;
    using kvxsim::BusyAtStart;
    // In the order of the controllers above: a missing key and false both give No, true gives
    // Erase, and the string "forever" gives Forever.
    const BusyAtStart expected[] = {BusyAtStart::No, BusyAtStart::No, BusyAtStart::Erase,
                                    BusyAtStart::Forever};
    // Fatal, so that the loop does not index past the end of a shorter list.
    ASSERT_EQ(s->controllers.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(s->controllers[i].settings.busy_at_start, expected[i]) << "controller " << i;
}

// Events name signals as kill(1) does, with or without "SIG", or by number,
// sent to the program unless they name another target; a run event's
// environment sets or (null) removes variables.
TEST(Scenario, EventsAtRequests) {
    std::string error;
    const auto s = kvxsim::parse_scenario(
        {{"events",
          {{{"request", 7}, {"signal", "SIGTERM"}},
           {{"request", "0x10"}, {"signal", "HUP"}, {"to", "group"}},
           {{"request", 9}, {"signal", 10}, {"to", "parent"}},
           {{"request", 3}, {"run", {"sh", "-c", "true"}}, {"env", {{"A", "1"}, {"B", nullptr}}}},
           {{"request", 12}, {"stall_us", "0x12C"}}}}},
        error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->events.size(), 5u);
    EXPECT_EQ(s->events[0].request, 7u);
    EXPECT_EQ(s->events[0].signal, SIGTERM);
    // The first event names no target, and Program is the default.
    EXPECT_EQ(s->events[0].to, kvxsim::SignalTarget::Program);
    EXPECT_EQ(s->events[1].request, 16u);
    EXPECT_EQ(s->events[1].signal, SIGHUP);
    EXPECT_EQ(s->events[1].to, kvxsim::SignalTarget::Group);
    // A number is passed through as it is. It is compared with 10 and not with a signal's name, as
    // the number behind a name can differ between architectures.
    EXPECT_EQ(s->events[2].signal, 10);
    EXPECT_EQ(s->events[2].to, kvxsim::SignalTarget::Parent);
    // 0 marks an event that sends no signal; the stall event below is checked for the same.
    EXPECT_EQ(s->events[3].signal, 0);
    EXPECT_EQ(s->events[3].run, (std::vector<std::string>{"sh", "-c", "true"}));
    using Variable = std::pair<std::string, std::optional<std::string>>;
    // A null in the JSON becomes nullopt, a variable to remove, which an empty string would not
    // express. The pairs are compared in order; nlohmann::json keeps an object's keys sorted, so A
    // comes before B.
    EXPECT_EQ(s->events[3].environment, (std::vector<Variable>{{"A", "1"}, {"B", std::nullopt}}));
    EXPECT_EQ(s->events[4].request, 12u);
    // "0x12C" is 256 + 32 + 12 = 300 microseconds.
    EXPECT_EQ(s->events[4].stall_us, 300u);
    EXPECT_EQ(s->events[4].signal, 0);
    EXPECT_TRUE(s->events[4].run.empty());
}

// Every signal kill -l names, the real-time ones counted from either end
// as this process's C library numbers them.
TEST(Scenario, SignalNames) {
    // SIGRTMIN and SIGRTMAX are not compile-time constants in glibc, which keeps the first
    // real-time signals for itself, so the expected numbers are worked out when the test runs. If
    // SIGRTMIN is 34 and SIGRTMAX 64, RTMIN+2 has to give 36 and SIGRTMAX-3 has to give 61.
    const std::pair<const char*, int> names[] = {
        {"SIGXCPU", SIGXCPU},      {"XFSZ", SIGXFSZ},
        {"SIGVTALRM", SIGVTALRM},  {"SIGPROF", SIGPROF},
        {"SIGIO", SIGIO},          {"SIGPWR", SIGPWR},
        {"SIGSYS", SIGSYS},        {"SIGSTKFLT", SIGSTKFLT},
        {"SIGTRAP", SIGTRAP},      {"SIGABRT", SIGABRT},
        {"SIGURG", SIGURG},        {"SIGRTMIN", SIGRTMIN},
        {"RTMIN+2", SIGRTMIN + 2}, {"SIGRTMAX-3", SIGRTMAX - 3},
        {"SIGRTMAX", SIGRTMAX},
    };
    for (const auto& [name, number] : names) {
        SCOPED_TRACE(name);
        std::string error;
        const auto s =
            kvxsim::parse_scenario({{"events", {{{"request", 1}, {"signal", name}}}}}, error);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->events[0].signal, number);
    }
}

TEST(Scenario, FileErrorsStartWithThePath) {
    std::string error;
    EXPECT_FALSE(kvxsim::load_scenario_file("/nonexistent/scenario.json", error));
    // The whole message is compared here, path first, so that a user with several scenario files
    // can tell which one failed.
    EXPECT_EQ(error, "/nonexistent/scenario.json: cannot be read");
}

TEST(Scenario, RomPathDefaultsIntoTheSandbox) {
    std::string error;
    const auto s =
        kvxsim::parse_scenario({{"controllers", {json::object(), {{"rom", "/x/y.bin"}}}}}, error);
    ASSERT_TRUE(s);
    // The controller's index names the file below the given root, so controllers without a path of
    // their own do not share one.
    EXPECT_EQ(kvxsim::rom_path(*s, "/root", 0), "/root/rom/0.bin");
    // A path from the scenario is used as written; the root is not put in front of it, which lets
    // the ROM file live outside the sandbox.
    EXPECT_EQ(kvxsim::rom_path(*s, "/root", 1), "/x/y.bin");
}

}  // namespace
