// Fuzzes image loading and its checks through the engine's flash entry, in
// process, against the simulated driver. The sandbox holds one controller
// (PCI 1d0f:4a21) whose flash chip answers an ID no catalogue row has, so an
// image that passes every check ends at identification: a handful of
// requests per input, and the chip is never programmed.
//
// Each input is checked against an independent model of the checks (which
// status it must end with) and the ROM must come out unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/node_discovery.h"
#include "flash/image_flash.h"
#include "flash/update_state.h"
#include "report/flash_status.h"
#include "sim/launcher/sandbox.h"
#include "sim/machine/scenario.h"
#include "sim/preload/kvxsim.h"

namespace {

constexpr std::uint32_t CONTROLLER_PCI_ID = 0x4A211D0F;
constexpr std::uint32_t UNKNOWN_CHIP_ID = 0x3412;
// The largest chip of the catalogue, 512 KiB: no larger file is loaded.
constexpr std::size_t LARGEST_CHIP = 512 * 1024;

struct Sandbox {
    std::string root;
    std::string image_path;
    std::string rom_path;
    std::vector<char> rom_before;
};

std::vector<char> read_file(const std::string& path) {
    std::vector<char> bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        std::fclose(file);
    }
    return bytes;
}

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "fuzz_image_flash: %s\n", why.c_str());
    std::abort();
}

void remove_sandbox();

// Never destroyed: the exit handler that removes the directory needs it.
Sandbox& sandbox() {
    static Sandbox& box = *new Sandbox([] {
        Sandbox made;
        std::string pattern = std::filesystem::temp_directory_path() / "kvxfuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            give_up("cannot create the sandbox directory");
        }
        made.root = pattern;
        const nlohmann::json description = {
            {"controllers", {{{"chip_id", UNKNOWN_CHIP_ID}, {"pci_id", CONTROLLER_PCI_ID}}}}};
        std::string error;
        const auto scenario = kvxsim::parse_scenario(description, error);
        if (!scenario || !kvxsim::prepare_sandbox(made.root, *scenario, error)) {
            give_up("sandbox: " + error);
        }
        const std::string scenario_path = made.root + "/scenario.json";
        std::ofstream(scenario_path) << description.dump();
        made.image_path = made.root + "/image.bin";
        made.rom_path = kvxsim::rom_path(*scenario, made.root, 0);
        made.rom_before = read_file(made.rom_path);

        setenv("KVXSIM_ROOT", made.root.c_str(), 1);
        setenv("KVXSIM_SCENARIO", scenario_path.c_str(), 1);
        unsetenv("KVXSIM_TRACE");
        kvxsim_reload();
        forget_driver_node();
        std::atexit(remove_sandbox);
        return made;
    }());
    return box;
}

void remove_sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(sandbox().root, ignored);
}

void checking_sink(unsigned kind, int value, const char* text) {
    // Texts come from a 256-character buffer; progress values are percents.
    if (text == nullptr || std::strlen(text) > 255 || kind > 8 || value < 0 || value > 100) {
        std::abort();
    }
}

std::uint32_t byte_at(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    return offset < size ? data[offset] : 0;  // the buffer is zero-filled past the file
}

// The status the loader's checks must give this file.
FlashStatus expected_status(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || data[0] != 0x55 || data[1] != 0xAA) {
        return FlashStatus::FLASH_ERR_BAD_IMAGE;
    }
    if (size > LARGEST_CHIP) {
        return FlashStatus::FLASH_ERR_BAD_IMAGE;
    }
    std::uint64_t image_size = INITIAL_IMAGE_SIZE;
    if (size > image_size) {
        image_size = (size + 1023) & ~std::uint64_t{1023};
    }
    const std::uint64_t p = (byte_at(data, size, 0x18) | byte_at(data, size, 0x19) << 8) + 4;
    if (p + 4 > image_size) {
        return FlashStatus::FLASH_ERR_BAD_IMAGE;
    }
    // A file shorter than the ROM length its header declares (0: none).
    if (size < std::uint64_t{data[2]} * 512) {
        return FlashStatus::FLASH_ERR_BAD_IMAGE;
    }
    const std::uint32_t id = byte_at(data, size, p) | byte_at(data, size, p + 1) << 8 |
                             byte_at(data, size, p + 2) << 16 | byte_at(data, size, p + 3) << 24;
    return id == CONTROLLER_PCI_ID ? FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP
                                   : FlashStatus::FLASH_ERR_NO_ADAPTER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Sandbox& box = sandbox();
    {
        std::ofstream image(box.image_path, std::ios::binary | std::ios::trunc);
        image.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!image) {
            give_up("cannot write the image file");
        }
    }
    // A larger image raises the process-wide size for the rest of a run;
    // every input here stands for a run of its own.
    default_image_size = INITIAL_IMAGE_SIZE;

    const FlashStatus status = flash_controller_bios(0, box.image_path.c_str(), checking_sink);

    if (status != expected_status(data, size) || update_state.status != status ||
        update_state.image != nullptr || update_state.image_file != -1) {
        std::fprintf(stderr, "status %d, expected %d\n", static_cast<int>(status),
                     static_cast<int>(expected_status(data, size)));
        std::abort();
    }
    if (read_file(box.rom_path) != box.rom_before) {
        give_up("the ROM changed");
    }
    return 0;
}
