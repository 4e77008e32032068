// The catalogue is the contract between a chip's ID and the procedure that
// programs it: a row out of order or bound to the wrong routine bricks that
// chip. The rows are held to the simulator's datasheet models, a table kept
// apart from the tool's, and identification is proven on those models.
#include "flash/chip_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/chip_id.h"
#include "flash/programming.h"
#include "sim/model/chip_models.h"
#include "support/engine_fixture.h"
#include "support/test_name.h"

namespace {

using ReadId = std::uint16_t (*)(std::int32_t);
using Program = bool (*)(std::int32_t, const FlashChipEntry&, std::span<const std::uint8_t>);

// What a row must say and call for a chip with the datasheet's ID protocol.
struct ExpectedId {
    kvxsim::IdProtocol datasheet;
    IdProtocol protocol;
    ReadId routine;
};

const ExpectedId ID_ROUTINES[] = {
    {kvxsim::IdProtocol::Standard, IdProtocol::ID_STANDARD, read_id_standard},
    {kvxsim::IdProtocol::Winbond, IdProtocol::ID_WINBOND, read_id_winbond},
    {kvxsim::IdProtocol::Amd, IdProtocol::ID_AMD, read_id_amd},
};

// The same for the datasheet's way of writing the array (and its page).
struct ExpectedMethod {
    kvxsim::ProgramFamily family;
    std::uint32_t page_size;  // page-write chips only
    ProgramMethod method;
    Program routine;
};

const ExpectedMethod PROGRAM_ROUTINES[] = {
    {kvxsim::ProgramFamily::Page, 128, ProgramMethod::PROGRAM_PAGED_128, program_paged_128},
    {kvxsim::ProgramFamily::Page, 256, ProgramMethod::PROGRAM_PAGED_256, program_paged_256},
    {kvxsim::ProgramFamily::Page, 512, ProgramMethod::PROGRAM_PAGED_512, program_paged_512},
    {kvxsim::ProgramFamily::JedecByte, 0, ProgramMethod::PROGRAM_BYTES_JEDEC, program_bytes_jedec},
    {kvxsim::ProgramFamily::AmdByte, 0, ProgramMethod::PROGRAM_BYTES_AMD, program_bytes_amd},
};

const ExpectedId* expected_id(const kvxsim::ChipModel& model) {
    for (const ExpectedId& e : ID_ROUTINES) {
        if (e.datasheet == model.protocol) {
            return &e;
        }
    }
    return nullptr;
}

const ExpectedMethod* expected_method(const kvxsim::ChipModel& model) {
    for (const ExpectedMethod& e : PROGRAM_ROUTINES) {
        if (e.family == model.family &&
            (e.family != kvxsim::ProgramFamily::Page || e.page_size == model.page_size)) {
            return &e;
        }
    }
    return nullptr;
}

TEST(ChipCatalogue, RowsInOrderWithTheirIdNameAndRoutines) {
    const auto models = kvxsim::chip_catalogue();
    ASSERT_EQ(flash_chip_catalogue.size(), models.size());
    for (std::size_t row = 0; row < flash_chip_catalogue.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const FlashChipEntry& entry = flash_chip_catalogue[row];
        const kvxsim::ChipModel& model = models[row];
        EXPECT_EQ(entry.id, model.id);
        EXPECT_EQ(entry.name, model.name);
        const ExpectedId* id = expected_id(model);
        const ExpectedMethod* method = expected_method(model);
        ASSERT_NE(id, nullptr);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(entry.read_id, id->routine);
        EXPECT_EQ(entry.protocol, id->protocol);
        EXPECT_EQ(entry.program, method->routine);
        EXPECT_EQ(entry.method, method->method);
        // What decides whether an image fits and which sectors' protection
        // is read before the erase.
        EXPECT_EQ(entry.size, model.size);
        std::vector<std::uint32_t> sectors;
        for (const std::uint16_t kib : entry.sectors_kib) {
            sectors.push_back(std::uint32_t{kib} * 1024);
        }
        EXPECT_EQ(sectors, std::vector<std::uint32_t>(model.sectors.begin(), model.sectors.end()));
    }
    EXPECT_EQ(smallest_chip_size(), 128u * 1024);
    EXPECT_EQ(largest_chip_size(), 512u * 1024);
}

class Identification : public kvxtest::EngineTest {};

class EveryCatalogueChip : public Identification,
                           public testing::WithParamInterface<std::size_t> {};

// Every chip of the catalogue on the simulator is named by its own row,
// after each earlier row has run its ID sequence once. Among them: AMD29F040,
// which decodes only 11 address bits and so answers the earlier rows' probes
// at 5555/2AAA too, reads 0xA401 at the row of 0xA41F (ATMEL AT29C040A) and
// passes it on the manufacturer byte alone; and 0xB5BF (SST 39SF010A) at its
// own row, not at the earlier one of 0xB5DA (WINBOND W39L020), whose device
// byte it shares: the manufacturer byte counts too.
TEST_P(EveryCatalogueChip, IsFoundAtItsRow) {
    const std::size_t row = GetParam();
    start(kvxtest::chip_scenario(std::string(kvxsim::chip_catalogue()[row].name)));

    EXPECT_EQ(identify_flash_chip(0), static_cast<int>(row));

    kvxtest::RomScript probes;
    kvxtest::expect_identification(probes, row + 1);
    EXPECT_TRUE(kvxtest::same_requests(probes.accesses(), rom_requests()));
    EXPECT_TRUE(reports_.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryCatalogueChip,
                         testing::Range<std::size_t>(0, kvxsim::chip_catalogue().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return kvxtest::test_name(kvxsim::chip_catalogue()[info.param].name);
                         });

TEST_F(Identification, UnknownChipIsMinusOneAfterEveryRow) {
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["controllers"][0]["chip_id"] = 0x1234;
    kvxtest::SimSandbox& sim = start(scenario);
    const std::uint8_t array[] = {0x34, 0xA7};
    sim.set_rom(array);
    IdAnswers answers;

    EXPECT_EQ(identify_flash_chip(0, &answers), -1);

    kvxtest::RomScript probes;
    kvxtest::expect_identification(probes, kvxsim::chip_catalogue().size());
    EXPECT_TRUE(kvxtest::same_requests(probes.accesses(), rom_requests()));
    // Its own protocol gives the chip's ID; the others, which it does not
    // know, leave it in read mode: they read the array's first word.
    EXPECT_EQ(answers.standard, 0x1234);
    EXPECT_EQ(answers.winbond, 0xA734);
    EXPECT_EQ(answers.amd, 0xA734);
}

// Failed ID reads read as 0x0000, which no row has: each row prints its
// read failure and identification ends with no match.
TEST_F(Identification, FailedIdReadsMatchNoRow) {
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["faults"] = {{{"type", "fail_read"}, {"address", 0}}};
    start(scenario);
    IdAnswers answers{0x1111, 0x2222, 0x3333};

    EXPECT_EQ(identify_flash_chip(0, &answers), -1);

    EXPECT_EQ(answers.standard, 0);
    EXPECT_EQ(answers.winbond, 0);
    EXPECT_EQ(answers.amd, 0);
    const std::size_t rows = kvxsim::chip_catalogue().size();
    kvxtest::RomScript probes;
    kvxtest::expect_identification(probes, rows);
    EXPECT_TRUE(kvxtest::same_requests(probes.accesses(), rom_requests()));
    const std::vector<std::pair<ReportKind, std::string>> one_per_row(
        rows, {ReportKind::REPORT_TEXT, "Read EPROM 2 byte(s) at 0x0 ERROR! \n"});
    EXPECT_EQ(reports_.texts(), one_per_row);
}

}  // namespace
