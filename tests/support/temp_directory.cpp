/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction; an
 * empty path_ records a failed creation and disables the cleanup.
 */
#include "support/temp_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <system_error>

namespace kvxtest {

TempDirectory::TempDirectory(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" +
                          std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory " << pattern;
        return;
    }
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    if (valid()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace kvxtest
