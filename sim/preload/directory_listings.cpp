// libkvxsim.so's directory calls. A program finds the driver's node by
// listing /proc/scsi and its driver directories; a driver directory named
// in the scenario lists ".", "..", then its entries in the scenario's order
// (others after them), whatever order the file system keeps.
#include "sim/preload/directory_listings.h"

#include "sim/preload/real_libc.h"
#include "sim/preload/redirection.h"
#include "sim/preload/simulator_state.h"

#include <dirent.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Listing {
    DIR* dir = nullptr;
    struct Entry {
        std::uint64_t ino;
        unsigned char type;
        std::string name;
    };
    std::vector<Entry> entries;
    std::size_t next = 0;
    dirent out{};
    dirent64 out64{};
};
constexpr int MAX_LISTINGS = 16;
Listing* listings[MAX_LISTINGS];

void forget_listing(DIR* dir) {
    for (Listing*& l : listings) {
        if (l != nullptr && l->dir == dir) {
            delete l;
            l = nullptr;
        }
    }
}

DIR* after_opendir(DIR* dir) {
    if (dir == nullptr || kvxsim::sandbox_root() == nullptr)
        return dir;
    char link[PATH_MAX];
    const char* relative = kvxsim::scsi_relative_path(::dirfd(dir), link);
    if (relative == nullptr || relative[0] == '\0')
        return dir;
    std::string name = relative;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    const auto& dirs = kvxsim::sandbox_scenario().driver_dirs;
    const auto configured = std::find_if(
        dirs.begin(), dirs.end(), [&](const kvxsim::DriverDirectory& d) { return d.name == name; });
    if (configured == dirs.end())
        return dir;
    auto* listing = new Listing;
    listing->dir = dir;
    // readdir64: the 32-bit readdir fails with EOVERFLOW on file systems
    // with 64-bit inode numbers or offsets.
    while (const dirent64* e = REAL(readdir64)(dir))
        listing->entries.push_back({e->d_ino, e->d_type, e->d_name});
    auto rank = [&](const std::string& entry) -> std::size_t {
        if (entry == ".")
            return 0;
        if (entry == "..")
            return 1;
        const auto& order = configured->entries;
        const auto it = std::find(order.begin(), order.end(), entry);
        return it == order.end() ? order.size() + 2
                                 : static_cast<std::size_t>(it - order.begin()) + 2;
    };
    std::stable_sort(listing->entries.begin(), listing->entries.end(),
                     [&](const Listing::Entry& a, const Listing::Entry& b) {
                         return rank(a.name) < rank(b.name);
                     });
    forget_listing(dir);
    for (Listing*& slot : listings) {
        if (slot == nullptr) {
            slot = listing;
            return dir;
        }
    }
    delete listing;  // too many open listings: fall back to the file system's order
    ::rewinddir(dir);
    return dir;
}

Listing* listing_of(DIR* dir) {
    for (Listing* l : listings) {
        if (l != nullptr && l->dir == dir)
            return l;
    }
    return nullptr;
}

template <typename Dirent>
Dirent* next_entry(Listing& l, Dirent& out) {
    if (l.next >= l.entries.size())
        return nullptr;
    const Listing::Entry& e = l.entries[l.next++];
    out = Dirent{};
    out.d_ino = static_cast<decltype(out.d_ino)>(e.ino);
    out.d_type = e.type;
    out.d_reclen = sizeof out;
    std::snprintf(out.d_name, sizeof out.d_name, "%s", e.name.c_str());
    return &out;
}

}  // namespace

namespace kvxsim {

void forget_all_listings() {
    for (Listing*& l : listings) {
        delete l;
        l = nullptr;
    }
}

}  // namespace kvxsim

// These definitions replace libc's by name; their parameter names are ours.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

DIR* opendir(const char* path) {
    kvxsim::PathBuffer b;
    return after_opendir(REAL(opendir)(kvxsim::redirect(path, b)));
}

DIR* fdopendir(int fd) {
    return after_opendir(REAL(fdopendir)(fd));
}

dirent* readdir(DIR* dir) {
    Listing* l = listing_of(dir);
    return l != nullptr ? next_entry(*l, l->out) : REAL(readdir)(dir);
}

dirent64* readdir64(DIR* dir) {
    Listing* l = listing_of(dir);
    return l != nullptr ? next_entry(*l, l->out64) : REAL(readdir64)(dir);
}

void rewinddir(DIR* dir) {
    if (Listing* l = listing_of(dir))
        l->next = 0;
    REAL(rewinddir)(dir);
}

int closedir(DIR* dir) {
    forget_listing(dir);
    return REAL(closedir)(dir);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
