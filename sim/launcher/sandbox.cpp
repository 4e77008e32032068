/*
 * Builds the directory tree for one run from a parsed scenario. Parents are made before what goes
 * inside them, and the first failure ends the work with the path and the reason in `error`.
 * Nothing made before that point is removed, and a second run over the same root accepts the
 * directories it finds and rewrites the text files from the start.
 */
#include "sim/launcher/sandbox.h"

#include "sim/model/rom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kvxsim {
namespace {

bool make_dir(const std::string& path, std::string& error) {
    // EEXIST counts as success because driver names can share a parent: "a/b" and "a/c" both ask
    // for "a".
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    error = path + ": cannot create directory: " + std::strerror(errno);
    return false;
}

bool write_text(const std::string& path, const std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        error = path + ": cannot write: " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace

bool prepare_sandbox(const std::string& root, const Scenario& scenario, std::string& error) {
    if (scenario.kvxcfg) {
        if (!make_dir(root + "/etc", error) ||
            !write_text(root + "/etc/kvxcfg", *scenario.kvxcfg, error)) {
            return false;
        }
    }
    if (!make_dir(root + "/proc", error) || !make_dir(root + "/proc/scsi", error))
        return false;
    for (const DriverDirectory& dir : scenario.driver_dirs) {
        // Names may contain '/', as a configured driver name may.
        std::string path = root + "/proc/scsi";
        std::size_t start = 0;
        // Makes one level per piece, so "a/b" creates "a" and then "a/b". Empty pieces from
        // doubled or trailing slashes are skipped. After the last piece `start` becomes size + 1,
        // which ends the loop.
        while (start <= dir.name.size()) {
            const std::size_t slash = dir.name.find('/', start);
            const std::size_t end = slash == std::string::npos ? dir.name.size() : slash;
            if (end > start) {
                path += '/';
                path.append(dir.name, start, end - start);
                if (!make_dir(path, error))
                    return false;
            }
            start = end + 1;
        }
        for (const std::string& entry : dir.entries) {
            std::string file = path;
            file += '/';
            file += entry;
            if (!write_text(file, "", error))
                return false;
        }
    }
    if (!make_dir(root + "/rom", error))
        return false;
    for (std::size_t i = 0; i < scenario.controllers.size(); ++i) {
        const ControllerSetup& c = scenario.controllers[i];
        // Reads through `chip`, so each controller must have one by now; parse_controller and
        // default_scenario both see to that.
        if (!ensure_rom_file(rom_path(scenario, root, i), c.chip->size, c.rom_fill, error))
            return false;
    }
    return true;
}

}  // namespace kvxsim
