// Thinning of the long end-to-end sweeps where a run is expensive.
#pragma once

#include <cstdlib>

namespace kvxtest {

// Under emulation or the sanitizers a run costs ten to twenty times a
// native one; there KVX_SWEEP_STRIDE=N keeps every Nth planned case (the
// native run keeps them all).
inline unsigned sweep_stride() {
    const char* text = std::getenv("KVX_SWEEP_STRIDE");
    if (text == nullptr || text[0] == '\0') {
        return 1;
    }
    const unsigned long stride = std::strtoul(text, nullptr, 10);
    return stride >= 1 && stride <= 1000 ? static_cast<unsigned>(stride) : 1;
}

}  // namespace kvxtest
