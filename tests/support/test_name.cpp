/*
 * Substitutes byte by byte, so distinct labels can collide: "a-b" and "a b" both give "a_b".
 */
#include "support/test_name.h"

#include <cctype>

namespace kvxtest {

std::string test_name(std::string_view label) {
    std::string name;
    name.reserve(label.size());
    for (const char c : label) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}

}  // namespace kvxtest
