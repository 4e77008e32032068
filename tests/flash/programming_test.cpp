// The three programming methods on simulated chips: the exact requests,
// the ROM they leave, the progress they report, and each way they fail.
#include "flash/programming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/chip_catalogue.h"
#include "flash/update_state.h"
#include "support/console_text.h"
#include "support/engine_fixture.h"
#include "support/test_name.h"

namespace {

using kvxtest::RomScript;

using kvxtest::SIZE;
constexpr std::uint32_t PROGRAM_BUSY = 1;  // status reads a write stays busy
constexpr std::uint32_t ERASE_BUSY = 3;

using Method = bool (*)(std::int32_t, const FlashChipEntry&, std::span<const std::uint8_t>);
enum class Family { Paged, Jedec, Amd };

struct MethodCase {
    const char* name;
    const char* chip;
    Method method;
    Family family;
    std::uint32_t page;
};

void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.name;
}

// The tool's row of the named chip, which the method is handed as in a flash.
const FlashChipEntry& catalogue_row(std::string_view name) {
    const auto row = std::ranges::find(flash_chip_catalogue, name, &FlashChipEntry::name);
    EXPECT_NE(row, flash_chip_catalogue.end()) << name;
    return *row;
}

bool program(const MethodCase& c, std::span<const std::uint8_t> image) {
    return c.method(0, catalogue_row(c.chip), image);
}

const MethodCase METHODS[] = {
    {"Paged128", "SST 29EE010", program_paged_128, Family::Paged, 128},
    {"Paged256", "ATMEL AT29C040A", program_paged_256, Family::Paged, 256},
    {"Paged512", "ATMEL AT29C040", program_paged_512, Family::Paged, 512},
    {"JedecBytes", "SST 39SF010A", program_bytes_jedec, Family::Jedec, 0},
    {"AmdBytes", "AMD29F010", program_bytes_amd, Family::Amd, 0},
};

RomScript expected_programming(const MethodCase& c, std::span<const std::uint8_t> image,
                               std::uint32_t program_busy) {
    RomScript script;
    switch (c.family) {
    case Family::Paged:
        return expect_paged_programming(script, image, c.page, program_busy);
    case Family::Jedec:
        return expect_jedec_programming(script, image, program_busy, ERASE_BUSY);
    case Family::Amd:
        return expect_amd_programming(script, c.chip, image, program_busy, ERASE_BUSY);
    }
    return script;
}

std::vector<std::pair<ReportKind, std::string>> opening_texts(Family family) {
    if (family == Family::Paged) {
        return {{ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n"}};
    }
    return {{ReportKind::REPORT_ERASING, "Erasing....\n"},
            {ReportKind::REPORT_PROGRAM_BEGIN, "Flashing....\n"}};
}

class ProgrammingMethod : public kvxtest::EngineTest,
                          public testing::WithParamInterface<MethodCase> {};

// One run per method checks the requests, the ROM, the texts and the
// progress values. Progress is whole percent of the bytes written, rounded
// down: one value per page or per byte, the first ones 0 and only the last
// one 100.
TEST_P(ProgrammingMethod, WritesTheImageTopDownWithExactRequestsAndProgress) {
    const MethodCase& c = GetParam();
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario(c.chip, PROGRAM_BUSY, ERASE_BUSY));
    const std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);

    ASSERT_TRUE(program(c, image));

    EXPECT_TRUE(kvxtest::same_requests(expected_programming(c, image, PROGRAM_BUSY).accesses(),
                                       rom_requests()));
    const std::vector<std::uint8_t> rom = sim.rom();
    ASSERT_GE(rom.size(), SIZE);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), rom.begin()));
    EXPECT_TRUE(std::all_of(rom.begin() + SIZE, rom.end(), [](std::uint8_t b) {
        return b == 0xFF;
    })) << "the chip beyond the image is left erased";
    EXPECT_EQ(reports_.texts(), opening_texts(c.family));
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);

    const std::vector<int> progress = reports_.values(ReportKind::REPORT_PROGRAM_PROGRESS);
    const std::uint32_t step = c.family == Family::Paged ? c.page : 1;
    ASSERT_EQ(progress.size(), SIZE / step);
    for (std::size_t n = 0; n < progress.size(); ++n) {
        const std::uint64_t written = (n + 1) * step;
        ASSERT_EQ(progress[n], static_cast<int>(written * 100 / SIZE)) << "after " << written;
    }
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_LT(progress[progress.size() - 2], 100);
    if (step == 1) {
        EXPECT_EQ(std::count(progress.begin(), progress.end(), 0), 655);
    }
}

// A location that never finishes programming: 100000 status reads there,
// then the failure, with nothing sent afterwards. Every byte of the image
// has bit 7 clear, so a page's poll cannot match its busy status early.
TEST_P(ProgrammingMethod, PollingTimeoutFailsAtTheLocation) {
    const MethodCase& c = GetParam();
    constexpr std::uint32_t STUCK = 0xFFF5;
    nlohmann::json scenario = kvxtest::chip_scenario(c.chip, PROGRAM_BUSY, ERASE_BUSY);
    scenario["faults"] = {{{"type", "stuck_bit"}, {"address", STUCK}}};
    start(scenario);
    const std::vector<std::uint8_t> image(SIZE, 0x5A);

    EXPECT_FALSE(program(c, image));

    RomScript script;
    std::uint32_t failed = STUCK;
    switch (c.family) {
    case Family::Paged: {
        failed = SIZE - c.page;  // the top page holds the stuck byte
        const std::uint8_t blank[] = {0xFF};
        script.page_load(0, blank).reads(0, PROGRAM_BUSY + 1);
        script.page_load(failed, std::span(image).subspan(failed, c.page));
        break;
    }
    case Family::Jedec:
        expect_jedec_erase(script, ERASE_BUSY);
        expect_byte_loop(script, image, false, PROGRAM_BUSY, STUCK, false);
        break;
    case Family::Amd:
        expect_protection_check(script, 4);
        expect_amd_erase(script, ERASE_BUSY);
        expect_byte_loop(script, image, true, PROGRAM_BUSY, STUCK, false);
        break;
    }
    // A page write is polled at its last byte, the failure named by its first,
    // once the chip has also kept toggling for as many reads at that first byte.
    const std::uint32_t polled = c.family == Family::Paged ? failed + c.page - 1 : failed;
    script.reads(polled, DATA_POLLING_LIMIT);
    if (c.family == Family::Paged)
        script.reads(failed, DATA_POLLING_LIMIT);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_PROGRAM);
    EXPECT_EQ(update_state.failed_offset, failed);
    auto texts = opening_texts(c.family);
    char message[64];
    std::snprintf(message, sizeof message, "Failed at offset 0x%x\n", failed);
    texts.emplace_back(ReportKind::REPORT_TEXT, message);
    EXPECT_EQ(reports_.texts(), texts);
}

INSTANTIATE_TEST_SUITE_P(Methods, ProgrammingMethod, testing::ValuesIn(METHODS),
                         kvxtest::case_name<&MethodCase::name>);

using PagedMethod = ProgrammingMethod;

// The opening one-byte write is a write cycle like any page: if it never
// ends, no page is sent and the failure names address 0.
TEST_P(PagedMethod, OpeningWriteThatNeverEndsFailsAtOffsetZero) {
    const MethodCase& c = GetParam();
    nlohmann::json scenario = kvxtest::chip_scenario(c.chip, PROGRAM_BUSY, ERASE_BUSY);
    scenario["faults"] = {{{"type", "stuck_bit"}, {"address", 0}}};
    start(scenario);

    EXPECT_FALSE(program(c, kvxtest::varied_image(SIZE)));

    RomScript script;
    const std::uint8_t blank[] = {0xFF};
    script.page_load(0, blank).reads(0, DATA_POLLING_LIMIT);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_PROGRAM);
    EXPECT_EQ(update_state.failed_offset, 0u);
    const std::vector<std::pair<ReportKind, std::string>> texts = {
        {ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n"},
        {ReportKind::REPORT_TEXT, "Failed at offset 0x0\n"}};
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_TRUE(reports_.values(ReportKind::REPORT_PROGRAM_PROGRESS).empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, PagedMethod, testing::Values(METHODS[0], METHODS[1], METHODS[2]),
                         kvxtest::case_name<&MethodCase::name>);

using ErasingMethod = ProgrammingMethod;

// An erase that never completes, on the simulated clock of datasheet
// timing (5 us a request; far too many requests to trace): the erase poll
// gives up only once it has made its 100000 reads and two minutes have
// passed since the erase command, at the first read after that. The AMD
// method's deciding second poll counts from the same command, so it ends
// after its own 100000 reads. No byte is programmed.
TEST_P(ErasingMethod, EraseTimeoutFailsOnlyAfterTwoMinutes) {
    const MethodCase& c = GetParam();
    nlohmann::json scenario = {{"timing", "datasheet"},
                               {"controllers", {{{"chip", c.chip}}}},
                               {"faults", {{{"type", "erase_hang"}}}}};
    kvxtest::SimSandbox& sim = start(scenario, false);
    const std::vector<std::uint8_t> before = sim.rom();

    EXPECT_FALSE(program(c, kvxtest::varied_image(SIZE)));
    sim.deactivate();  // the simulated driver writes its figures as it goes

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_ERASE);
    const std::vector<std::pair<ReportKind, std::string>> texts = {
        {ReportKind::REPORT_ERASING, "Erasing....\n"},
        {ReportKind::REPORT_TEXT, "Failed to erasing\n"}};
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(sim.rom(), before);
    const std::optional<kvxsim::RunSummary> figures = sim.summary();
    ASSERT_TRUE(figures);
    // 5 us a read: the first poll ends at the read that finds two minutes
    // passed since the erase command's last cycle.
    constexpr std::uint64_t READ_NS = 5'000;
    const std::uint64_t first_poll = ERASE_TIMEOUT_NS / READ_NS;
    const std::uint64_t reads =
        c.family == Family::Amd ? first_poll + DATA_POLLING_LIMIT : first_poll;
    EXPECT_EQ(figures->reads_since_write, reads);
    // The erase command's last cycle takes its 5 us too.
    EXPECT_EQ(figures->elapsed_ns - figures->last_write_ns, (reads + 1) * READ_NS);
}
// The JEDEC method's single poll is the end-to-end hung-erase test's; each
// case is some 24 million requests, minutes on an emulated build.
INSTANTIATE_TEST_SUITE_P(Methods, ErasingMethod, testing::Values(METHODS[4]),
                         kvxtest::case_name<&MethodCase::name>);

// Autoselect shows a sector's protection at offset 2 of the sector. The
// flags of the first 64 KiB's 16 KiB grid are read first, then offset 2 of
// every other sector under the image (the small boot sectors, everything
// above 64 KiB), in address order up to the first set one; the chip is
// reset and nothing is erased. A flag that cannot be read (a failed read
// gives 0, a clear flag's value) ends the reads and refuses the erase the
// same way. The flags expected come from the simulator's datasheet sector
// maps, not from the tool's rows.
struct ProtectedCase {
    const char* name;
    const char* chip;
    std::uint32_t protected_address;  // or the flag that cannot be read
    std::uint32_t image_size;
    std::uint32_t flag_reads;
    bool unreadable = false;
};

void PrintTo(const ProtectedCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgrammingMethodBoundary : public kvxtest::EngineTest {};

class ProtectedSector : public kvxtest::EngineTest,
                        public testing::WithParamInterface<ProtectedCase> {};

TEST_P(ProtectedSector, RefusesBeforeErasing) {
    const ProtectedCase& c = GetParam();
    nlohmann::json scenario = kvxtest::chip_scenario(c.chip, PROGRAM_BUSY, ERASE_BUSY);
    if (c.unreadable) {
        scenario["faults"] = {
            {{"type", "fail_read"}, {"controller", 0}, {"address", c.protected_address}}};
    } else {
        scenario["controllers"][0]["protected_sectors"] = {c.protected_address};
    }
    kvxtest::SimSandbox& sim = start(scenario);
    const std::vector<std::uint8_t> before = kvxtest::varied_image(sim.rom().size(), 7);
    sim.set_rom(before);

    EXPECT_FALSE(program_bytes_amd(0, catalogue_row(c.chip), kvxtest::varied_image(c.image_size)));

    RomScript script;
    const std::vector<std::uint32_t> flags = kvxtest::protection_flags(c.chip, c.image_size);
    ASSERT_LE(c.flag_reads, flags.size());
    expect_protection_check(script, c.flag_reads, flags);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    std::vector<std::pair<ReportKind, std::string>> texts = {
        {ReportKind::REPORT_TEXT, "The flash sector is protected!\n"}};
    if (c.unreadable) {
        ASSERT_EQ(flags[c.flag_reads - 1], c.protected_address);
        char read_error[64];
        char refusal[96];
        std::snprintf(read_error, sizeof read_error, "Read EPROM 1 byte(s) at 0x%x ERROR! \n",
                      static_cast<unsigned>(c.protected_address));
        std::snprintf(refusal, sizeof refusal,
                      "The sector protection could not be read at 0x%x; nothing was erased\n",
                      static_cast<unsigned>(c.protected_address));
        texts = {{ReportKind::REPORT_TEXT, read_error}, {ReportKind::REPORT_TEXT, refusal}};
    }
    EXPECT_EQ(update_state.status,
              c.unreadable ? FlashStatus::FLASH_ERR_ROM_READ : FlashStatus::FLASH_ERR_PROTECTED);
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(sim.rom(), before);
}

constexpr std::uint32_t KIB = 1024;

INSTANTIATE_TEST_SUITE_P(
    Sectors, ProtectedSector,
    testing::Values(
        // The 16 KiB grid, each flag ending the reads.
        ProtectedCase{"Grid0", "AMD29F010", 0x0000, SIZE, 1},
        ProtectedCase{"Grid1", "AMD29F010", 0x4000, SIZE, 2},
        ProtectedCase{"Grid2", "AMD29F010", 0x8000, SIZE, 3},
        ProtectedCase{"Grid3", "AMD29F010", 0xC000, SIZE, 4},
        // Bottom boot: the 4 KiB sectors at 0x2000 and 0x3000 lie between
        // the grid's flags.
        ProtectedCase{"BottomBoot4KAt2000", "AM29LV001BB", 0x2000, SIZE, 5},
        ProtectedCase{"BottomBoot4KAt3000", "AM29LV001BB", 0x3FFF, SIZE, 6},
        // Above 64 KiB, under a longer image.
        ProtectedCase{"Uniform64KSector1", "AMD29F040", 0x10000, 128 * KIB, 5},
        ProtectedCase{"Uniform64KLastOfWholeChip", "AMD29F040", 0x7FFFF, 512 * KIB, 11},
        ProtectedCase{"TopBootLast16K", "AMIC A29001/A290011", 0x1C000, 128 * KIB, 8},
        ProtectedCase{"TopBoot8KAtTheTop", "AM29LV001BT", 0x1E000, 128 * KIB, 10},
        // Flags that cannot be read: on the grid, between its flags, above it.
        ProtectedCase{"UnreadableGrid1", "AMD29F010", 0x4002, SIZE, 2, true},
        ProtectedCase{"UnreadableBottomBoot", "AM29LV001BB", 0x2002, SIZE, 5, true},
        ProtectedCase{"UnreadableAbove64K", "AMD29F040", 0x10002, 128 * KIB, 5, true}),
    kvxtest::case_name<&ProtectedCase::name>);

// A protected sector wholly above the image is none of the update's
// business: its flag is not read, and the chip is erased and programmed as
// usual (the erase keeps that sector).
TEST_F(ProgrammingMethodBoundary, ProtectedSectorAboveTheImageIsNotRead) {
    nlohmann::json scenario = kvxtest::chip_scenario("AMD29F040", PROGRAM_BUSY, ERASE_BUSY);
    scenario["controllers"][0]["protected_sectors"] = {0x10000};
    start(scenario);
    const std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);

    EXPECT_TRUE(program_bytes_amd(0, catalogue_row("AMD29F040"), image));

    RomScript script;
    expect_amd_programming(script, "AMD29F040", image, PROGRAM_BUSY, ERASE_BUSY);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
}

class PagedRetries : public kvxtest::EngineTest {};

// A page whose byte never reads back right is written 16 times, each
// read-back stopping at the wrong byte, two reads at the page's first byte
// finding the chip ready (DQ6 steady) and one retry message, and then the
// method goes on with the next page and succeeds: verification reports it.
TEST_F(PagedRetries, SixteenAttemptsThenTheNextPage) {
    constexpr std::uint32_t PAGE = 128;
    constexpr std::uint32_t BAD = SIZE - PAGE + 5;
    nlohmann::json scenario = kvxtest::chip_scenario("SST 29EE010", PROGRAM_BUSY, ERASE_BUSY);
    scenario["faults"] = {{{"type", "bad_page"}, {"address", BAD}}};
    kvxtest::SimSandbox& sim = start(scenario);
    const std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);

    EXPECT_TRUE(program_paged(0, image, PAGE));

    RomScript script;
    const std::uint8_t blank[] = {0xFF};
    script.page_load(0, blank).reads(0, PROGRAM_BUSY + 1);
    const auto top = std::span(image).subspan(SIZE - PAGE, PAGE);
    for (int attempt = 0; attempt < PAGE_WRITE_ATTEMPTS; ++attempt) {
        expect_page_attempt(script, top, SIZE - PAGE, PROGRAM_BUSY, BAD - (SIZE - PAGE) + 1);
        script.reads(SIZE - PAGE, 2);
    }
    expect_paged_programming(script, image, PAGE, PROGRAM_BUSY, false, SIZE - 2 * PAGE);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));

    std::vector<std::pair<ReportKind, std::string>> texts = {
        {ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n"}};
    for (int attempt = 0; attempt < PAGE_WRITE_ATTEMPTS; ++attempt) {
        texts.emplace_back(ReportKind::REPORT_TEXT, kvxtest::console_retry(attempt));
    }
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
    EXPECT_EQ(reports_.values(ReportKind::REPORT_PROGRAM_PROGRESS).size(), SIZE / PAGE);
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_EQ(rom[BAD], image[BAD] ^ 0x01);
}

}  // namespace
