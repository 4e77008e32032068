// The command line as an administrator meets it: the real binary run as a
// process, its exact standard error, empty standard output, exit status.
#include "cli/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string BANNER = "Zentrel RAID Controller Flash Update Utility v2.5.6.220\n\n";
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

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (fs::temp_directory_path() / "kvx-cli-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDirectory() { fs::remove_all(path_); }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs kvxflash with argv[0] "kvxflash" (getopt names the program by it),
// the given arguments and environment, from a scratch working directory.
Outcome run_kvxflash(const std::vector<std::string>& args, std::vector<std::string> env) {
    TempDirectory scratch;
    const fs::path out_file = scratch.path() / "stdout";
    const fs::path err_file = scratch.path() / "stderr";

    std::vector<std::string> words;
    const std::string emulator = KVX_TEST_EMULATOR;
    if (!emulator.empty()) {
        words = {emulator, "-0", "kvxflash", KVXFLASH_BINARY};
    } else {
        words = {"kvxflash"};
    }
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
    const char* program = emulator.empty() ? KVXFLASH_BINARY : emulator.c_str();
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv.data(), envp.data());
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
// Command lines that end before the driver is asked anything. The
// environment holds no simulator and no driver can be reached: a case that
// wrongly got through to the driver would print another message.

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    bool posixly_correct;
    std::string diagnostic;  // getopt's own line, before the usage text
};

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
    {"unknown_option_after_image",
     {"image.bin", "-v"},
     false,
     "kvxflash: invalid option -- 'v'\n"},
    {"long_option", {"--backup=save.bin", "image.bin"}, false, "kvxflash: invalid option -- '-'\n"},
    // Without permutation the image ends the options and "-b" and its
    // argument become two more positional arguments.
    {"posix_order_image_first", {"image.bin", "-b", "save.bin"}, true, ""},
};

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, PrintBannerDiagnosticAndUsageThenExit255) {
    const UsageCase& c = GetParam();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    if (c.posixly_correct) {
        env.emplace_back("POSIXLY_CORRECT=1");
    }
    const Outcome outcome = run_kvxflash(c.args, env);
    EXPECT_EQ(outcome.exit_status, 255);
    EXPECT_EQ(outcome.err, BANNER + c.diagnostic + USAGE);
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, UsageErrors, testing::ValuesIn(USAGE_CASES),
                         [](const testing::TestParamInfo<UsageCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
