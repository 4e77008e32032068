// The catalogue is the contract between a chip's ID and the procedure that
// programs it: a row out of order or bound to the wrong routine bricks that
// chip. Identification itself is proven on the simulator below.
#include "flash/chip_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/chip_id.h"
#include "flash/programming.h"
#include "support/engine_fixture.h"

namespace {

using ReadId = std::uint16_t (*)(std::int32_t);
using Program = bool (*)(std::int32_t, std::span<const std::uint8_t>);

struct ExpectedRow {
    std::uint16_t id;
    const char* name;
    ReadId read_id;
    Program program;
};

const ReadId S = read_id_standard;
const ReadId W = read_id_winbond;
const ReadId A = read_id_amd;
const Program P128 = program_paged_128;
const Program P256 = program_paged_256;
const Program P512 = program_paged_512;
const Program JB = program_bytes_jedec;
const Program AB = program_bytes_amd;

const ExpectedRow EXPECTED[FLASH_CHIP_COUNT] = {
    {0xD51F, "ATMEL AT29C010A", S, P128},   {0xC1DA, "WINBOND W29EE011/W29C011A", W, P128},
    {0x45DA, "WINBOND W29C020C", W, P128},  {0x46DA, "WINBOND W29C040", W, P256},
    {0x31DA, "WINBOND W39L010", S, JB},     {0xB5DA, "WINBOND W39L020", S, JB},
    {0xB6DA, "WINBOND W39L040", S, JB},     {0xD6DA, "WINBOND W39L040A", S, JB},
    {0x171F, "ATMEL AT49F010", S, JB},      {0x071F, "ATMEL AT49F002(N)", S, JB},
    {0x081F, "ATMEL AT49F002(N)T", S, JB},  {0x051F, "ATMEL AT49F001", S, JB},
    {0x5B1F, "ATMEL AT29C040", S, P512},    {0xA41F, "ATMEL AT29C040A", S, P256},
    {0x3B1F, "ATMEL AT29LV040", S, P512},   {0xC41F, "ATMEL AT29LV040A", S, P256},
    {0xD4BF, "SST 39SF010", S, JB},         {0xB5BF, "SST 39SF010A", S, JB},
    {0xB6BF, "SST 39SF020A", S, JB},        {0xB7BF, "SST 39SF040", S, JB},
    {0xD5BF, "SST 39VF010", S, JB},         {0xD6BF, "SST 39VF020", S, JB},
    {0xD7BF, "SST 39VF040", S, JB},         {0x10BF, "SST 29EE020", S, P128},
    {0x12BF, "SST 29LE020", S, P128},       {0x07BF, "SST 29EE010", S, P128},
    {0x08BF, "SST 29LE010", S, P128},       {0x0140, "MOSEL F29C51001T", S, JB},
    {0xA137, "AMIC A29001/A290011", A, AB}, {0x2001, "AMD29F010", A, AB},
    {0xA401, "AMD29F040", A, AB},           {0x4F01, "AM29LV040", A, AB},
    {0xED01, "AM29LV001BT", A, AB},         {0x6D01, "AM29LV001BB", A, AB},
};

TEST(ChipCatalogue, RowsInOrderWithTheirIdNameAndRoutines) {
    for (std::size_t row = 0; row < FLASH_CHIP_COUNT; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const FlashChipEntry& entry = flash_chip_catalogue[row];
        EXPECT_EQ(entry.id, EXPECTED[row].id);
        EXPECT_STREQ(entry.name, EXPECTED[row].name);
        EXPECT_EQ(entry.read_id, EXPECTED[row].read_id);
        EXPECT_EQ(entry.program, EXPECTED[row].program);
    }
}

// The protocol each row probes with, as the ID routine of the row says.
kvxtest::IdProtocol protocol_of(ReadId routine) {
    if (routine == W) {
        return kvxtest::IdProtocol::Winbond;
    }
    return routine == A ? kvxtest::IdProtocol::Amd : kvxtest::IdProtocol::Standard;
}

// The probes of rows 0..rows-1 as this test's own copy of the table gives
// them, each with its full ID sequence.
kvxtest::RomScript probes_by_expected_rows(std::size_t rows) {
    std::vector<kvxtest::IdProtocol> protocols;
    for (std::size_t row = 0; row < rows; ++row) {
        protocols.push_back(protocol_of(EXPECTED[row].read_id));
    }
    kvxtest::RomScript script;
    return expect_identification(script, protocols);
}

class Identification : public kvxtest::EngineTest {};

// Every chip of the catalogue on the simulator is named by its own row,
// after each earlier row has run its ID sequence once. Among them: the AMD
// chip with 0xA401 reached only at row 30, and 0xB5DA at row 5 rather than
// 0xB5BF at row 17 (the manufacturer byte counts too).
TEST_F(Identification, EveryCatalogueChipIsFoundAtItsRow) {
    for (std::size_t row = 0; row < FLASH_CHIP_COUNT; ++row) {
        SCOPED_TRACE(EXPECTED[row].name);
        start(kvxtest::chip_scenario(EXPECTED[row].name));

        EXPECT_EQ(identify_flash_chip(0), static_cast<int>(row));

        EXPECT_TRUE(
            kvxtest::same_requests(probes_by_expected_rows(row + 1).accesses(), rom_requests()));
        EXPECT_TRUE(reports_.reports().empty());
    }
}

TEST_F(Identification, UnknownChipIsMinusOneAfterEveryRow) {
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["controllers"][0]["chip_id"] = 0x1234;
    start(scenario);

    EXPECT_EQ(identify_flash_chip(0), -1);

    EXPECT_TRUE(kvxtest::same_requests(probes_by_expected_rows(FLASH_CHIP_COUNT).accesses(),
                                       rom_requests()));
}

// Failed ID reads read as 0x0000, which no row has: each row prints its
// read failure and identification ends with no match.
TEST_F(Identification, FailedIdReadsMatchNoRow) {
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["faults"] = {{{"type", "fail_read"}, {"address", 0}}};
    start(scenario);

    EXPECT_EQ(identify_flash_chip(0), -1);

    EXPECT_TRUE(kvxtest::same_requests(probes_by_expected_rows(FLASH_CHIP_COUNT).accesses(),
                                       rom_requests()));
    const std::vector<std::pair<ReportKind, std::string>> one_per_row(
        FLASH_CHIP_COUNT, {ReportKind::REPORT_TEXT, "Read EPROM 2 byte(s) at 0x0 ERROR! \n"});
    EXPECT_EQ(reports_.texts(), one_per_row);
}

}  // namespace
