// The three ID protocols against simulated chips: the exact command cycles,
// the word they return, and that the chip is back in array-read mode after.
#include "flash/chip_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/rom_access.h"
#include "support/engine_fixture.h"
#include "support/test_name.h"

namespace {

using kvxtest::IdProtocol;
using kvxtest::RomScript;

using ReadId = std::uint16_t (*)(std::int32_t);

struct IdCase {
    const char* name;
    ReadId routine;
    const char* chip;
    IdProtocol protocol;
    bool answers;      // the chip knows this protocol and gives its ID
    std::uint16_t id;  // the ID word when it does
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

const IdCase CASES[] = {
    {"StandardOnJedecChip", read_id_standard, "SST 39SF010A", IdProtocol::Standard, true, 0xB5BF},
    {"StandardOnPageChip", read_id_standard, "ATMEL AT29C010A", IdProtocol::Standard, true, 0xD51F},
    {"SixCycleOnWinbondPageChip", read_id_winbond, "WINBOND W29C020C", IdProtocol::Winbond, true,
     0x45DA},
    {"AutoselectOnAmdChip", read_id_amd, "AMD29F010", IdProtocol::Amd, true, 0x2001},
    // Foreign protocols: the chip stays in array mode and the word read is
    // the image's first two bytes.
    {"StandardOnSixCycleChip", read_id_standard, "WINBOND W29C020C", IdProtocol::Standard, false,
     0},
    {"SixCycleOnJedecChip", read_id_winbond, "SST 39SF010A", IdProtocol::Winbond, false, 0},
    {"AutoselectOnJedecChip", read_id_amd, "SST 39SF010A", IdProtocol::Amd, false, 0},
};

class ChipId : public kvxtest::EngineTest, public testing::WithParamInterface<IdCase> {};

TEST_P(ChipId, SendsItsProtocolAndLeavesIdModeAgain) {
    const IdCase& c = GetParam();
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario(c.chip));
    const std::vector<std::uint8_t> array = {0x55, 0xAA, 0x40, 0xE9};
    sim.set_rom(array);

    const std::uint16_t id = c.routine(0);

    const std::uint16_t array_word = static_cast<std::uint16_t>(array[0] | array[1] << 8);
    EXPECT_EQ(id, c.answers ? c.id : array_word);
    // A read after the routine sees the array, not an ID byte.
    EXPECT_EQ(rom_read_byte(0, 2), array[2]);

    RomScript script;
    script.id_probe(c.protocol).read(2);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    EXPECT_TRUE(reports_.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChipId, testing::ValuesIn(CASES),
                         kvxtest::case_name<&IdCase::name>);

class ChipIdReadFailure : public kvxtest::EngineTest {};

// A failed ID read prints its message, reads as 0x0000 and the exit cycles
// still follow.
TEST_F(ChipIdReadFailure, FailedIdReadGivesZero) {
    for (const IdCase& c : CASES) {
        if (!c.answers) {
            continue;
        }
        SCOPED_TRACE(c.name);
        nlohmann::json scenario = kvxtest::chip_scenario(c.chip);
        scenario["faults"] = {{{"type", "fail_read"}, {"address", 0}}};
        start(scenario);
        reports_.clear();

        EXPECT_EQ(c.routine(0), 0);

        RomScript script;
        script.id_probe(c.protocol);
        EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
        const std::vector<std::pair<ReportKind, std::string>> texts = {
            {ReportKind::REPORT_TEXT, "Read EPROM 2 byte(s) at 0x0 ERROR! \n"}};
        EXPECT_EQ(reports_.texts(), texts);
    }
}

}  // namespace
