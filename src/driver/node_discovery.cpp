#include "driver/node_discovery.h"

#include <dirent.h>

#include <array>
#include <cstdio>
#include <cstring>

char driver_node_path[DRIVER_NODE_PATH_SIZE];

namespace {

constexpr const char* CONFIG_FILE = "/etc/kvxcfg";

// Tried in this order when no usable name is configured.
constexpr std::array<const char*, 3> BUILTIN_DIRECTORIES{
    "/proc/scsi/kvx514/",
    "/proc/scsi/kvx51x2/",
    "/proc/scsi/kvx510/",
};

// The line read leaves room for the terminator and one spare character.
constexpr int CONFIG_LINE_LIMIT = 255;

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '-' || c == '_';
}

bool ends_name(char c) {
    return c == '\n' || c == ' ' || c == '\r';
}

bool is_dot_entry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

int check_driver_name(char* text) {
    char* cursor = text;
    while (*cursor == ' ') {
        ++cursor;
    }
    char* const start = cursor;
    for (; *cursor != '\0'; ++cursor) {
        if (is_name_character(*cursor)) {
            continue;
        }
        if (!ends_name(*cursor)) {
            return -1;
        }
        *cursor = '\0';
        break;
    }
    return cursor == start ? -1 : 0;
}

int read_driver_name_config() {
    std::FILE* config = std::fopen(CONFIG_FILE, "re");
    if (config == nullptr) {
        return -1;
    }
    const bool got_line = std::fgets(driver_node_path, CONFIG_LINE_LIMIT, config) != nullptr;
    std::fclose(config);
    if (!got_line) {
        return -1;
    }
    driver_node_path[DRIVER_NODE_PATH_SIZE - 1] = '\0';
    if (check_driver_name(driver_node_path) != 0) {
        return -1;
    }
    const std::size_t spaces = std::strspn(driver_node_path, " ");
    std::memmove(driver_node_path, driver_node_path + spaces,
                 std::strlen(driver_node_path + spaces) + 1);
    return 0;
}

int find_first_node(const char* directory) {
    const std::size_t directory_length = std::strlen(directory);
    if (directory_length >= DRIVER_NODE_PATH_SIZE) {
        return -1;
    }
    std::memcpy(driver_node_path, directory, directory_length + 1);
    DIR* listing = opendir(directory);
    if (listing == nullptr) {
        return -1;
    }
    int result = -1;
    while (const dirent* entry = readdir(listing)) {
        // An entry whose full path would not fit is passed over like "." and
        // "..": any other entry of the driver serves every controller.
        const std::size_t name_length = std::strlen(entry->d_name);
        if (is_dot_entry(entry->d_name) ||
            directory_length + name_length >= DRIVER_NODE_PATH_SIZE) {
            continue;
        }
        std::memcpy(driver_node_path + directory_length, entry->d_name, name_length + 1);
        result = 0;
        break;
    }
    closedir(listing);
    return result;
}

int locate_driver_node() {
    if (read_driver_name_config() == 0) {
        // The configured name sits in the node path itself, which the
        // directory search overwrites: format it into a buffer of its own.
        std::array<char, DRIVER_NODE_PATH_SIZE> directory{};
        const int length =
            std::snprintf(directory.data(), directory.size(), "/proc/scsi/%s/", driver_node_path);
        // A name too long for the node path is rejected, not cut short.
        const bool fits = length > 0 && static_cast<std::size_t>(length) < directory.size();
        if (fits && find_first_node(directory.data()) == 0) {
            return 0;
        }
    }
    for (const char* directory : BUILTIN_DIRECTORIES) {
        if (find_first_node(directory) == 0) {
            return 0;
        }
    }
    return -1;
}

void forget_driver_node() {
    driver_node_path[0] = '\0';
}
