// The kernel module's flash chips (sim/kernel/, plain C) against the
// simulator's: the same catalogue, and under the same bus cycles at the same
// times the same answers, modes and arrays, with sectors protected and a
// chip found erasing at start as well. The simulator's model has its own
// datasheet tests; these make sure the module's cannot drift from it.
#include "kvx_chip.h"

#include "chip_model_print.h"
#include "sim/model/chip_models.h"
#include "sim/model/flash_chip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kvxsim::ChipModel;
using Mode = kvxsim::FlashChip::Mode;

// The two models' modes are compared as numbers: their orders must agree.
static_assert(KVX_MODE_READ == static_cast<int>(Mode::Read));
static_assert(KVX_MODE_ID == static_cast<int>(Mode::Id));
static_assert(KVX_MODE_PROGRAM_DATA == static_cast<int>(Mode::ProgramData));
static_assert(KVX_MODE_PAGE_LOAD == static_cast<int>(Mode::PageLoad));
static_assert(KVX_MODE_BUSY == static_cast<int>(Mode::Busy));

int protocol_code(kvxsim::IdProtocol protocol) {
    switch (protocol) {
    case kvxsim::IdProtocol::Standard:
        return KVX_ID_STANDARD;
    case kvxsim::IdProtocol::Winbond:
        return KVX_ID_WINBOND;
    case kvxsim::IdProtocol::Amd:
        return KVX_ID_AMD;
    }
    return -1;
}

int family_code(kvxsim::ProgramFamily family) {
    switch (family) {
    case kvxsim::ProgramFamily::Page:
        return KVX_PROGRAM_PAGE;
    case kvxsim::ProgramFamily::JedecByte:
        return KVX_PROGRAM_JEDEC_BYTE;
    case kvxsim::ProgramFamily::AmdByte:
        return KVX_PROGRAM_AMD_BYTE;
    }
    return -1;
}

TEST(KernelChipCatalogue, EveryRowAsTheSimulatorsWithTheSameTimes) {
    const auto catalogue = kvxsim::chip_catalogue();
    ASSERT_EQ(kvx_chip_catalogue_size, catalogue.size());
    for (std::size_t row = 0; row < catalogue.size(); ++row) {
        const ChipModel& cpp = catalogue[row];
        const kvx_chip_model& c = kvx_chip_catalogue[row];
        SCOPED_TRACE("row " + std::to_string(row) + " " + std::string(cpp.name));
        EXPECT_EQ(c.id, cpp.id);
        EXPECT_EQ(std::string(c.name), cpp.name);
        EXPECT_EQ(c.protocol, protocol_code(cpp.protocol));
        EXPECT_EQ(c.family, family_code(cpp.family));
        EXPECT_EQ(c.size, cpp.size);
        EXPECT_EQ(c.page_size, cpp.page_size);
        EXPECT_EQ(c.program_us, cpp.program_us);
        EXPECT_EQ(c.page_write_us, cpp.page_write_us);
        EXPECT_EQ(c.byte_load_us, cpp.byte_load_us);
        EXPECT_EQ(c.chip_erase_us, cpp.chip_erase_us);
        ASSERT_EQ(c.sector_count, cpp.sectors.size());
        for (std::size_t i = 0; i < cpp.sectors.size(); ++i)
            EXPECT_EQ(c.sector_kib[i] * 1024u, cpp.sectors[i]) << "sector " << i;
        EXPECT_EQ(kvx_find_chip(c.name), &c);
    }
    EXPECT_EQ(kvx_find_chip("SST 39SF01"), nullptr);
    EXPECT_EQ(kvx_find_chip(""), nullptr);
}

// How both chips start besides their array: the sectors holding these
// addresses protected (any address, past the array too), and a chip erase
// under way, for the chip's datasheet time or for ever.
struct TwinStart {
    std::vector<std::uint32_t> protected_addresses;
    kvxsim::BusyAtStart busy_at_start = kvxsim::BusyAtStart::No;
};

// Both models of one chip over arrays of the same content, on one clock.
class TwinChips {
public:
    explicit TwinChips(const ChipModel& model, const TwinStart& start = {})
        : model_(model),
          cpp_array_(model.size),
          c_array_(model.size),
          cpp_(model, cpp_array_, settings(start), [this] { return now_; }) {
        std::mt19937 fill(model.id);
        for (std::uint32_t i = 0; i < model.size; ++i)
            cpp_array_[i] = static_cast<std::uint8_t>(fill());
        c_array_ = cpp_array_;
        kvx_chip_init(&c_, kvx_find_chip(std::string(model.name).c_str()), c_array_.data());
        for (const std::uint32_t address : start.protected_addresses)
            kvx_chip_protect(&c_, address);
        if (start.busy_at_start != kvxsim::BusyAtStart::No) {
            kvx_chip_start_erase(&c_, now_, model.chip_erase_us,
                                 start.busy_at_start == kvxsim::BusyAtStart::Forever);
        }
    }

    void write(std::uint32_t address, std::uint8_t value) {
        cpp_.write(address, value);
        kvx_chip_write(&c_, address, value, now_);
        log_ += cycle_text('W', address, value);
    }

    // The two answers must agree; false (with the cycles so far) otherwise.
    ::testing::AssertionResult read(std::uint32_t address) {
        const std::uint8_t expected = cpp_.read(address);
        const std::uint8_t got = kvx_chip_read(&c_, address, now_);
        log_ += cycle_text('R', address, expected);
        if (got == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "read " << int{got} << " where the simulator reads "
                                             << int{expected} << " after " << recent_cycles();
    }

    ::testing::AssertionResult same_state() {
        if (static_cast<int>(cpp_.mode()) != static_cast<int>(c_.mode)) {
            return ::testing::AssertionFailure()
                   << "mode " << c_.mode << " where the simulator is in "
                   << static_cast<int>(cpp_.mode()) << " after " << recent_cycles();
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult same_arrays() {
        cpp_.read(0);  // both settle their timers, as a bus cycle does
        kvx_chip_read(&c_, 0, now_);
        for (std::uint32_t i = 0; i < model_.size; ++i) {
            if (cpp_array_[i] != c_array_[i]) {
                return ::testing::AssertionFailure()
                       << "arrays differ at 0x" << std::hex << i << " after " << recent_cycles();
            }
        }
        return ::testing::AssertionSuccess();
    }

    void pass_us(std::uint64_t us) { now_ += us * 1000; }
    Mode mode() const { return cpp_.mode(); }
    // What the module's chip holds, its timers not settled.
    const std::vector<std::uint8_t>& c_array() const { return c_array_; }

private:
    static kvxsim::ChipSettings settings(const TwinStart& start) {
        kvxsim::ChipSettings s;
        s.timing = kvxsim::Timing::Datasheet;
        s.faults.protected_sectors = start.protected_addresses;
        s.busy_at_start = start.busy_at_start;
        return s;
    }

    std::string cycle_text(char kind, std::uint32_t address, std::uint8_t value) const {
        char text[48];
        std::snprintf(text, sizeof text, "%c %05X %02X @%llu\n", kind, address, value,
                      static_cast<unsigned long long>(now_ / 1000));
        return text;
    }

    std::string recent_cycles() const {
        const std::size_t keep = 40 * 24;
        return "\n..." + (log_.size() > keep ? log_.substr(log_.size() - keep) : log_);
    }

    const ChipModel& model_;
    std::vector<std::uint8_t> cpp_array_;
    std::vector<std::uint8_t> c_array_;
    std::uint64_t now_ = 1'000'000'000;
    kvxsim::FlashChip cpp_;
    kvx_chip c_{};
    std::string log_;
};

// Random bus traffic shaped like the tool's and worse: command sequences at
// either dialect's addresses, page loads that stall past the load window,
// writes and reads while busy, ID reads, status polls, erases.
class Traffic {
public:
    Traffic(const ChipModel& model, TwinChips& chips)
        : model_(model), chips_(chips), random_(0x4B5653u ^ model.id) {}

    ::testing::AssertionResult step() {
        switch (pick(10)) {
        case 0:
        case 1:
            command(pick_command());
            return ::testing::AssertionSuccess();
        case 2:
            command(0x80);
            command(pick(2) == 0 ? 0x10 : pick_command());
            return ::testing::AssertionSuccess();
        case 3:
        case 4:
            return page_of_data();
        case 5:
            chips_.write(any_address(), byte());
            return ::testing::AssertionSuccess();
        case 6:
            chips_.pass_us(pick_long_time());
            return ::testing::AssertionSuccess();
        case 7:
            return protection_probe();
        default:
            return reads();
        }
    }

private:
    std::uint32_t pick(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }

    // Bus time between two cycles: mostly a request's, at times a stall.
    void tick() { chips_.pass_us(pick(8) == 0 ? pick(model_.byte_load_us + 60) : 5 + pick(30)); }

    std::uint32_t pick_long_time() {
        const std::uint32_t times[] = {model_.program_us, model_.page_write_us, model_.byte_load_us,
                                       model_.chip_erase_us};
        const std::uint32_t base = times[pick(4)];
        return base + pick(3) - 1 + (pick(2) == 0 ? 0 : pick(base / 4 + 1));
    }

    std::uint8_t pick_command() {
        const std::uint8_t commands[] = {0x90, 0xA0, 0xA0, 0xA0, 0xF0, 0x60, 0x10, 0x80};
        return pick(8) == 0 ? byte() : commands[pick(sizeof commands)];
    }

    // Command addresses of both dialects, with undecoded high bits at times.
    std::uint32_t command_address(bool first) {
        std::uint32_t address = pick(2) == 0 ? (first ? 0x5555 : 0x2AAA) : (first ? 0x555 : 0x2AA);
        if (pick(4) == 0)
            address |= pick(model_.size) & ~0x7FFFu;
        if (pick(50) == 0)
            address ^= 1u << pick(15);
        return address;
    }

    std::uint32_t any_address() { return pick(model_.size + 64); }

    void command(std::uint8_t value) {
        chips_.write(command_address(true), pick(40) == 0 ? byte() : 0xAA);
        tick();
        chips_.write(command_address(false), pick(40) == 0 ? byte() : 0x55);
        tick();
        chips_.write(command_address(true), value);
        tick();
    }

    ::testing::AssertionResult page_of_data() {
        const std::uint32_t page = model_.page_size != 0 ? model_.page_size : 1;
        const std::uint32_t base = pick(model_.size / page) * page;
        const std::uint32_t count = pick(4) == 0 ? 1 + pick(page) : page;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t address =
                pick(30) == 0 ? any_address() : base + (i + pick(2)) % page;
            chips_.write(address, byte());
            tick();
        }
        return chips_.same_state();
    }

    // Autoselect, then reads of the protection word at any address of any
    // sector, as a protection check does, with the other A6/A1/A0 values at
    // times (autoselect decodes those three bits).
    ::testing::AssertionResult protection_probe() {
        command(0x90);
        const std::uint32_t count = 1 + pick(8);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t selector = pick(4) == 0 ? pick(4) | (pick(2) << 6) : 2;
            if (auto result = chips_.read((pick(model_.size) & ~0x43u) | selector); !result)
                return result;
            tick();
        }
        return chips_.same_state();
    }

    ::testing::AssertionResult reads() {
        const std::uint32_t count = 1 + pick(12);
        const std::uint32_t at = pick(3) == 0 ? pick(8) | (pick(8) << 14) : any_address();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (auto result = chips_.read(pick(3) == 0 ? any_address() : at); !result)
                return result;
            tick();
        }
        return chips_.same_state();
    }

    const ChipModel& model_;
    TwinChips& chips_;
    std::mt19937 random_;
};

::testing::AssertionResult same_under_traffic(const ChipModel& model, TwinChips& chips, int steps) {
    Traffic traffic(model, chips);
    for (int step = 1; step <= steps; ++step) {
        if (auto result = traffic.step(); !result)
            return result << "\nat step " << step;
        if (step % 500 == 0) {
            if (auto result = chips.same_arrays(); !result)
                return result << "\nat step " << step;
        }
    }
    return chips.same_arrays();
}

class KernelChip : public ::testing::TestWithParam<ChipModel> {};

TEST_P(KernelChip, AnswersAsTheSimulatorUnderTheSameBusTraffic) {
    TwinChips chips(GetParam());
    ASSERT_TRUE(same_under_traffic(GetParam(), chips, 6000));
}

// Three addresses protect up to three sectors of an AMD-command chip (one
// may lie past the array, which protects nothing); the others ignore them.
// The chip starts erasing, for its datasheet time or for ever.
TEST_P(KernelChip, AnswersAsTheSimulatorWithProtectedSectorsAndAStartUpErase) {
    const ChipModel& model = GetParam();
    std::mt19937 random(0x50524Fu ^ model.id);
    TwinStart start;
    for (int i = 0; i < 3; ++i)
        start.protected_addresses.push_back(
            static_cast<std::uint32_t>(random() % (model.size * 9 / 8)));
    const struct {
        kvxsim::BusyAtStart busy;
        int steps;
    } cases[] = {{kvxsim::BusyAtStart::Erase, 6000}, {kvxsim::BusyAtStart::Forever, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busy == kvxsim::BusyAtStart::Forever ? "erasing for ever" : "erasing");
        start.busy_at_start = c.busy;
        TwinChips chips(model, start);
        ASSERT_TRUE(same_under_traffic(model, chips, c.steps));
        if (c.busy == kvxsim::BusyAtStart::Forever) {
            EXPECT_EQ(chips.mode(), Mode::Busy);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, KernelChip, kvxtest::every_chip_model(),
                         kvxtest::chip_case_name);

// The start-up erase at its edges, in both models: deaf to a program and an
// ID entry, busy one microsecond before its time, then done, the protected
// 4 KiB sector at 0x2000 of the bottom-boot part kept. A protected sector of
// a chip without sectors protects nothing.
TEST(KernelChipStartUp, EraseEndsAtItsTimeKeepingTheProtectedSector) {
    for (const char* name : {"AM29LV001BB", "SST 39SF010A", "ATMEL AT29C010A"}) {
        SCOPED_TRACE(name);
        const ChipModel& model = *kvxsim::find_chip(name);
        TwinChips chips(model, {{0x2000}, kvxsim::BusyAtStart::Erase});
        const std::vector<std::uint8_t> before = chips.c_array();
        const bool amd = model.protocol == kvxsim::IdProtocol::Amd;
        for (const std::uint8_t command : {std::uint8_t{0xA0}, std::uint8_t{0x90}}) {
            chips.write(amd ? 0x555 : 0x5555, 0xAA);
            chips.write(amd ? 0x2AA : 0x2AAA, 0x55);
            chips.write(amd ? 0x555 : 0x5555, command);
            chips.write(0x4000, 0x00);
        }
        chips.pass_us(model.chip_erase_us - 1);
        ASSERT_TRUE(chips.read(0x4000));
        ASSERT_TRUE(chips.same_state());
        EXPECT_EQ(chips.mode(), Mode::Busy);
        EXPECT_EQ(chips.c_array(), before);
        chips.pass_us(1);
        ASSERT_TRUE(chips.read(0x4000));
        ASSERT_TRUE(chips.same_state());
        EXPECT_EQ(chips.mode(), Mode::Read) << "the ID entry sent while busy was ignored";
        ASSERT_TRUE(chips.same_arrays());
        const std::vector<std::uint8_t>& after = chips.c_array();
        for (std::uint32_t a = 0; a < model.size; a += 0x100) {
            const bool kept = amd && a >= 0x2000 && a < 0x3000;
            ASSERT_EQ(after[a], kept ? before[a] : 0xFF) << std::hex << a;
        }
    }
}

}  // namespace
