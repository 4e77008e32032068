// Fuzzes the check of the driver name read from the configuration file
// against an independent model of the accepted grammar: optional leading
// spaces, then letters, digits and "/.-_", ended by the end of the text or
// by a newline, space or carriage return, which is cut off in place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/node_discovery.h"

namespace {

bool is_name_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '-' || c == '_';
}

bool ends_name(unsigned char c) {
    return c == '\n' || c == ' ' || c == '\r';
}

struct Expected {
    bool accepted;
    std::size_t end;  // index of the character that ends the name
};

Expected model(const char* text) {
    std::size_t i = 0;
    while (text[i] == ' ') {
        ++i;
    }
    const std::size_t start = i;
    for (;; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\0' || ends_name(c)) {
            break;
        }
        if (!is_name_character(c)) {
            return {false, i};
        }
    }
    return {i > start, i};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly as long as the text and its terminator, so that the address
    // sanitizer sees any read or write past the end.
    const auto text = std::make_unique<char[]>(size + 1);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const auto original = std::make_unique<char[]>(size + 1);
    std::memcpy(original.get(), text.get(), size + 1);

    const Expected expected = model(original.get());
    const int result = check_driver_name(text.get());

    if (result != 0 && result != -1) {
        std::abort();
    }
    if ((result == 0) != expected.accepted) {
        std::abort();
    }
    if (result == 0) {
        // The name is intact and terminated where it ended; nothing beyond
        // the terminator is touched.
        if (std::memcmp(text.get(), original.get(), expected.end) != 0 ||
            text[expected.end] != '\0' ||
            std::memcmp(text.get() + expected.end + 1, original.get() + expected.end + 1,
                        expected.end < size ? size - expected.end : 0) != 0) {
            std::abort();
        }
    }
    return 0;
}
