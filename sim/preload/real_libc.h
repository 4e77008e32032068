// The libc function an interposed entry of libkvxsim.so stands in front of.
#pragma once

#include <dlfcn.h>

namespace kvxsim {

// Resolved on first use: interposed calls may arrive before any constructor
// of this library has run.
template <typename F>
F real(F& slot, const char* name) {
    if (slot == nullptr)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}

}  // namespace kvxsim

// REAL(open)(path, flags): the next definition of `open` after ours. The
// name must be declared with the signature of the real function.
#define REAL(name)                             \
    ([]() {                                    \
        static decltype(&::name) fn = nullptr; \
        return ::kvxsim::real(fn, #name);      \
    }())
