// A scratch directory for one test or fixture, removed with everything in it
// when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvxtest {

class TempDirectory {
public:
    // A new directory "<prefix>-XXXXXX" in $TMPDIR (else /tmp). Failing to
    // make one fails the current test; path() is then empty.
    explicit TempDirectory(std::string_view prefix = "kvxtest");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    // A path inside the directory, as text.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kvxtest
