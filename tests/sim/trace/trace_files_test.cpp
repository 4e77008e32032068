// The trace and the summary hold ROM contents and may be written by a root
// process into a shared folder: a symbolic link planted at their path is
// never followed (its target stays as it was and the run says why), and
// the files are their owner's alone, whether the launcher, the preloaded
// driver or the driver's end writes them.
#include "sim/launcher/child_process.h"
#include "sim/launcher/sandbox.h"
#include "sim/machine/scenario.h"
#include "sim/machine/sim_driver.h"
#include "sim/trace/run_summary.h"
#include "sim/trace/trace_writer.h"
#include "sim_fixture.h"
#include "stderr_capture.h"
#include "temp_directory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace trace_files {

namespace fs = std::filesystem;

// The usual umask, which lets everyone read what is created 0644: the
// files must be 0600 by their own creation, not by a strict umask.
class UsualUmask {
public:
    UsualUmask() : saved_(::umask(022)) {}
    ~UsualUmask() { ::umask(saved_); }
    UsualUmask(const UsualUmask&) = delete;
    UsualUmask& operator=(const UsualUmask&) = delete;

private:
    mode_t saved_;
};

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0xFFFFu;
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string link_refused(const std::string& path, const char* what) {
    return path + ": cannot open " + what + ": it is a symbolic link, which is not followed";
}

// The three ways the simulator writes these files, each with what it is
// expected to leave in a file that held "old\n".
struct Writer {
    const char* name;
    const char* what;
    std::function<bool(const std::string&, std::string&)> write;
    std::string after_old;
};

const std::string SUMMARY_TEXT = kvxsim::format_summary(kvxsim::RunSummary{});

std::vector<Writer> writers() {
    return {
        {"the preloaded driver's trace (appended to)", "trace file",
         [](const std::string& path, std::string& error) {
             kvxsim::TraceWriter trace;
             if (!trace.open(path, error))
                 return false;
             trace.line("request 1");
             return true;
         },
         "old\nrequest 1\n"},
        {"the launcher's trace (emptied)", "trace file", kvxsim::create_trace_file, ""},
        {"the summary (replaced)", "summary file",
         [](const std::string& path, std::string& error) {
             return kvxsim::write_summary_file(path, kvxsim::RunSummary{}, error);
         },
         SUMMARY_TEXT},
    };
}

TEST(TraceFiles, AreCreatedForTheirOwnerOnly) {
    const UsualUmask umask;
    const kvxtest::TempDirectory dir("kvxsim-files");
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const std::string fresh = dir.file(std::string(w.what) + "-fresh");
        std::string error;
        ASSERT_TRUE(w.write(fresh, error)) << error;
        EXPECT_EQ(mode_of(fresh), 0600u);

        // One made earlier under the umask, by hand or by an older
        // simulator: its owner's alone from now on, its content as the
        // writer's semantics say.
        const std::string old = dir.file(std::string(w.what) + "-old");
        write_text(old, "old\n");
        ASSERT_EQ(mode_of(old), 0644u);
        ASSERT_TRUE(w.write(old, error)) << error;
        EXPECT_EQ(mode_of(old), 0600u);
        EXPECT_EQ(text_of(old), w.after_old);
        fs::remove(fresh);
        fs::remove(old);
    }
}

TEST(TraceFiles, ALinkAtThePathIsNotFollowed) {
    const kvxtest::TempDirectory dir("kvxsim-files");
    const std::string target = dir.file("target");
    const std::string missing = dir.file("missing");
    const std::string link = dir.file("link");
    const std::string dangling = dir.file("dangling");
    write_text(target, "precious\n");
    const unsigned target_mode = mode_of(target);
    fs::create_symlink(target, link);
    fs::create_symlink(missing, dangling);
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        for (const std::string& path : {link, dangling}) {
            std::string error;
            EXPECT_FALSE(w.write(path, error));
            EXPECT_EQ(error, link_refused(path, w.what));
            EXPECT_TRUE(fs::is_symlink(path));
        }
        EXPECT_EQ(text_of(target), "precious\n");
        EXPECT_EQ(mode_of(target), target_mode);
        EXPECT_FALSE(fs::exists(missing)) << "a dangling link's target is not created";
    }
}

// A run of the launcher: the trace it empties and the summary the driver
// leaves at the end are 0600; a link at the trace path stops the run before
// the command starts, one at the summary path is removed with the previous
// summary, its target untouched.
TEST(TraceFiles, LauncherRunsWriteThemPrivately) {
    const UsualUmask umask;
    const kvxtest::TempDirectory dir("kvxsim-files");
    const std::string trace = dir.file("trace.log");
    const std::string summary = dir.file("summary.txt");
    write_text(trace, "an earlier run's trace\n");
    const std::vector<std::string> client{KVXSIM_CLIENT, "requests", "/proc/scsi/kvx514/0", "v"};
    std::vector<std::string> run{
        kvxtest::launcher_path(), "--trace", trace, "--summary", summary, "--"};
    run.insert(run.end(), client.begin(), client.end());
    const kvxtest::RunResult r = kvxtest::run_program(run);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 2), "v ") << "the command ran";
    EXPECT_EQ(kvxsim::read_trace(trace).summaries(), std::vector<std::string>{"VERSION"});
    EXPECT_EQ(mode_of(trace), 0600u);
    ASSERT_TRUE(kvxsim::read_summary_file(summary));
    EXPECT_EQ(mode_of(summary), 0600u);

    const std::string target = dir.file("target");
    write_text(target, "precious\n");
    fs::remove(trace);
    fs::remove(summary);
    fs::create_symlink(target, trace);
    const kvxtest::RunResult refused = kvxtest::run_program(run);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "kvxsim: " + link_refused(trace, "trace file") + "\n");
    EXPECT_EQ(refused.out, "") << "the command is not run";
    EXPECT_EQ(text_of(target), "precious\n");

    fs::remove(trace);
    fs::create_symlink(target, summary);
    const kvxtest::RunResult replaced = kvxtest::run_program(run);
    EXPECT_EQ(replaced.exit_status, 0) << replaced.err;
    EXPECT_EQ(text_of(target), "precious\n");
    EXPECT_FALSE(fs::is_symlink(summary));
    EXPECT_EQ(mode_of(summary), 0600u);
}

// Without the launcher (KVXSIM_TRACE set by whoever runs the program), the
// driver's first node open meets the link and the simulation stops there.
TEST(TraceFiles, PreloadedDriverRefusesALinkedTrace) {
    const kvxtest::SimSandbox sim;
    const std::string target = sim.path("target");
    const std::string link = sim.path("linked-trace");
    write_text(target, "precious\n");
    fs::create_symlink(target, link);
    const kvxsim::SimEnvironment env{kvxtest::library_path(),   sim.root(),
                                     sim.path("scenario.json"), link,
                                     kvxtest::emulator(),       ""};
    const kvxsim::ChildResult r =
        kvxsim::run_under_sim(env, {KVXSIM_CLIENT, "requests", "/proc/scsi/kvx514/0", "v"}, true);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kvxsim: " + link_refused(link, "trace file") + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(text_of(target), "precious\n");
}

// The summary is written as the driver goes away, in the program's exit:
// a link there leaves its target alone and says so on stderr.
TEST(TraceFiles, DriverEndRefusesALinkedSummary) {
    const kvxtest::TempDirectory dir("kvxsim-files");
    const std::string root = dir.file("root");
    const std::string target = dir.file("target");
    const std::string link = dir.file("summary.txt");
    fs::create_directory(root);
    write_text(target, "precious\n");
    fs::create_symlink(target, link);
    std::string error;
    const auto scenario = kvxsim::parse_scenario(nlohmann::json::object(), error);
    ASSERT_TRUE(scenario) << error;
    ASSERT_TRUE(kvxsim::prepare_sandbox(root, *scenario, error)) << error;
    kvxsim::DriverSetup setup;
    setup.summary_path = link;
    std::unique_ptr<kvxsim::SimDriver> driver =
        kvxsim::SimDriver::create(*scenario, root, setup, error);
    ASSERT_TRUE(driver) << error;
    kvxtest::StderrCapture captured;
    driver.reset();
    EXPECT_EQ(captured.finish(), "kvxsim: " + link_refused(link, "summary file") + "\n");
    EXPECT_EQ(text_of(target), "precious\n");
}

}  // namespace trace_files
