// The chip models against the command sequences of the chips' datasheets,
// without the tool: ID modes, erase, byte program, page write, software data
// protection, status polling, sector protection, a chip erasing at start
// and the chip faults.
#include "sim/model/flash_chip.h"

#include "chip_model_print.h"
#include "sim/chip/kvx_chip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kvxsim::ChipModel;
using kvxsim::ChipSettings;
using kvxsim::FlashChip;
using kvxsim::IdProtocol;
using kvxsim::ProgramFamily;
using kvxsim::Timing;

// The chips' clock, in nanoseconds: tests add microseconds times 1000. It moves only when a test
// sets it, so both sides of a deadline can be hit exactly. Tests share it, so a test on the clock
// sets its own start value before it builds its Bench.
std::uint64_t fake_now = 0;
std::uint64_t fake_clock() {
    return fake_now;
}

// One chip over its own array, filled with a pattern that no ID resembles.
struct Bench {
    // The name must be in the catalogue: find_chip gives a null pointer for an unknown name, and
    // it is dereferenced here. The members are initialised in declaration order, so model is bound
    // before its size is used for array.
    explicit Bench(const char* name, ChipSettings settings = {})
        : model(*kvxsim::find_chip(name)), array(model.size), chip(nullptr) {
        // The pattern repeats every 256 bytes: offset 0 holds 0x5A, offset 1 holds 0x59, so the
        // word at 0 is 0x595A. Only offset 0x37 of each 256 bytes holds 0xFF (0x5A ^ 0xA5), so the
        // addresses the erase tests sample cannot look erased beforehand.
        for (std::size_t i = 0; i < array.size(); ++i)
            array[i] = static_cast<std::uint8_t>(0x5A ^ (i * 3));
        // The chip works on this very array, not on a copy: tests set bytes in array after this
        // point and expect the chip to see them, and read array to look behind the bus.
        chip = std::make_unique<FlashChip>(model, array, settings, fake_clock);
    }

    void w(std::uint32_t address, std::uint8_t value) { chip->write(address, value); }
    std::uint8_t r(std::uint32_t address) { return chip->read(address); }
    // The low byte is read in its own statement because the operands of | have no fixed order, and
    // a bus read can change the chip's state.
    std::uint16_t word(std::uint32_t address) {
        const std::uint8_t low = r(address);
        return static_cast<std::uint16_t>(low | (r(address + 1) << 8));
    }
    // Reads the cells without a bus cycle, so it neither uses up a status read nor ends a page
    // load.
    std::uint16_t array_word(std::uint32_t address) const {
        return static_cast<std::uint16_t>(array[address] | (array[address + 1] << 8));
    }

    // Unlock cycles and a command at the given command addresses.
    void command(std::uint8_t cmd, bool amd_addresses = false) {
        w(amd_addresses ? 0x555 : 0x5555, 0xAA);
        w(amd_addresses ? 0x2AA : 0x2AAA, 0x55);
        w(amd_addresses ? 0x555 : 0x5555, cmd);
    }
    // Two full unlock sequences, the first carrying 0x80. The tests use it with 0x10 for a chip
    // erase and with 0x60 for the six-cycle ID entry.
    void six_cycle(std::uint8_t cmd, bool amd_addresses = false) {
        command(0x80, amd_addresses);
        command(cmd, amd_addresses);
    }
    bool amd() const { return model.protocol == IdProtocol::Amd; }

    // Status reads until data appears (bounded), returning how many.
    int reads_until(std::uint32_t address, std::uint8_t data, int limit = 100) {
        for (int n = 0; n < limit; ++n) {
            if (r(address) == data)
                return n;
        }
        return limit;
    }

    const ChipModel& model;
    std::vector<std::uint8_t> array;
    std::unique_ptr<FlashChip> chip;
};

// --- identification ------------------------------------------------------

enum class Probe { Jedec, SixCycle, Autoselect };

// What the datasheets imply: AMD-command parts decode A10..A0 and so also
// take the 5555/2AAA sequence; the others answer only their own entry.
bool answers(IdProtocol protocol, Probe probe) {
    // There is no default label, so a compiler can warn when a new protocol is added here without
    // a case. The return after the switch serves only a value outside the enumeration.
    switch (protocol) {
    case IdProtocol::Standard:
        return probe == Probe::Jedec;
    case IdProtocol::Winbond:
        return probe == Probe::SixCycle;
    case IdProtocol::Amd:
        return probe != Probe::SixCycle;
    }
    return false;
}

// The parameter serves as a source of the name: Bench looks the chip up again, so b.model is the
// catalogue's own entry.
class EveryChip : public testing::TestWithParam<ChipModel> {};

// Sends every probe to every chip with both exits. A probe the chip must not answer has to leave
// plain array data, so the test also catches a chip that answers too much.
TEST_P(EveryChip, AnswersItsIdProtocolOnlyAndLeavesIdModeOnF0) {
    const struct {
        Probe probe;
        const char* label;
    } probes[] = {{Probe::Jedec, "5555/2AAA 90"},
                  {Probe::SixCycle, "six-cycle 60"},
                  {Probe::Autoselect, "555/2AA 90"}};
    for (const auto& p : probes) {
        for (const bool single_f0 : {false, true}) {
            SCOPED_TRACE(std::string(p.label) +
                         (single_f0 ? ", single F0 exit" : ", F0 sequence exit"));
            Bench b(GetParam().name.data());
            // Taken from the array before the first command, as the value that reads must return
            // outside ID mode.
            const std::uint16_t data = b.array_word(0);
            switch (p.probe) {
            case Probe::Jedec:
                b.command(0x90);
                break;
            case Probe::SixCycle:
                b.six_cycle(0x60);
                break;
            case Probe::Autoselect:
                b.command(0x90, true);
                break;
            }
            const bool expected = answers(b.model.protocol, p.probe);
            EXPECT_EQ(b.word(0), expected ? b.model.id : data);
            if (single_f0) {
                // An arbitrary address that is no command address: the single-cycle exit depends
                // on the data alone.
                b.w(0x1234, 0xF0);
            } else {
                // The exit uses the same address pair as the entry, since a chip that got in
                // through 555/2AA is left the same way.
                b.command(0xF0, p.probe == Probe::Autoselect);
            }
            EXPECT_EQ(b.word(0), data) << "still in ID mode after the exit";
            EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Read);
        }
    }
}

// One test serves both program families, because a page part takes a single loaded byte with the
// same A0 command. The program has to follow the erase, as byte programming can only clear bits.
TEST_P(EveryChip, ChipEraseThenByteOrPageProgram) {
    Bench b(GetParam().name.data());
    const bool amd = b.amd();
    b.six_cycle(0x10, amd);
    EXPECT_EQ(b.reads_until(0, 0xFF), 3) << "erase busy for the default three status reads";
    // A stride of 4093 is three short of 4 KiB, so each sample falls at a different offset in its
    // block instead of always at a sector or page start.
    for (std::uint32_t a = 0; a < b.model.size; a += 4093)
        EXPECT_EQ(b.array[a], 0xFF) << a;

    // The last byte of the array, which also shows that the data cycle uses the full address and
    // not just the bits the command decoder looks at.
    const std::uint32_t top = b.model.size - 1;
    b.command(0xA0, amd);
    b.w(top, 0x42);
    // One status read is the default for a program. On a page part that same read also ends the
    // page load.
    EXPECT_EQ(b.reads_until(top, 0x42), 1);
    EXPECT_EQ(b.array[top], 0x42);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryChip, kvxtest::every_chip_model(),
                         kvxtest::chip_case_name);

TEST(ChipCatalogue, ViewsEveryRowOfTheTableWithConsistentLayouts) {
    ASSERT_GT(kvx_chip_catalogue_size, 0u);
    // Checked with ASSERT because the loop indexes both tables by the same row and must not run
    // past the shorter one.
    ASSERT_EQ(kvxsim::chip_catalogue().size(), kvx_chip_catalogue_size);
    for (std::size_t row = 0; row < kvx_chip_catalogue_size; ++row) {
        const ChipModel& chip = kvxsim::chip_catalogue()[row];
        SCOPED_TRACE(std::string(chip.name));
        EXPECT_EQ(chip.row, &kvx_chip_catalogue[row]) << "the table's rows in its order";
        // Compares addresses, not contents: the lookup has to return the catalogue's own entry, so
        // a second row with the same name would fail here.
        EXPECT_EQ(kvxsim::find_chip(chip.name), &chip);
        EXPECT_GE(chip.size, 0x10000u) << "window must hold the AMD protection reads and 5555";
        if (chip.family == ProgramFamily::Page) {
            EXPECT_EQ(chip.size % chip.page_size, 0u);
        }
        // The sector sizes of an AMD-command part must add up to the whole chip, or some addresses
        // would belong to no sector. The other families list no sectors, so their sum is 0.
        std::uint32_t sectors = 0;
        for (std::uint32_t s : chip.sectors)
            sectors += s;
        EXPECT_EQ(sectors, chip.family == ProgramFamily::AmdByte ? chip.size : 0u);
        // The kernel module looks its chip up in the C catalogue itself.
        EXPECT_EQ(kvx_find_chip(std::string(chip.name).c_str()), chip.row);
    }
    EXPECT_EQ(kvxsim::find_chip("no such chip"), nullptr);
    EXPECT_EQ(kvx_find_chip("SST 39SF01"), nullptr) << "a name's prefix is no name";
    EXPECT_EQ(kvx_find_chip(""), nullptr);
}

// With A0 alone decoded, an even address gives the low ID byte 0xBF and an odd one the high byte
// 0xB5, up to the last address of the chip.
TEST(IdMode, SoftwareIdPartsDecodeOnlyA0) {
    Bench b("SST 39SF010A");
    b.command(0x90);
    EXPECT_EQ(b.word(0x100), 0xB5BF);
    EXPECT_EQ(b.r(0x1FFFF), 0xB5);
}

TEST(IdMode, AutoselectShowsSectorProtectionAtOffsetTwoOfEachSector) {
    ChipSettings s;
    s.faults.protected_sectors = {0x4000};  // the second 16 KiB sector
    Bench b("AMD29F010", s);
    b.command(0x90, true);
    EXPECT_EQ(b.r(0x0002), 0x00);
    EXPECT_EQ(b.r(0x4002), 0x01);
    EXPECT_EQ(b.r(0x7F02), 0x01) << "any offset-2 address inside the sector";
    EXPECT_EQ(b.r(0x8002), 0x00);
    EXPECT_EQ(b.word(0x8000), 0x2001) << "the ID repeats in every sector";
    EXPECT_EQ(b.r(0x0003), 0x00);
}

TEST(IdMode, ReportedIdCanBeReplaced) {
    ChipSettings s;
    // The replacement is a whole ID word, low byte at address 0: 0x1234 reads as 0x34, then 0x12.
    s.faults.id = 0x1234;
    Bench b("AMD29F040", s);
    b.command(0x90, true);
    EXPECT_EQ(b.word(0), 0x1234);
}

// The erase sequence consists of valid unlock cycles, so it is ignored without ending ID mode.
// Only the later data cycle, which belongs to no sequence, ends it.
TEST(IdMode, ProgramAndEraseCommandsAreIgnoredUntilIdModeIsLeft) {
    Bench b("SST 39SF010A");
    const std::vector<std::uint8_t> before = b.array;
    b.command(0x90);
    b.six_cycle(0x10);
    EXPECT_EQ(b.word(0), 0xB5BF) << "erase ignored, still in ID mode";
    b.command(0xA0);
    b.w(0x10, 0x00);  // not taken as data: a stray write, which leaves ID mode
    EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Read);
    EXPECT_EQ(b.array, before);
}

// --- command decoding and software data protection -----------------------

TEST(Commands, WriteWithoutThePrefixChangesNothing) {
    for (const char* name : {"SST 39SF010A", "ATMEL AT29C010A", "WINBOND W29C040", "AMD29F010"}) {
        SCOPED_TRACE(name);
        Bench b(name);
        const std::vector<std::uint8_t> before = b.array;
        b.w(0x100, 0x00);
        // A command address with the wrong data must not count as the start of a sequence either.
        b.w(0x5555, 0x00);
        EXPECT_EQ(b.array, before);
        EXPECT_EQ(b.r(0x100), before[0x100]);
    }
}

// Each case differs from a valid sequence in one cycle. The two wrong-address cases end in 0x90,
// so a decoder that is too lax would show the ID at address 0 instead of the data.
TEST(Commands, BrokenOrUnknownSequenceReturnsToReadMode) {
    const struct {
        const char* label;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> cycles;
    } cases[] = {
        {"unknown command", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x77}}},
        {"second cycle at the wrong address", {{0x5555, 0xAA}, {0x2AAB, 0x55}, {0x5555, 0x90}}},
        {"third cycle at the wrong address", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5556, 0x90}}},
        {"unknown sixth cycle",
         {{0x5555, 0xAA},
          {0x2AAA, 0x55},
          {0x5555, 0x80},
          {0x5555, 0xAA},
          {0x2AAA, 0x55},
          {0x5555, 0x33}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bench b("SST 39SF010A");
        const std::vector<std::uint8_t> before = b.array;
        for (const auto& [address, value] : c.cycles)
            b.w(address, value);
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Read);
        EXPECT_EQ(b.word(0), b.array_word(0));
        EXPECT_EQ(b.array, before);
    }
}

TEST(Commands, StrayWriteInIdModeLeavesIt) {
    Bench b("AMD29F010");
    b.command(0x90, true);
    b.w(0x100, 0x12);
    EXPECT_EQ(b.word(0), b.array_word(0));
}

TEST(Commands, AmdPartsIgnoreAddressBitsAboveA10) {
    Bench b("AMD29F040");
    b.w(0x7D55, 0xAA);  // 0x7D55 & 0x7FF == 0x555
    // 0x12AA & 0x7FF is 0x2AA, so this is the second unlock cycle.
    b.w(0x12AA, 0x55);
    b.w(0x0555, 0x90);
    EXPECT_EQ(b.word(0), 0xA401);
}

// --- byte program ----------------------------------------------------------

TEST(ByteProgram, OnlyClearsBits) {
    Bench b("SST 39SF010A");
    b.array[0x200] = 0xF0;
    b.command(0xA0);
    b.w(0x200, 0x3C);
    // The cell ends as the AND of old and new: 0xF0 & 0x3C is 0x30. Polling therefore waits for
    // 0x30, not for the byte that was written.
    b.reads_until(0x200, 0x30);
    EXPECT_EQ(b.array[0x200], 0x30);
}

TEST(ByteProgram, PollingBitsWhileBusyThenData) {
    ChipSettings s;
    s.program_busy_reads = 3;
    // One value has bit 7 set and the other has it clear, so DQ7 is seen at both levels and a
    // constant status bit cannot pass.
    for (const std::uint8_t data : {std::uint8_t{0x80}, std::uint8_t{0x01}}) {
        SCOPED_TRACE(data);
        Bench b("SST 39SF010A", s);
        b.array[0x10] = 0xFF;
        b.command(0xA0);
        b.w(0x10, data);
        std::uint8_t previous = 0;
        for (int i = 0; i < 3; ++i) {
            const std::uint8_t status = b.r(0x10);
            EXPECT_EQ(status & 0x80, ~data & 0x80) << "DQ7 is the complement of the data";
            if (i > 0) {
                EXPECT_NE(status & 0x40, previous & 0x40) << "DQ6 toggles";
            }
            previous = status;
        }
        EXPECT_EQ(b.r(0x10), data);
        EXPECT_EQ(b.r(0x10), data) << "and stays data";
    }
}

// With counted busy time a host that only waits, without reading status, must still get on: the
// next write completes the running program. On the clock the chip ignores such a write instead, as
// the RealTiming tests show.
TEST(ByteProgram, NextCommandCompletesCountedBusyTime) {
    Bench b("SST 39SF010A");
    b.array[0x20] = 0xFF;
    b.array[0x21] = 0xFF;
    b.command(0xA0);
    b.w(0x20, 0x11);
    b.command(0xA0);  // no status read in between
    b.w(0x21, 0x22);
    b.reads_until(0x21, 0x22);
    EXPECT_EQ(b.array[0x20], 0x11);
    EXPECT_EQ(b.array[0x21], 0x22);
}

// An erase polls like a program of 0xFF: DQ7 is the complement of 1, so it stays 0 until the erase
// ends. Both reads fall within the default three busy reads.
TEST(ByteProgram, EraseStatusHasDq7Low) {
    Bench b("AMD29F010");
    b.six_cycle(0x10, true);
    const std::uint8_t first = b.r(0);
    const std::uint8_t second = b.r(0);
    EXPECT_EQ(first & 0x80, 0);
    EXPECT_EQ(second & 0x80, 0);
    EXPECT_NE(first & 0x40, second & 0x40);
}

TEST(ByteProgram, ProtectedSectorKeepsItsContent) {
    ChipSettings s;
    s.faults.protected_sectors = {0x10000};  // the first sector of the top-boot map is 64 KiB
    Bench b("AMIC A29001/A290011", s);
    // The pattern gives 0x6A here, which differs from both an erased cell and the 0x00 programmed
    // below.
    const std::uint8_t kept = b.array[0x10010];
    b.six_cycle(0x10, true);
    b.reads_until(0, 0xFF);
    EXPECT_EQ(b.array[0x0010], 0xFF);
    EXPECT_EQ(b.array[0x10010], kept);
    b.command(0xA0, true);
    // The status has DQ7 high, the complement of 0x00, while the kept 0x6A has it low, so the
    // polling ends only on real data.
    b.w(0x10010, 0x00);
    b.reads_until(0x10010, kept);
    EXPECT_EQ(b.array[0x10010], kept);
}

// --- sector protection -----------------------------------------------------

// A protected sector of the bottom-boot part's small sectors, and one above
// the first 64 KiB: the sector boundaries come from each chip's map.
struct ProtectedSector {
    const char* chip;
    std::uint32_t start;
    std::uint32_t size;
};

// GoogleTest finds this by argument lookup. Without it the parameter would be printed as raw
// bytes, among them a pointer that can change from run to run.
void PrintTo(const ProtectedSector& c, std::ostream* os) {
    *os << c.chip << " sector at 0x" << std::hex << c.start;
}

class SectorProtection : public testing::TestWithParam<ProtectedSector> {
protected:
    Bench bench() const {
        ChipSettings s;
        // Names an address in the middle of the sector, 0x2800 for the sector at 0x2000, so the
        // model has to find the sector that contains it and not just match a start address.
        s.faults.protected_sectors = {GetParam().start + GetParam().size / 2};
        return Bench(GetParam().chip, s);
    }
};

// Each read changes one thing about the address: the sector, A6 or the low bits. For the sector at
// 0x2000, end - 0x7E is 0x2F82, whose low seven bits are still 0x02, and start - 0x7E is 0x1F82,
// the same offset in the sector below.
TEST_P(SectorProtection, WordReadsOneAtOffsetTwoOfAnyAddressInTheSectorOnly) {
    const auto [name, start, size] = GetParam();
    const std::uint32_t end = start + size;
    Bench b = bench();
    b.command(0x90, true);
    const struct {
        std::uint32_t address;
        std::uint8_t expected;
    } reads[] = {
        {start + 0x02, 0x01},
        {end - 0x7E, 0x01},    // A7 and above are the sector address
        {start + 0x42, 0x00},  // A6 set: not the protection word
        {start + 0x03, 0x00},
        {start, static_cast<std::uint8_t>(b.model.id)},
        {start + 0x01, static_cast<std::uint8_t>(b.model.id >> 8)},
        {start - 0x7E, 0x00},  // the sector below
        {end + 0x02, 0x00},    // the sector above
        {0x0002, 0x00},
    };
    for (const auto& r : reads)
        EXPECT_EQ(b.r(r.address), r.expected) << std::hex << "at 0x" << r.address;
}

TEST_P(SectorProtection, EraseKeepsTheSectorAndProgrammingItChangesNothing) {
    const auto [name, start, size] = GetParam();
    const std::uint32_t end = start + size;
    Bench b = bench();
    const std::vector<std::uint8_t> before = b.array;
    b.six_cycle(0x10, true);
    // The erase runs its usual time although one sector is left out.
    EXPECT_EQ(b.reads_until(0, 0xFF), 3);
    // The bytes just outside both ends of the sector must be erased, which pins its limits from
    // outside; the loop below pins them from inside.
    EXPECT_EQ(b.array[start - 1], 0xFF);
    EXPECT_EQ(b.array[end], 0xFF);
    for (std::uint32_t a = start; a < end; ++a)
        ASSERT_EQ(b.array[a], before[a]) << std::hex << "at 0x" << a;

    const std::uint32_t inside = end - 1;
    const std::uint8_t kept = b.array[inside];
    b.command(0xA0, true);
    // The complement would clear every bit if it were taken: the byte holds 0xA7, 0x58 is written,
    // and 0xA7 & 0x58 is 0x00. An unchanged 0xA7 therefore proves that nothing was programmed.
    b.w(inside, static_cast<std::uint8_t>(~kept));
    EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Busy) << "a program there still goes busy";
    EXPECT_EQ(b.reads_until(inside, kept), 1);
    EXPECT_EQ(b.array[inside], kept);
    b.command(0xA0, true);
    b.w(end, 0x00);
    EXPECT_EQ(b.reads_until(end, 0x00), 1) << "the sector above is programmed";
}

INSTANTIATE_TEST_SUITE_P(Chips, SectorProtection,
                         testing::Values(ProtectedSector{"AM29LV001BB", 0x2000, 0x1000},
                                         ProtectedSector{"AMD29F040", 0x10000, 0x10000}),
                         [](const testing::TestParamInfo<ProtectedSector>& info) {
                             // Only the chip's name goes into the case name, and GoogleTest needs
                             // case names to be unique, so a second sector of the same chip would
                             // need a longer name.
                             return kvxtest::test_name(info.param.chip);
                         });

// --- busy at start ---------------------------------------------------------

// The writes of a run meeting a chip that is still erasing: a byte program,
// an ID entry and a reset; a chip erasing at start must ignore them all.
void program_and_id_entry(Bench& b, std::uint32_t address) {
    const bool amd = b.amd();
    b.command(0xA0, amd);
    b.w(address, 0x00);
    b.command(0x90, amd);
    b.w(0, 0xF0);
}

// Unlike a program under counted timing, this erase is not completed by a write: only the five
// status reads end it, and the sixth read returns data.
TEST(BusyAtStart, CountedEraseEndsAfterItsStatusReadsWhateverIsWritten) {
    for (const char* name : {"SST 39SF010A", "ATMEL AT29C010A", "AM29LV001BB"}) {
        SCOPED_TRACE(name);
        ChipSettings s;
        s.busy_at_start = kvxsim::BusyAtStart::Erase;
        s.erase_busy_reads = 5;
        // Set for all three parts, but only the AMD-command one has sectors to protect; the others
        // must erase this range too.
        s.faults.protected_sectors = {0x2000};
        Bench b(name, s);
        const std::vector<std::uint8_t> before = b.array;
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Busy);
        // Starting from 0 requires DQ6 to be high in the first status, so the five reads give
        // 0x40, 0x00, 0x40, 0x00, 0x40.
        std::uint8_t previous = 0;
        for (int read = 0; read < 5; ++read) {
            program_and_id_entry(b, 0x100);
            const std::uint8_t status = b.r(0x100);
            EXPECT_EQ(status & 0xBF, 0) << "DQ7 0, DQ6 toggling, nothing else";
            EXPECT_NE(status, previous) << "read " << read;
            previous = status;
        }
        EXPECT_EQ(b.array, before) << "nothing written while erasing";
        EXPECT_EQ(b.r(0x100), 0xFF);
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Read) << "the ID entry was ignored";
        const bool amd = b.amd();
        for (std::uint32_t a = 0; a < b.model.size; a += 0x800) {
            const bool kept = amd && a >= 0x2000 && a < 0x3000;
            ASSERT_EQ(b.array[a], kept ? before[a] : 0xFF) << std::hex << "at 0x" << a;
        }
    }
}

TEST(BusyAtStart, TimedEraseEndsItsEraseTimeAfterTheChipStarts) {
    const struct {
        Timing timing;
        std::optional<std::uint32_t> erase_us;
    } cases[] = {{Timing::Datasheet, 2000}, {Timing::Real, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.erase_us ? "the scenario's erase time" : "the datasheet's erase time");
        ChipSettings s;
        s.timing = c.timing;
        s.chip_erase_us = c.erase_us;
        s.busy_at_start = kvxsim::BusyAtStart::Erase;
        // Set before the Bench is built, because the erase time runs from the chip's construction.
        fake_now = 7'000'000;
        Bench b("AMD29F010", s);
        // In the first case this is 7,000,000 + 2000 * 1000 = 9,000,000 ns. The ull factor makes
        // the product 64 bits wide. The chip is busy at end - 1 and done at end itself.
        const std::uint64_t end = fake_now + c.erase_us.value_or(b.model.chip_erase_us) * 1000ull;
        const std::vector<std::uint8_t> before = b.array;
        fake_now = end - 1;
        program_and_id_entry(b, 0x100);
        EXPECT_EQ(b.r(0x100) & 0x80, 0) << "still erasing";
        EXPECT_EQ(b.array, before);
        fake_now = end;
        EXPECT_EQ(b.r(0x100), 0xFF);
        EXPECT_EQ(b.array[0x1FFFF], 0xFF);
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Read);
    }
}

// On the clock, a start-up erase is deaf to a program and an ID entry up to
// its last microsecond, whatever the family, and then erases the array as
// a chip erase does: the protected 4 KiB sector at 0x2000 of the
// bottom-boot part kept, the same address protecting nothing elsewhere.
TEST(BusyAtStart, TimedEraseKeepsOnlyAnAmdChipsProtectedSector) {
    for (const char* name : {"AM29LV001BB", "SST 39SF010A", "ATMEL AT29C010A"}) {
        SCOPED_TRACE(name);
        ChipSettings s;
        s.timing = Timing::Datasheet;
        s.busy_at_start = kvxsim::BusyAtStart::Erase;
        if (kvxsim::find_chip(name)->family == ProgramFamily::AmdByte)
            s.faults.protected_sectors = {0x2000};
        fake_now = 1'000'000'000;
        Bench b(name, s);
        const std::uint64_t end = fake_now + b.model.chip_erase_us * 1000ull;
        const std::vector<std::uint8_t> before = b.array;
        fake_now = end - 1'000;
        // The program's target lies outside the protected range, so the erase must leave it 0xFF.
        program_and_id_entry(b, 0x4000);
        // Sent again on its own, because the F0 that closes the helper would hide an ID entry that
        // was accepted. If this one were taken, the chip would be in ID mode after the erase.
        b.command(0x90, b.amd());
        EXPECT_EQ(b.r(0x4000) & 0x80, 0) << "still erasing";
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Busy);
        EXPECT_EQ(b.array, before);
        fake_now = end;
        EXPECT_EQ(b.r(0x4000), 0xFF);
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Read)
            << "the ID entry sent while busy was ignored";
        for (std::uint32_t a = 0; a < b.model.size; a += 0x100) {
            const bool kept = b.amd() && a >= 0x2000 && a < 0x3000;
            ASSERT_EQ(b.array[a], kept ? before[a] : 0xFF) << std::hex << "at 0x" << a;
        }
    }
}

TEST(BusyAtStart, ForeverNeverEndsUnderAnyTiming) {
    for (const Timing timing : {Timing::Counted, Timing::Datasheet}) {
        SCOPED_TRACE(timing == Timing::Counted ? "counted" : "datasheet");
        ChipSettings s;
        s.timing = timing;
        s.busy_at_start = kvxsim::BusyAtStart::Forever;
        fake_now = 0;
        Bench b("ATMEL AT49F010", s);
        const std::vector<std::uint8_t> before = b.array;
        for (int round = 0; round < 100; ++round) {
            program_and_id_entry(b, 0x100);
            // A second passes in each round, 100 seconds in all, and each round also makes a
            // status read, so neither the clock nor a read count may end the busy state.
            fake_now += 1'000'000'000;
            EXPECT_EQ(b.r(0x100) & 0x80, 0);
        }
        // finish() completes a pending page load, but it must not complete this erase.
        b.chip->finish();
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Busy);
        EXPECT_EQ(b.array, before);
    }
}

// --- page write ------------------------------------------------------------

TEST(PageWrite, ReplacesTheWholePageAtTheNextRead) {
    // The tested page is 128 bytes, 0x1080 to 0x10FF. The writes cover its first and last byte, so
    // the neighbours at 0x107F and 0x1100 show whether the limits hold.
    Bench b("ATMEL AT29C010A");
    const std::vector<std::uint8_t> before = b.array;
    b.command(0xA0);
    // The old byte is 0xDA, so a program that only cleared bits would leave 0xDA here instead of
    // 0xFF.
    b.w(0x1080, 0xFF);  // a 1 over an old 0: no erase needed
    b.w(0x1081, 0x00);
    b.w(0x10FF, 0x7E);
    // Compares the array directly, since a bus read would end the load.
    EXPECT_EQ(b.array, before) << "nothing is written while the page loads";
    EXPECT_EQ(b.reads_until(0x10FF, 0x7E), 1);
    EXPECT_EQ(b.array[0x1080], 0xFF);
    EXPECT_EQ(b.array[0x1081], 0x00);
    EXPECT_EQ(b.array[0x1082], 0xFF) << "bytes not loaded come out erased";
    EXPECT_EQ(b.array[0x10FF], 0x7E);
    EXPECT_EQ(b.array[0x107F], before[0x107F]) << "the page before is untouched";
    EXPECT_EQ(b.array[0x1100], before[0x1100]) << "the page after is untouched";
}

TEST(PageWrite, PollingReportsTheLastByteLoaded) {
    ChipSettings s;
    s.program_busy_reads = 2;
    Bench b("WINBOND W29C040", s);
    b.command(0xA0);
    // This byte and the last one differ in bit 7, so the status shows which of them drives DQ7:
    // 0x80 would give a low DQ7, 0x00 gives a high one.
    b.w(0x300, 0x80);
    b.w(0x301, 0x00);
    // Masked to DQ7 because DQ6 toggles. A status read can equal the 0x80 stored at this address,
    // so polling here for the data could stop too early; the last loaded address has to be polled.
    EXPECT_EQ(b.r(0x300) & 0x80, 0x80) << "complement of 0x00, the last byte";
    EXPECT_EQ(b.r(0x300) & 0x80, 0x80);
    EXPECT_EQ(b.r(0x300), 0x80);
}

// The 0xAA at 5555 does two jobs: it closes the page load and counts as the first unlock cycle. If
// it were swallowed, the ID entry would fail; if it were loaded as data, the page would be wrong.
TEST(PageWrite, WriteOutsideThePageEndsTheLoadAndIsACommandCycle) {
    Bench b("SST 29EE010");
    b.command(0xA0);
    b.w(0x0000, 0x12);
    b.command(0x90);  // 5555 lies outside page 0
    EXPECT_EQ(b.word(0), 0x07BF);
    b.command(0xF0);
    EXPECT_EQ(b.array[0], 0x12);
    EXPECT_EQ(b.array[1], 0xFF);
}

TEST(PageWrite, PageSizeFollowsTheChip) {
    for (const char* name : {"WINBOND W29C020C", "ATMEL AT29C040A", "ATMEL AT29C040"}) {
        SCOPED_TRACE(name);
        Bench b(name);
        // Loads the second page in full, from page to 2 * page - 1, so a page size that is too
        // small in the model would end the load early and lose bytes.
        const std::uint32_t page = b.model.page_size;
        b.command(0xA0);
        for (std::uint32_t i = 0; i < page; ++i)
            b.w(page + i, static_cast<std::uint8_t>(i));
        // Ends the load and takes the one default status read. With a page of 256 bytes or a
        // multiple, the last byte loaded is 0xFF, DQ7 is low, and a status could pass for the 0x00
        // polled for next.
        b.r(0);
        b.reads_until(page, 0x00);
        for (std::uint32_t i = 0; i < page; ++i)
            ASSERT_EQ(b.array[page + i], static_cast<std::uint8_t>(i)) << i;
    }
}

// --- faults ----------------------------------------------------------------

TEST(ChipFaults, StuckByteNeverCompletesItsProgramming) {
    ChipSettings s;
    // Takes addresses of single bytes; a program that includes one of them stays busy for good,
    // for byte and page parts alike.
    s.faults.stuck = {0x40};
    for (const char* name : {"SST 39SF010A", "ATMEL AT29C010A"}) {
        SCOPED_TRACE(name);
        Bench b(name, s);
        b.command(0xA0);
        b.w(0x40, 0x00);
        // DQ7 stays high as the complement of 0x00, so no status can match and the whole limit of
        // 1000 is used up.
        EXPECT_EQ(b.reads_until(0x40, 0x00, 1000), 1000);
        b.command(0xF0);  // a busy chip ignores the bus
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Busy);
    }
}

TEST(ChipFaults, CorruptByteStoresBitZeroFlipped) {
    ChipSettings s;
    s.faults.corrupt = {0x81};
    Bench b("ATMEL AT29C010A", s);
    b.command(0xA0);
    b.w(0x80, 0x10);
    b.w(0x81, 0x20);
    b.r(0x80);
    // Polls the neighbour, because the corrupt byte stores 0x20 ^ 0x01 = 0x21 and would never read
    // back as 0x20.
    b.reads_until(0x80, 0x10);
    EXPECT_EQ(b.array[0x80], 0x10);
    EXPECT_EQ(b.array[0x81], 0x21);
}

TEST(ChipFaults, HangingEraseStaysBusy) {
    ChipSettings s;
    s.faults.erase_hangs = true;
    Bench b("SST 39SF040", s);
    b.six_cycle(0x10);
    EXPECT_EQ(b.reads_until(0, 0xFF, 500), 500);
    // Offset 5 still holds its pattern byte 0x55: an erase that never ends changes nothing.
    EXPECT_NE(b.array[5], 0xFF);
}

// --- busy time -------------------------------------------------------------

TEST(RealTiming, BusyUntilTheDatasheetTimeAndDeafMeanwhile) {
    ChipSettings s;
    s.timing = Timing::Real;
    fake_now = 1'000'000;
    Bench b("SST 39SF010A", s);
    // Both cells start erased, so a program that was wrongly accepted at 0x31 would show as 0x00.
    b.array[0x30] = 0xFF;
    b.array[0x31] = 0xFF;
    b.command(0xA0);
    b.w(0x30, 0x00);
    // The clock has not moved since the data cycle, so this read must give a status, whose DQ7 is
    // high.
    EXPECT_NE(b.r(0x30), 0x00);
    b.command(0xA0);  // ignored: the chip is still programming
    b.w(0x31, 0x00);
    fake_now += b.model.program_us * 1000u;
    EXPECT_EQ(b.r(0x30), 0x00);
    EXPECT_EQ(b.array[0x31], 0xFF);
}

TEST(RealTiming, PageLoadEndsAfterTheByteLoadTimeout) {
    ChipSettings s;
    s.timing = Timing::Real;
    fake_now = 5'000'000;
    Bench b("ATMEL AT29C010A", s);
    b.command(0xA0);
    b.w(0x000, 0x01);
    // One microsecond past the load window that the last byte opened.
    fake_now += (b.model.byte_load_us + 1) * 1000u;
    b.w(0x001, 0x02);  // too late: the write cycle has begun, the chip is deaf
    // Counted from the late write, which is already a microsecond into the write cycle, so the
    // page is certainly finished.
    fake_now += b.model.page_write_us * 1000u;
    EXPECT_EQ(b.r(0x000), 0x01);
    EXPECT_EQ(b.array[0x001], 0xFF);
}

// A page's write cycle starts when its load window closes, not at the bus
// cycle that finds it closed: a byte just inside the window still loads,
// and the page is written exactly the page-write time after the window's
// end, however late the next cycle comes.
TEST(RealTiming, PageWriteStartsWhenTheLoadWindowCloses) {
    const struct {
        const char* label;
        // Has to stay below the part's page-write time, or the read after it would find the page
        // already written.
        std::uint64_t late_us;  // after the window's end, before the next cycle
    } cases[] = {{"next cycle at the window's end", 0}, {"next cycle well after it", 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChipSettings s;
        s.timing = Timing::Datasheet;
        fake_now = 2'000'000;
        Bench b("WINBOND W29C040", s);
        const std::uint64_t load_ns = b.model.byte_load_us * 1000ull;
        b.command(0xA0);
        b.w(0x200, 0x11);
        // One nanosecond before the window closes, the last moment at which a byte still loads.
        fake_now += load_ns - 1;
        b.w(0x201, 0x22);  // inside the window: loaded, and the window starts again
        const std::uint64_t window_end = fake_now + load_ns;
        fake_now = window_end + c.late_us * 1000;
        EXPECT_EQ(b.r(0x201) & 0x80, 0x80) << "writing: DQ7 the complement of 0x22";
        // Counted from the window's end and not from the current time. If the model started the
        // write at the late read, the page would be finished late_us too late and the read at this
        // time would still show a status.
        const std::uint64_t written = window_end + b.model.page_write_us * 1000ull;
        fake_now = written - 1;
        EXPECT_EQ(b.r(0x201) & 0x80, 0x80) << "still writing";
        EXPECT_EQ(b.chip->mode(), FlashChip::Mode::Busy);
        fake_now = written;
        EXPECT_EQ(b.r(0x201), 0x22);
        EXPECT_EQ(b.array[0x200], 0x11);
        EXPECT_EQ(b.array[0x202], 0xFF) << "bytes not loaded come out erased";
    }
}

TEST(RealTiming, EraseTakesItsDatasheetTime) {
    ChipSettings s;
    s.timing = Timing::Real;
    fake_now = 0;
    Bench b("AMD29F010", s);
    b.six_cycle(0x10, true);
    // One nanosecond short of the erase time, so the next step of 1 lands exactly on its end.
    fake_now += b.model.chip_erase_us * 1000u - 1;
    EXPECT_EQ(b.r(0) & 0x80, 0);
    fake_now += 1;
    EXPECT_EQ(b.r(0), 0xFF);
}

// No read and no passing time ends the load here, so finish() alone must write the page; without
// it a run that stops right after its last byte would lose that page.
TEST(Finish, CommitsAPendingPageLoad) {
    Bench b("SST 29EE020");
    b.command(0xA0);
    b.w(0x10, 0x00);
    b.chip->finish();
    EXPECT_EQ(b.array[0x10], 0x00);
}

}  // namespace
