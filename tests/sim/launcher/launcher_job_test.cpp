// kvxsim and the command it runs as one job of a shell with job control:
// Ctrl-C, a hang-up or Ctrl-Z reach the whole job, kill(1) from another
// terminal the launcher alone. The signals come from the simulated driver
// while the tool erases the chip, in the tool's write window. Whatever
// comes, the launcher is the last to end, as the tool did, and takes its
// sandbox with it; it stops only with the tool, and a continued launcher
// continues the tool.
#include "support/console_text.h"
#include "support/sim_fixture.h"
#include "support/temp_directory.h"
#include "support/test_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The first status read of the chip erase of an SST 39SF010A (request 145
// starts it): the tool's write window is open.
constexpr unsigned WHILE_ERASING = 146;

const std::string FLASHED =
    kvxtest::BANNER + kvxtest::console_flashed("SST 39SF010A", 0xB5BF, false, kvxtest::PCI_ID);
const std::string INTERRUPTED =
    "Interrupted: controller 0 was finished first; no further controller is flashed.\n";

// One process's state letter and process group, from /proc/PID/stat.
struct ProcessStat {
    char state = '?';
    pid_t group = 0;
};

// Processes of others come and go meanwhile: one that has gone reads as
// nothing.
ProcessStat process_stat(const std::string& pid) {
    std::string text;
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.assign(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    }
    // The command name in parentheses may hold spaces and parentheses.
    const std::size_t end = text.rfind(')');
    ProcessStat stat;
    if (end == std::string::npos)
        return stat;
    std::istringstream fields(text.substr(end + 1));
    pid_t parent = 0;
    fields >> stat.state >> parent >> stat.group;
    return stat;
}

// The states of the processes of group `group` other than its leader.
std::string others_in_group(pid_t group) {
    std::string states;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            name == std::to_string(group))
            continue;
        const ProcessStat stat = process_stat(name);
        if (stat.group == group)
            states += stat.state;
    }
    return states;
}

// kvxsim started as a shell with job control starts a job: leader of a
// process group of its own, its standard error to a file, its sandboxes in
// a directory of the test's. What is left of the job at the end is killed.
class LauncherJob {
public:
    LauncherJob(const kvxtest::SimSandbox& sim, const std::vector<std::string>& args)
        : err_path_(sim.path("launcher.err")), sandboxes_(sim.path("sandboxes")) {
        fs::create_directory(sandboxes_);
        std::vector<std::string> argv;
        std::istringstream emulator(kvxtest::emulator());
        for (std::string word; emulator >> word;)
            argv.push_back(word);
        argv.emplace_back(kvxtest::launcher_path());
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> words;
        for (std::string& word : argv)
            words.push_back(word.data());
        words.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::setenv("TMPDIR", sandboxes_.c_str(), 1);
            ::execvp(words[0], words.data());
            ::_exit(127);
        }
        // Either side may set the group first.
        if (pid_ > 0)
            ::setpgid(pid_, pid_);
    }
    ~LauncherJob() {
        if (pid_ <= 0)
            return;
        // A launcher that ended first may have left the tool running.
        if (!ended_ || !others_in_group(pid_).empty())
            ::kill(-pid_, SIGKILL);
        if (!ended_)
            wait();
    }
    LauncherJob(const LauncherJob&) = delete;
    LauncherJob& operator=(const LauncherJob&) = delete;

    pid_t pid() const { return pid_; }
    // The launcher's next stop or end.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        ended_ = !WIFSTOPPED(status);
        return status;
    }
    std::string err() const {
        std::ifstream in(err_path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool sandbox_left() const { return !fs::is_empty(sandboxes_); }

private:
    std::string err_path_;
    std::string sandboxes_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

std::vector<std::string> flash_under_launcher(const kvxtest::SimSandbox& sim,
                                              const std::string& image) {
    return {"--scenario", sim.path("scenario.json"), "--", kvxtest::tool_path(), image};
}

struct EndingCase {
    const char* name;
    int signal;
    const char* to;  // the event's target: "group" (the terminal) or "parent"
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherJobEnding : public testing::TestWithParam<EndingCase> {};

// The tool holds the signal until its controller is verified, says so and
// ends by it; the launcher, still there, ends by it too once the tool has
// ended and the sandbox is gone.
TEST_P(LauncherJobEnding, EndsByTheToolsSignalAfterIt) {
    const EndingCase c = GetParam();
    kvxtest::SimSandbox sim(
        {{"events", {{{"request", WHILE_ERASING}, {"signal", c.signal}, {"to", c.to}}}}});
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    LauncherJob job(sim, flash_under_launcher(sim, image));
    ASSERT_GT(job.pid(), 0);

    const int status = job.wait();

    EXPECT_EQ(others_in_group(job.pid()), "") << "the tool outlived the launcher";
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(job.err(), FLASHED + INTERRUPTED);
    EXPECT_FALSE(job.sandbox_left());
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherJobEnding,
                         testing::Values(EndingCase{"ctrl_c", SIGINT, "group"},
                                         EndingCase{"sigint_to_the_launcher", SIGINT, "parent"},
                                         EndingCase{"sigterm_to_the_launcher", SIGTERM, "parent"},
                                         EndingCase{"sighup_to_the_launcher", SIGHUP, "parent"}),
                         kvxtest::case_name<&EndingCase::name>);

struct StopCase {
    const char* name;
    const char* to;       // where SIGTSTP goes: "group" (Ctrl-Z) or "parent"
    bool continue_group;  // SIGCONT to the job (fg, bg), else to the launcher alone
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherJobStop : public testing::TestWithParam<StopCase> {};

// The tool stops once its controller is verified; only then does the
// launcher stop, so that the shell sees the whole job stopped. Continued,
// the job flashes to its end.
TEST_P(LauncherJobStop, StopsWithTheToolAndContinuesIt) {
    const StopCase c = GetParam();
    kvxtest::SimSandbox sim(
        {{"events", {{{"request", WHILE_ERASING}, {"signal", "SIGTSTP"}, {"to", c.to}}}}});
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    LauncherJob job(sim, flash_under_launcher(sim, image));
    ASSERT_GT(job.pid(), 0);

    const int stopped = job.wait();
    ASSERT_TRUE(WIFSTOPPED(stopped)) << "status " << stopped;
    // Every other process of the job, the tool, is stopped: none runs on.
    const std::string others = others_in_group(job.pid());
    ASSERT_FALSE(others.empty());
    ASSERT_EQ(others.find_first_not_of('T'), std::string::npos) << others;
    EXPECT_EQ(job.err(), FLASHED);

    ::kill(c.continue_group ? -job.pid() : job.pid(), SIGCONT);
    const int status = job.wait();

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(job.err(), FLASHED);
    EXPECT_FALSE(job.sandbox_left());
}

INSTANTIATE_TEST_SUITE_P(Stops, LauncherJobStop,
                         testing::Values(StopCase{"ctrl_z_then_fg", "group", true},
                                         StopCase{"sigtstp_to_the_launcher_then_sigcont_to_it",
                                                  "parent", false}),
                         kvxtest::case_name<&StopCase::name>);

}  // namespace
