// The command line as an administrator meets it: the real binary run as a
// process, its exact standard error, empty standard output, exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "temp_directory.h"
#include "test_name.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string BANNER = "Zentrel RAID Controller Flash Update Utility v" KVXFLASH_VERSION "\n\n";
const std::string USAGE = "Usage: kvxflash [-b backup-file] [bios-file]\n";

struct Outcome {
    int exit_status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs kvxflash under the simulator of `sim`, with argv[0] "kvxflash" (getopt
// names the program by it), the given arguments and environment, from a
// scratch working directory.
Outcome run_kvxflash(const kvxtest::SimSandbox& sim, const std::vector<std::string>& args,
                     std::vector<std::string> env) {
    const kvxtest::TempDirectory scratch("kvx-cli");
    const fs::path out_file = scratch.path() / "stdout";
    const fs::path err_file = scratch.path() / "stderr";
    const std::vector<std::string> sim_env = {
        std::string("LD_PRELOAD=") + kvxtest::library_path(),
        "KVXSIM_ROOT=" + sim.root(),
        "KVXSIM_TRACE=" + sim.trace_path(),
    };
    // A sanitized build: the preloaded simulator comes before the sanitizer
    // runtime on purpose, and the sanitizers' settings carry over.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":verify_asan_link_order=0");
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS"); ubsan != nullptr) {
        env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    }

    // Under an emulator the simulator's variables go to the emulated
    // program, not to the emulator itself.
    std::vector<std::string> words;
    std::istringstream emulator(KVX_TEST_EMULATOR);
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
    const bool emulated = !words.empty();
    if (emulated) {
        for (const std::string& entry : sim_env) {
            words.insert(words.end(), {"-E", entry});
        }
        words.insert(words.end(), {"-0", "kvxflash", KVXFLASH_BINARY});
    } else {
        words.emplace_back("kvxflash");
        env.insert(env.end(), sim_env.begin(), sim_env.end());
    }
    const std::string program = emulated ? words.front() : KVXFLASH_BINARY;
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.path().c_str());

    Outcome outcome;
    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return outcome;
    }
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = slurp(out_file);
    outcome.err = slurp(err_file);
    return outcome;
}

// ---------------------------------------------------------------------------
// Command lines that end before the driver is asked anything: a working
// simulated driver is there, and the trace shows it was left alone.

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    bool posixly_correct;
    std::string diagnostic;  // getopt's own line, before the usage text
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.label;
}

const UsageCase USAGE_CASES[] = {
    {"no_arguments", {}, false, ""},
    {"two_images", {"a.bin", "b.bin"}, false, ""},
    {"backup_without_image", {"-b", "save.bin"}, false, ""},
    {"attached_backup_without_image", {"-bsave.bin"}, false, ""},
    {"double_dash_alone", {"--"}, false, ""},
    {"two_images_after_double_dash", {"--", "a.bin", "b.bin"}, false, ""},
    {"missing_argument", {"-b"}, false, "kvxflash: option requires an argument -- 'b'\n"},
    {"missing_argument_after_image",
     {"image.bin", "-b"},
     false,
     "kvxflash: option requires an argument -- 'b'\n"},
    {"unknown_option", {"-x", "image.bin"}, false, "kvxflash: invalid option -- 'x'\n"},
    {"unknown_option_after_image", {"image.bin", "-v"}, false, "kvxflash: invalid option -- 'v'\n"},
    // The modes beside flashing: each takes its own arguments, and none
    // mixes with another or with -b.
    {"backup_mode_with_image", {"--backup=save.bin", "image.bin"}, false, ""},
    {"backup_mode_without_file",
     {"--backup"},
     false,
     "kvxflash: option '--backup' requires an argument\n"},
    {"two_modes", {"--check", "--verify", "image.bin"}, false, ""},
    {"mode_with_short_backup", {"--check", "-b", "save.bin", "image.bin"}, false, ""},
    {"check_without_image", {"--check"}, false, ""},
    {"verify_with_two_images", {"--verify", "a.bin", "b.bin"}, false, ""},
    {"list_chips_with_image", {"--list-chips", "image.bin"}, false, ""},
    {"info_with_short_backup", {"--info", "-b", "save.bin", "image.bin"}, false, ""},
    {"info_with_verify", {"--info", "--verify", "image.bin"}, false, ""},
    {"help_with_image", {"image.bin", "--help"}, false, ""},
    {"version_with_image", {"--version", "image.bin"}, false, ""},
    {"unknown_long_option",
     {"--flash", "image.bin"},
     false,
     "kvxflash: unrecognized option '--flash'\n"},
    {"ambiguous_long_option",
     {"--ver", "image.bin"},
     false,
     "kvxflash: option '--ver' is ambiguous; possibilities: '--verify' '--version'\n"},
    // Without permutation the image ends the options and "-b" and its
    // argument become two more positional arguments.
    {"posix_order_image_first", {"image.bin", "-b", "save.bin"}, true, ""},
};

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, PrintBannerDiagnosticAndUsageThenExit255) {
    const UsageCase& c = GetParam();
    kvxtest::SimSandbox sim;
    ASSERT_TRUE(sim.valid());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    if (c.posixly_correct) {
        env.emplace_back("POSIXLY_CORRECT=1");
    }
    const Outcome outcome = run_kvxflash(sim, c.args, env);
    EXPECT_EQ(outcome.exit_status, 255);
    EXPECT_EQ(outcome.err, BANNER + c.diagnostic + USAGE);
    EXPECT_EQ(outcome.out, "");
    const kvxsim::Trace trace = sim.trace();
    EXPECT_TRUE(trace.requests.empty());
    EXPECT_EQ(trace.opens, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, UsageErrors, testing::ValuesIn(USAGE_CASES),
                         kvxtest::case_name<&UsageCase::label>);

// ---------------------------------------------------------------------------
// The driver check, against the simulated driver.

const std::string NO_CONTROLLER = "No supported controller found.\n";

struct DriverCase {
    const char* label;
    nlohmann::json scenario;
    std::vector<std::string> requests;  // the driver requests, in order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DriverCase& c, std::ostream* os) {
    *os << c.label;
}

const DriverCase DRIVER_CASES[] = {
    {"version_too_old", {{"driver_version", "0x01FFFFFF"}}, {"VERSION"}},
    {"version_zero", {{"driver_version", 0U}}, {"VERSION"}},
    // The oldest accepted version gets as far as the count.
    {"version_oldest_accepted",
     {{"driver_version", "0x02000000"}, {"controller_count", 0}},
     {"VERSION", "COUNT"}},
    // The version compared unsigned: all bits set is a new driver.
    {"version_top_bit_set",
     {{"driver_version", "0xFFFFFFFE"}, {"controller_count", 0}},
     {"VERSION", "COUNT"}},
    // A failed version query passes; the count decides.
    {"version_query_fails",
     {{"faults", {{{"type", "fail_code"}, {"code", "0xFF00"}}}}, {"controller_count", 0}},
     {"VERSION EIO", "COUNT"}},
    {"count_query_fails",
     {{"faults", {{{"type", "fail_code"}, {"code", "0xFF01"}}}}},
     {"VERSION", "COUNT EIO"}},
    {"count_negative", {{"controller_count", -2}}, {"VERSION", "COUNT"}},
    {"no_driver", {{"driver_dirs", nlohmann::json::array()}}, {}},
    {"empty_driver_directory",
     {{"driver_dirs", {{{"name", "kvx514"}, {"entries", nlohmann::json::array()}}}}},
     {}},
};

class DriverCheck : public testing::TestWithParam<DriverCase> {};

TEST_P(DriverCheck, RefusesWithNoSupportedControllerAndExit255) {
    const DriverCase& c = GetParam();
    kvxtest::SimSandbox sim(c.scenario);
    ASSERT_TRUE(sim.valid());
    const kvxtest::RunResult result = sim.run_tool({sim.path("image.rom")});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, BANNER + NO_CONTROLLER);
    EXPECT_EQ(result.out, "");
    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(trace.summaries(), c.requests);
    // Each request's descriptor is closed; the one the lock holds on a node
    // that was found stays open until the process exits.
    EXPECT_EQ(trace.opens, trace.closes + (c.requests.empty() ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Table, DriverCheck, testing::ValuesIn(DRIVER_CASES),
                         kvxtest::case_name<&DriverCase::label>);

// ---------------------------------------------------------------------------
// One run per driver: the lock on the driver's node.

// Holds an exclusive flock() on a file or directory for as long as it
// lives, opened with `flags`.
class HeldLock {
public:
    HeldLock(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
    ~HeldLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool take() const { return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0; }

private:
    int fd_;
};

const std::string ANOTHER_INSTANCE =
    "Another kvxflash is running on this driver; try again when it has finished.\n";

struct LockCase {
    const char* label;
    const char* held;  // in the sandbox
    int flags;         // with which the holder opened it
    bool turned_away;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.label;
}

// A machine whose driver answers with no controller, so that a run that
// gets past the lock ends after two requests. The driver is the configured
// one; the built-in kvx514 is there too.
const nlohmann::json LOCK_MACHINE = {
    {"kvxcfg", "mydrv\n"},
    {"driver_dirs",
     {{{"name", "mydrv"}, {"entries", {"3", "4"}}}, {{"name", "kvx514"}, {"entries", {"0"}}}}},
    {"controller_count", 0}};

const LockCase LOCK_CASES[] = {
    // Another kvxflash on the same driver holds its node.
    {"node_held", "proc/scsi/mydrv/3", O_RDWR, true},
    // The driver's directory, which every user may open and lock: held by
    // another user, it must not keep an administrator's run away.
    {"directory_held_read_only", "proc/scsi/mydrv", O_RDONLY | O_DIRECTORY, false},
    // The node no request goes to, and another driver's.
    {"second_node_held", "proc/scsi/mydrv/4", O_RDWR, false},
    {"other_drivers_node_held", "proc/scsi/kvx514/0", O_RDWR, false},
};

class InstanceLock : public testing::TestWithParam<LockCase> {};

// Turned away, the run says so before its first request and leaves no
// backup; let in, it goes on to the driver's checks.
TEST_P(InstanceLock, OnlyAnotherRunsHoldOfTheNodeTurnsTheRunAway) {
    const LockCase& c = GetParam();
    kvxtest::SimSandbox sim(LOCK_MACHINE);
    ASSERT_TRUE(sim.valid());
    const HeldLock other(sim.path(c.held), c.flags);
    ASSERT_TRUE(other.take());

    const kvxtest::RunResult result = sim.run_tool({"-b", sim.path("b.rom"), sim.path("i.rom")});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, BANNER + (c.turned_away ? ANOTHER_INSTANCE : NO_CONTROLLER));
    EXPECT_EQ(result.out, "");
    const kvxsim::Trace trace = sim.trace();
    const std::vector<std::string> let_in{"VERSION", "COUNT"};
    EXPECT_EQ(trace.summaries(), c.turned_away ? std::vector<std::string>() : let_in);
    // The node opened for the lock is the only descriptor left open; a run
    // turned away closes it too.
    EXPECT_EQ(trace.opens, trace.closes + (c.turned_away ? 0 : 1));
    EXPECT_FALSE(fs::exists(sim.path("b.rom")));
}

INSTANTIATE_TEST_SUITE_P(Holders, InstanceLock, testing::ValuesIn(LOCK_CASES),
                         kvxtest::case_name<&LockCase::label>);

// Every accepted spelling of the command line hands the same backup and
// image paths to the update run: the backup of controller 0 is written to
// the backup path, then the image path (which does not exist) is opened.
struct AcceptedCase {
    const char* label;
    std::vector<std::string> args;  // "{backup}", "{other}" and "{image}" stand for paths
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AcceptedCase& c, std::ostream* os) {
    *os << c.label;
}

const AcceptedCase ACCEPTED_CASES[] = {
    {"backup_first", {"-b", "{backup}", "{image}"}},
    {"image_first", {"{image}", "-b", "{backup}"}},
    {"attached_argument", {"-b{backup}", "{image}"}},
    {"later_backup_replaces_earlier", {"-b", "{other}", "{image}", "-b", "{backup}"}},
    {"double_dash_ends_options", {"-b", "{backup}", "--", "{image}"}},
};

class AcceptedCommandLine : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, ReachesTheUpdateRunWithBothPaths) {
    kvxtest::SimSandbox sim;
    ASSERT_TRUE(sim.valid());
    const std::string backup = sim.path("backup.rom");
    const std::string other = sim.path("other.rom");
    const std::string image = sim.path("missing-image.rom");
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) {
        std::string word = arg;
        for (const auto& [token, path] :
             {std::pair{"{backup}", backup}, {"{other}", other}, {"{image}", image}}) {
            if (const auto at = word.find(token); at != std::string::npos) {
                word.replace(at, std::string(token).size(), path);
            }
        }
        args.push_back(word);
    }
    const kvxtest::RunResult result = sim.run_tool(args);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(BANNER, 0), 0U);
    EXPECT_EQ(result.err.find(USAGE), std::string::npos);
    EXPECT_NE(result.err.find("Failed to open file: " + image + "\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(fs::file_size(backup), 65536U);
    EXPECT_FALSE(fs::exists(other));
    const std::vector<std::string> requests = sim.trace().summaries();
    ASSERT_GE(requests.size(), 2U);
    EXPECT_EQ(requests[0], "VERSION");
    EXPECT_EQ(requests[1], "COUNT");
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedCommandLine, testing::ValuesIn(ACCEPTED_CASES),
                         kvxtest::case_name<&AcceptedCase::label>);

}  // namespace
