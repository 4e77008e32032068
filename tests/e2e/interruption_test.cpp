// Events from outside a run, as an administrator's machine produces them:
// Ctrl-C, a closed session, a shutdown, a log pipe whose reader has gone,
// a second kvxflash started meanwhile. Each is triggered by the simulated
// driver at an exact request of the built kvxflash, and the test checks
// what the chip, the console, the exit status and the driver saw.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/console_text.h"
#include "support/json_document.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"

namespace {

using kvxtest::BANNER;
using kvxtest::SimSandbox;

// One SST 39SF010A controller flashed and verified, on the console.
const std::string FLASHED =
    kvxtest::console_flashed("SST 39SF010A", 0xB5BF, false, kvxtest::PCI_ID);

std::string interrupted(int controller) {
    return "Interrupted: controller " + std::to_string(controller) +
           " was finished first; no further controller is flashed.\n";
}

// A request well inside the byte programming of controller 0 (a 64 KiB
// image costs about 330000 requests to program, after some 150 for the
// identification and the erase).
constexpr unsigned WHILE_PROGRAMMING = 50000;

nlohmann::json machine(int controllers, const nlohmann::json& events) {
    const nlohmann::json controller = {{"chip", "SST 39SF010A"}};
    nlohmann::json scenario = {{"controllers", nlohmann::json::array()}, {"events", events}};
    for (int i = 0; i < controllers; ++i) {
        scenario["controllers"].push_back(controller);
    }
    return scenario;
}

// What the driver saw of an uninterrupted run on the same machine.
std::vector<std::string> requests_of_clean_run(int controllers) {
    SimSandbox sim(machine(controllers, nlohmann::json::array()));
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    EXPECT_EQ(sim.run_tool({image}).exit_status, 0);
    return sim.trace().summaries();
}

struct HeldSignal {
    const char* name;
    int number;
    // Whether the requests are compared with an uninterrupted run's: two
    // traced flashes, costly on an emulated build, so one signal does it.
    bool compare_requests;
};

void PrintTo(const HeldSignal& s, std::ostream* os) {
    *os << s.name;
}

class SignalWhileWriting : public testing::TestWithParam<HeldSignal> {};

// The chip is written to its end exactly as without the signal; then the
// run says so and ends by that signal, for the shell to see.
TEST_P(SignalWhileWriting, FinishesTheControllerThenEndsBySignal) {
    const HeldSignal signal = GetParam();
    SimSandbox sim(
        machine(1, {{{"request", WHILE_PROGRAMMING}, {"signal", std::string(signal.name)}}}));
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);
    sim.set_tracing(signal.compare_requests);

    const kvxtest::RunResult r = sim.run_tool({image_path});

    EXPECT_EQ(r.exit_status, 128 + signal.number);
    EXPECT_EQ(r.err, BANNER + FLASHED + interrupted(0));
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));
    if (signal.compare_requests) {
        EXPECT_EQ(sim.trace().summaries(), requests_of_clean_run(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileWriting,
                         testing::Values(HeldSignal{"SIGINT", SIGINT, true},
                                         HeldSignal{"SIGTERM", SIGTERM, false},
                                         HeldSignal{"SIGHUP", SIGHUP, false}),
                         kvxtest::case_name<&HeldSignal::name>);

// Every other signal whose default action ends the process is held as
// well: a CPU time limit's first warning, a profiler's or a virtual timer, a
// power monitor, a real-time signal from an agent, a stray SIGTRAP. Each is
// sent well inside programming; the controller is finished and verified,
// then the run ends by that signal exactly as the signal ends a run outside
// the window. SIGXFSZ (a full log, below) is ignored for the whole run, and
// the run goes on. The flashes are of a page-write chip, the cheapest.
namespace every_signal {

const nlohmann::json PAGE_CHIP = {{"chip", "WINBOND W29EE011/W29C011A"}};
const std::string PAGE_FLASHED =
    kvxtest::console_flashed("WINBOND W29EE011/W29C011A", 0xC1DA, true, kvxtest::PCI_ID);
// Inside programming: identification is over after a few dozen requests,
// the 64 KiB image takes some 200000.
constexpr unsigned WHILE_PAGES_GO_IN = 10000;

nlohmann::json signal_at(unsigned request, const std::string& name) {
    return {{"controllers", {PAGE_CHIP}}, {"events", {{{"request", request}, {"signal", name}}}}};
}

struct EndingSignal {
    const char* name;  // as the simulator's events name it
    int number;        // as the tool's C library numbers it
    bool ignored;      // by the tool, for the whole run
};

void PrintTo(const EndingSignal& s, std::ostream* os) {
    *os << s.name;
}

const EndingSignal ENDING_SIGNALS[] = {
    {"SIGTERM", SIGTERM, false},  // held all along, for contrast
    {"SIGXFSZ", SIGXFSZ, true},      {"SIGXCPU", SIGXCPU, false},
    {"SIGVTALRM", SIGVTALRM, false}, {"SIGPROF", SIGPROF, false},
    {"SIGIO", SIGIO, false},         {"SIGPWR", SIGPWR, false},
    {"SIGSYS", SIGSYS, false},       {"SIGSTKFLT", SIGSTKFLT, false},
    {"SIGTRAP", SIGTRAP, false},     {"SIGRTMIN+2", SIGRTMIN + 2, false},
};

// Of the signals above, SIGXCPU, SIGSYS and SIGTRAP dump core by default:
// their runs leave no core file behind.
class AnySignalWhileWriting : public testing::TestWithParam<EndingSignal> {
protected:
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved_core_), 0);
        rlimit none = saved_core_;
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
    }
    void TearDown() override { ::setrlimit(RLIMIT_CORE, &saved_core_); }

    rlimit saved_core_{};
};

// What an emulator adds to the program's standard error of its own (qemu's
// user mode notes a program it ends by SIGTRAP) is not the tool's.
std::string tool_text(std::string err) {
    if (kvxtest::emulator()[0] == '\0') {
        return err;
    }
    const std::string note = "qemu: uncaught target signal ";
    for (auto at = err.find(note); at != std::string::npos; at = err.find(note)) {
        const auto end = err.find('\n', at);
        err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return err;
}

TEST_P(AnySignalWhileWriting, FinishesTheControllerThenEndsByIt) {
    const EndingSignal signal = GetParam();
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    int by_signal = 0;
    if (!signal.ignored) {
        // The same signal before the first write: it acts at once. (An
        // emulator may number the real-time signals otherwise on the host.)
        SimSandbox at_once(signal_at(1, signal.name));
        at_once.set_tracing(false);
        by_signal = at_once.run_tool({at_once.write_file("new.rom", image)}).exit_status;
        if (kvxtest::emulator()[0] == '\0') {
            EXPECT_EQ(by_signal, 128 + signal.number);
        }
        EXPECT_GT(by_signal, 128);
    }
    SimSandbox sim(signal_at(WHILE_PAGES_GO_IN, signal.name));
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool({sim.write_file("new.rom", image)});

    EXPECT_EQ(r.exit_status, by_signal);
    EXPECT_EQ(tool_text(r.err), BANNER + PAGE_FLASHED + (signal.ignored ? "" : interrupted(0)));
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));
}

INSTANTIATE_TEST_SUITE_P(Signals, AnySignalWhileWriting, testing::ValuesIn(ENDING_SIGNALS),
                         kvxtest::case_name<&EndingSignal::name>);

// `prlimit --fsize=1024 kvxflash new.rom 2>>flash.log`, the log holding
// 800 bytes already: it is full in the middle of programming. From then on
// its writes fail (the file size limit's SIGXFSZ, which would end the
// process, is ignored), and the flash goes on to its verified end; the log
// keeps what fitted.
TEST(Interruption, FullLogFailsItsWritesAndTheFlashGoesOn) {
    constexpr std::size_t LIMIT = 1024;
    SimSandbox sim({{"controllers", {PAGE_CHIP}}});
    sim.set_tracing(false);
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);
    const std::string earlier = std::string(799, '#') + "\n";
    const std::string log = sim.write_text("flash.log", earlier);
    std::vector<std::string> argv{
        "/bin/sh", "-c",
        "log=$1; shift; exec prlimit --fsize=" + std::to_string(LIMIT) + " -- \"$@\" 2>>\"$log\"",
        "sh", log};
    for (std::string& word : sim.tool_command({image_path})) {
        argv.push_back(std::move(word));
    }

    const kvxtest::RunResult r = kvxtest::run_natively(argv);

    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));
    const std::string whole = earlier + BANNER + PAGE_FLASHED;
    ASSERT_GT(whole.find("Passed"), LIMIT);
    ASSERT_LT(whole.find("Flashing"), LIMIT) << "the log must fill up in the write window";
    const std::vector<std::uint8_t> kept = SimSandbox::read_file(log);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), whole.substr(0, LIMIT));
}

}  // namespace every_signal

// The controller being written is finished; the next one is never asked for.
TEST(Interruption, NoFurtherControllerIsTouched) {
    SimSandbox sim(machine(2, {{{"request", WHILE_PROGRAMMING}, {"signal", "SIGINT"}}}));
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);
    const std::vector<std::uint8_t> second_before = sim.rom(1);

    const kvxtest::RunResult r = sim.run_tool({image_path});

    EXPECT_EQ(r.exit_status, 128 + SIGINT);
    EXPECT_EQ(r.err, BANNER + FLASHED + interrupted(0));
    EXPECT_EQ(sim.rom(1), second_before);
    // The run ends with controller 0's last verification read; controller 1
    // is never named in a request.
    const kvxsim::Trace trace = sim.trace();
    ASSERT_FALSE(trace.requests.empty());
    char last_read[16];
    std::snprintf(last_read, sizeof last_read, "R FFFF %02X", image.back());
    EXPECT_EQ(trace.requests.back().summary(), last_read);
    EXPECT_TRUE(std::none_of(trace.requests.begin(), trace.requests.end(),
                             [](const kvxsim::TraceRecord& r) { return r.controller == 1; }));
}

// Before anything is written the signal acts at once, as it always has:
// no chip is at risk yet.
TEST(Interruption, BeforeTheFirstWriteTheSignalActsAtOnce) {
    SimSandbox sim(machine(1, {{{"request", 2}, {"signal", "SIGINT"}}}));
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    const std::vector<std::uint8_t> before = sim.rom();

    const kvxtest::RunResult r = sim.run_tool({image});

    EXPECT_EQ(r.exit_status, 128 + SIGINT);
    EXPECT_EQ(r.err, BANNER);
    EXPECT_EQ(sim.trace().summaries(), (std::vector<std::string>{"VERSION", "COUNT"}));
    EXPECT_EQ(sim.rom(), before);
}

// With --json a signal that ends the run outside a write window, where it
// acts at once, still leaves the one document on standard output: what the
// run had found until then, and the interruption as its error. The run
// ends by the signal as it does without --json, and standard error is the
// same. (The signal held in a write window: SignalWhileWriting and the
// document tests.)
struct SignalOutsideWindow {
    const char* name;
    std::vector<std::string> args;  // after --json; "new.rom" is the image
    unsigned request;
    const char* signal;
    int number;
    const char* mode;
    std::size_t controllers_in_document;
};

void PrintTo(const SignalOutsideWindow& c, std::ostream* os) {
    *os << c.name;
}

// Two controllers; one --info read of a 128 KiB chip is 256 requests.
const SignalOutsideWindow SIGNALS_OUTSIDE_WINDOW[] = {
    {"InfoReadingController0", {"--info", "new.rom"}, 100, "SIGINT", SIGINT, "info", 0},
    {"InfoReadingController1", {"--info", "new.rom"}, 400, "SIGTERM", SIGTERM, "info", 1},
    {"VerifyReading", {"--verify", "new.rom"}, 100, "SIGHUP", SIGHUP, "verify", 0},
    {"CheckIdentifying", {"--check", "new.rom"}, 3, "SIGINT", SIGINT, "check", 0},
    {"UpdateBeforeTheErase", {"new.rom"}, 5, "SIGTERM", SIGTERM, "update", 0},
};

class JsonSignalOutsideWindow : public testing::TestWithParam<SignalOutsideWindow> {};

TEST_P(JsonSignalOutsideWindow, WritesTheDocumentThenEndsBySignal) {
    const SignalOutsideWindow& c = GetParam();
    SimSandbox sim(machine(2, {{{"request", c.request}, {"signal", std::string(c.signal)}}}));
    sim.set_tracing(false);
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg == "new.rom") {
            arg = sim.path("new.rom");
        }
    }
    const auto prepare = [&] {
        sim.write_file("new.rom", image);
        sim.set_rom(image, 0);
        sim.set_rom(image, 1);
    };

    const kvxtest::JsonRuns runs = kvxtest::run_without_and_with_json(sim, args, 0, prepare);

    EXPECT_EQ(runs.plain.exit_status, 128 + c.number);
    const nlohmann::json document = kvxtest::one_document(runs);
    EXPECT_EQ(kvxtest::schema_problems({runs.json.out}), "");
    // Without --json the text --info had for standard output dies in its
    // buffer with the process; with it the text is on standard error,
    // after the same banner.
    if (std::string(c.mode) == "info") {
        EXPECT_EQ(runs.json.err.substr(0, runs.plain.err.size()), runs.plain.err);
    } else {
        EXPECT_EQ(runs.json.err, runs.plain.err);
    }
    nlohmann::json controllers = nlohmann::json::array();
    for (std::size_t i = 0; i < c.controllers_in_document; ++i) {
        controllers.push_back({{"index", i}});
    }
    kvxtest::expect_fields(document,
                           {{"mode", c.mode},
                            {"error",
                             {{"code", "interrupted"},
                              {"message", "Interrupted by signal " + std::to_string(c.number) +
                                              " before the run had ended."}}},
                            {"controllers", controllers}});
    if (std::string(c.mode) == "update") {
        EXPECT_TRUE(document["backup"].is_null());
    }
    const std::vector<std::uint8_t> rom = sim.rom(0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));
}

INSTANTIATE_TEST_SUITE_P(Modes, JsonSignalOutsideWindow, testing::ValuesIn(SIGNALS_OUTSIDE_WINDOW),
                         kvxtest::case_name<&SignalOutsideWindow::name>);

// A hang-up the caller ignores (nohup) is no interruption.
TEST(Interruption, IgnoredSignalIsNoInterruption) {
    SimSandbox sim(machine(1, {{{"request", WHILE_PROGRAMMING}, {"signal", "SIGHUP"}}}));
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());

    // The shell hands its ignored SIGHUP on to the tool it execs.
    std::vector<std::string> argv{"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"};
    for (std::string& word : sim.tool_command({image})) {
        argv.push_back(std::move(word));
    }
    const kvxtest::RunResult r = kvxtest::run_natively(argv);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, BANNER + FLASHED);
}

// `kvxflash image 2>&1 | tee log` with tee gone: every progress write
// fails, and the flash goes on to its verified end.
TEST(Interruption, StandardErrorPipeWithoutReader) {
    SimSandbox sim(machine(1, nlohmann::json::array()));
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);
    sim.set_tracing(false);

    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[1]);
    const kvxtest::RunResult r = sim.run_tool_inheriting_streams({image_path});
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);

    EXPECT_EQ(r.exit_status, 0);
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));
}

// A second kvxflash, started by the simulated driver while the first is
// programming (and so holds the driver), refuses before sending a request;
// the first goes on unaffected.
TEST(Interruption, SecondInstanceIsTurnedAway) {
    SimSandbox sim(machine(1, nlohmann::json::array()));
    // The second run's standard error, exit status and requests go to files
    // in the sandbox. The shell gets no preload of its own: under an
    // emulator it would be the emulated program's, and the loader's
    // complaint about it would land in the second run's standard error.
    // Its machine is the same without the event, so that a second run that
    // got through would not start a third.
    const std::string quiet =
        sim.write_text("second.json", machine(1, nlohmann::json::array()).dump());
    std::string second;
    for (const std::string& word : sim.tool_command({"new.rom"}, sim.path("second.trace"), quiet)) {
        second += " '" + word + "'";
    }
    sim.set_events(
        {{{"request", WHILE_PROGRAMMING},
          {"run",
           {"/bin/sh", "-c",
            "cd '" + sim.root() + "' &&" + second + " 2>second.err; echo $? >second.status"}},
          {"env", {{"LD_PRELOAD", nullptr}}}}});
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);

    sim.set_tracing(false);

    const kvxtest::RunResult first = sim.run_tool({image_path});

    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(first.err, BANNER + FLASHED);
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));

    const auto text = [&](const char* name) {
        const std::vector<std::uint8_t> bytes = SimSandbox::read_file(sim.path(name));
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text("second.status"), "255\n");
    EXPECT_EQ(text("second.err"),
              BANNER +
                  "Another kvxflash is running on this driver; try again when it has "
                  "finished.\n");
    EXPECT_TRUE(kvxsim::read_trace(sim.path("second.trace")).requests.empty());
}

}  // namespace
