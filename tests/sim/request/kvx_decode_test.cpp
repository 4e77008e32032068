// The request decoder both simulated drivers run (sim/request/): every
// code's layout checks and the reasons the preload library's trace prints,
// for records of 32-bit and of 64-bit callers alike, the ROM window bounds,
// the caller's memory that cannot be read; then the answers and counters
// the two drivers share.
#include "sim/request/kvx_decode.h"
#include "sim/request/kvx_answer.h"

#include "test_name.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {
namespace kvx_decode_test {

// The caller's memory: MEMORY_SIZE bytes from MEMORY_BASE, low enough for
// a 32-bit caller's words; anything outside it cannot be read.
constexpr std::uint64_t MEMORY_BASE = 0x1000;
constexpr std::uint64_t MEMORY_SIZE = 0x30000;
constexpr std::uint64_t RECORD = 0x1000;
constexpr std::uint64_t IN = 0x2000;
constexpr std::uint64_t OUT = 0x3000;
constexpr std::uint64_t UNMAPPED = 0x900000;
// Unequal sizes show whether a check uses the window of the controller named: 0x7FFE + 2 = 0x8000
// just fits controller 1, and 0x7FFF + 2 does not, though controller 0 would take both.
constexpr std::uint32_t WINDOWS[] = {0x20000, 0x8000};  // controller 0, 1

// Holds both sides of a decode: the caller's memory with the record in it, and the host callbacks
// that reach it. The host keeps a pointer to this object and to its scratch buffer, so use a
// Caller where it was made; a copy's host would still point into the first one.
struct Caller {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(MEMORY_SIZE);
    // As large as the larger window, so the data of a write that passed the window check has room
    // for either controller.
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(WINDOWS[0]);
    std::uint64_t now_ns = 0;
    kvx_request_host host{};

    Caller() {
        host.context = this;
        host.copy_in = [](void* self, void* to, std::uint64_t address, std::size_t length) {
            Caller& caller = *static_cast<Caller*>(self);
            // The lower bound is tested first, as the subtraction would wrap for a smaller
            // address. A range may end exactly at the end: 16 bytes at 0x30FF0 give 0x2FFF0 + 16 =
            // 0x30000 and are copied.
            if (address < MEMORY_BASE || address - MEMORY_BASE + length > MEMORY_SIZE)
                return -EFAULT;
            std::memcpy(to, &caller.memory[static_cast<std::size_t>(address - MEMORY_BASE)],
                        length);
            return 0;
        };
        host.controller_count = 2;
        // The index is not checked here, so the decoder must have compared it with
        // controller_count before it asks; controller 7 would read outside the array.
        host.window_size = [](void*, int index) { return WINDOWS[index]; };
        host.pci_id = [](void*, int index) {
            return 0x4A210000u + static_cast<std::uint32_t>(index);
        };
        host.elapsed_ns = [](void* self) { return static_cast<Caller*>(self)->now_ns; };
        host.version = 0x02010000;
        // Differs from controller_count so that the answer test can tell which of the two is sent.
        host.reported_count = 5;
        host.scratch = scratch.data();
    }

    void put(std::uint64_t address, const void* bytes, std::size_t length) {
        // An empty input's bytes may be null, which memcpy may not be given.
        if (length == 0)
            return;
        std::memcpy(&memory.at(static_cast<std::size_t>(address - MEMORY_BASE)), bytes, length);
    }
    void put_words(std::uint64_t address, const std::vector<std::uint32_t>& words) {
        put(address, words.data(), words.size() * sizeof(std::uint32_t));
    }
    // The record as a caller with words of `word_size` bytes lays it out.
    void put_record(const std::array<std::uint64_t, 6>& words, unsigned word_size) {
        // Six words are laid out; the seventh, bytes_returned, keeps the zero that memory starts
        // with. The words lie word_size apart, so the output address, word 4, is at 0x1010 for a
        // 32-bit caller and at 0x1020 for a 64-bit one.
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto narrow = static_cast<std::uint32_t>(words[i]);
            put(RECORD + i * word_size,
                word_size == 4 ? static_cast<const void*>(&narrow)
                               : static_cast<const void*>(&words[i]),
                word_size);
        }
    }

    kvx_request request{};
    std::string reason;
    // A length of 0 stands for the right one, seven words: 28 bytes for 4-byte words and 56 for
    // 8-byte words.
    int decode(unsigned word_size, std::size_t length = 0, std::uint64_t record = RECORD) {
        char text[160];
        // The filler makes an untouched buffer differ from an empty reason, so a case that expects
        // "" passes only if the decoder writes the terminator itself. The last byte is zeroed to
        // keep the copy into `reason` inside the buffer.
        std::memset(text, 'x', sizeof text);
        text[sizeof text - 1] = 0;
        const int err = kvx_decode_request(&request, &host, record,
                                           length != 0 ? length : std::size_t{7} * word_size,
                                           word_size, text, sizeof text);
        reason = text;
        return err;
    }
};

struct DecodeCase {
    const char* name;
    std::array<std::uint64_t, 6> record;  // magic, code, in, in size, out, out size
    std::vector<std::uint32_t> input;     // at IN
    std::string reason;
    int error;  // 0, -EINVAL or -EFAULT
    // The number read from the input, expected even when it is refused, as with controller 7; -1
    // also stands for a request that names none or fails before its input is read.
    int controller = -1;
    std::uint64_t input_at = IN;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase; without it a failure would print the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint64_t MAGIC = KVX_REQUEST_MAGIC;
constexpr std::uint32_t READ = KVX_ROM_IO_READ;
constexpr std::uint32_t WRITE = KVX_ROM_IO_WRITE;

// A write's input is the 16-byte header plus the data padded to the next multiple of 4 above its
// length: 3 bytes make 16 + 4 = 20, and 4 bytes make 16 + 8 = 24. In the huge write, 0x10 +
// 0xFFFFFFFF is 0xF in 32 bits, so a sum of that width would seem to fit the window. Names must
// differ, as GoogleTest refuses duplicate test names.
const DecodeCase CASES[] = {
    {"version", {MAGIC, KVX_GET_VERSION, 0, 0, OUT, 4}, {}, "", 0},
    {"bad magic", {MAGIC + 1, KVX_GET_VERSION, 0, 0, OUT, 4}, {}, "bad magic 0x1A2B3C4E", -EINVAL},
    {"unknown code", {MAGIC, 0xFF03, 0, 0, OUT, 4}, {}, "unknown code", -EINVAL},
    {"version with an input",
     {MAGIC, KVX_GET_VERSION, IN, 4, OUT, 4},
     {0},
     "input of 4 bytes at 0x2000, expected 0",
     -EINVAL},
    {"version with an input address only",
     {MAGIC, KVX_GET_VERSION, IN, 0, OUT, 4},
     {},
     "input of 0 bytes at 0x2000, expected 0",
     -EINVAL},
    {"count without its output",
     {MAGIC, KVX_GET_CONTROLLER_COUNT, 0, 0, 0, 4},
     {},
     "output of 4 bytes at (nil), expected 4",
     -EINVAL},
    {"info", {MAGIC, KVX_GET_CONTROLLER_INFO, IN, 4, OUT, 76}, {1}, "", 0, 1},
    {"info of a short output",
     {MAGIC, KVX_GET_CONTROLLER_INFO, IN, 4, OUT, 75},
     {1},
     "output of 75 bytes at 0x3000, expected 76",
     -EINVAL},
    {"info without its input",
     {MAGIC, KVX_GET_CONTROLLER_INFO, 0, 4, OUT, 76},
     {},
     "input of 4 bytes at (nil), expected 4",
     -EINVAL},
    {"info of no controller",
     {MAGIC, KVX_GET_CONTROLLER_INFO, IN, 4, OUT, 76},
     {2},
     "no controller 2",
     -EINVAL,
     2},
    {"pci id of controller -1",
     {MAGIC, KVX_GET_PCI_ID, IN, 4, OUT, 4},
     {0xFFFFFFFF},
     "no controller -1",
     -EINVAL,
     -1},
    {"pci id from unreadable memory",
     {MAGIC, KVX_GET_PCI_ID, UNMAPPED, 4, OUT, 4},
     {},
     "cannot read 4 bytes at 0x900000",
     -EFAULT},
    {"rom read", {MAGIC, KVX_ROM_IO, IN, 16, OUT, 2}, {1, 0x7FFE, READ, 2}, "", 0, 1},
    {"rom input short of a header",
     {MAGIC, KVX_ROM_IO, IN, 15, OUT, 2},
     {0, 0, READ, 2},
     "ROM input of 15 bytes",
     -EINVAL},
    {"rom input without its address",
     {MAGIC, KVX_ROM_IO, 0, 16, OUT, 2},
     {},
     "ROM input of 16 bytes",
     -EINVAL},
    {"rom header unreadable",
     {MAGIC, KVX_ROM_IO, UNMAPPED, 16, OUT, 2},
     {},
     "cannot read 16 bytes at 0x900000",
     -EFAULT},
    {"rom read of no controller",
     {MAGIC, KVX_ROM_IO, IN, 16, OUT, 2},
     {7, 0, READ, 2},
     "no controller 7",
     -EINVAL,
     7},
    {"rom read past the window",
     {MAGIC, KVX_ROM_IO, IN, 16, OUT, 2},
     {1, 0x7FFF, READ, 2},
     "2 bytes at 0x7FFF outside the 32768-byte window",
     -EINVAL,
     1},
    {"rom read of nothing",
     {MAGIC, KVX_ROM_IO, IN, 16, OUT, 0},
     {0, 0, READ, 0},
     "0 bytes at 0x0 outside the 131072-byte window",
     -EINVAL,
     0},
    // The window check comes before the input is sized from the length.
    {"rom write of a huge length",
     {MAGIC, KVX_ROM_IO, IN, 16, 0, 0},
     {0, 0x10, WRITE, 0xFFFFFFFF},
     "4294967295 bytes at 0x10 outside the 131072-byte window",
     -EINVAL,
     0},
    {"rom read into a short output",
     {MAGIC, KVX_ROM_IO, IN, 16, OUT, 1},
     {0, 0, READ, 2},
     "output of 1 bytes at 0x3000, expected 2",
     -EINVAL,
     0},
    {"rom write", {MAGIC, KVX_ROM_IO, IN, 20, 0, 0}, {0, 0x100, WRITE, 3, 0xEE332211}, "", 0, 0},
    {"rom write without its spare bytes",
     {MAGIC, KVX_ROM_IO, IN, 20, 0, 0},
     {0, 0x100, WRITE, 4, 0},
     "input of 20 bytes at 0x2000, expected 24",
     -EINVAL,
     0},
    {"rom write with an output",
     {MAGIC, KVX_ROM_IO, IN, 24, OUT, 4},
     {0, 0x100, WRITE, 4, 0, 0},
     "output of 4 bytes at 0x3000, expected 0",
     -EINVAL,
     0},
    {"rom write of data past the caller's memory",
     {MAGIC, KVX_ROM_IO, MEMORY_BASE + MEMORY_SIZE - 16, 24, 0, 0},
     {0, 0x100, WRITE, 4},
     "cannot read 4 bytes at 0x31000",
     -EFAULT,
     0,
     MEMORY_BASE + MEMORY_SIZE - 16},
    {"rom direction 2",
     {MAGIC, KVX_ROM_IO, IN, 16, OUT, 2},
     {0, 0, 2, 2},
     "direction 2",
     -EINVAL,
     0},
};

class RecordDecoding : public testing::TestWithParam<DecodeCase> {};

// Every case twice: from a 32-bit caller (28-byte record) and a 64-bit one.
TEST_P(RecordDecoding, ChecksTheLayoutOfEitherWordSize) {
    const DecodeCase& c = GetParam();
    for (const unsigned word_size : {4u, 8u}) {
        SCOPED_TRACE(testing::Message() << word_size << "-byte words");
        // A fresh one for each word size, so that no bytes of the 28-byte record remain under the
        // 56-byte one and no field is left from the first decode.
        Caller caller;
        caller.put_words(c.input_at, c.input);
        caller.put_record(c.record, word_size);

        EXPECT_EQ(caller.decode(word_size), c.error);
        EXPECT_EQ(caller.reason, c.reason);
        EXPECT_EQ(caller.request.has_code, c.record[0] == MAGIC);
        if (!caller.request.has_code)
            continue;
        EXPECT_EQ(caller.request.code, c.record[1]);
        EXPECT_EQ(caller.request.controller, c.controller);
        EXPECT_EQ(caller.request.rom_io, c.record[1] == KVX_ROM_IO);
        // The header's fields are known once it names a controller.
        if (caller.request.rom_io && c.controller >= 0) {
            // The ROM cases that expect a controller list at least four input words, so these
            // indexes are in range; a new case must do the same.
            EXPECT_EQ(caller.request.address, c.input[1]);
            EXPECT_EQ(caller.request.direction, c.input[2]);
            EXPECT_EQ(caller.request.length, c.input[3]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RecordDecoding, testing::ValuesIn(CASES),
                         kvxtest::case_name<&DecodeCase::name>);

// A 32-bit caller's record, byte by byte as i386 lays it out: little-endian
// 32-bit words, whatever the word size of the process decoding it.
TEST(RequestDecoder, DecodesA28ByteRecordBuiltByHand) {
    Caller caller;
    const std::uint8_t record[28] = {
        0x4D, 0x3C, 0x2B, 0x1A,  // magic
        0x66, 0xFF, 0x00, 0x00,  // DRV_ROM_IO
        0x00, 0x20, 0x00, 0x00,  // input at 0x2000
        0x18, 0x00, 0x00, 0x00,  // 24 bytes
        0x00, 0x00, 0x00, 0x00,  // no output
        0x00, 0x00, 0x00, 0x00,  // of 0 bytes
        0x00, 0x00, 0x00, 0x00,  // bytes_returned
    };
    caller.put(RECORD, record, sizeof record);
    // The write ends exactly at the window's end, 0x7FFC + 4 = 0x8000. Its input is 16 bytes of
    // header, 4 of data and 4 spare ones, 24 in all; the spare 0xEE bytes must not show up in the
    // data.
    caller.put_words(IN, {1, 0x7FFC, WRITE, 4, 0xDDCCBBAA, 0xEEEEEEEE});

    ASSERT_EQ(caller.decode(4, sizeof record), 0) << caller.reason;
    const kvx_request& r = caller.request;
    EXPECT_EQ(r.code, KVX_ROM_IO);
    EXPECT_EQ(r.controller, 1);
    EXPECT_EQ(r.address, 0x7FFCu);
    EXPECT_EQ(r.direction, WRITE);
    EXPECT_EQ(r.in_buffer, IN);
    EXPECT_EQ(r.in_size, 24u);
    EXPECT_EQ(r.out_buffer, 0u);
    ASSERT_EQ(r.data, caller.scratch.data()) << "the data is copied to the host's scratch";
    EXPECT_EQ(std::vector<std::uint8_t>(r.data, r.data + r.length),
              (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));

    // 56 bytes would be right for 8-byte words: the word size comes from the argument and is not
    // guessed from the length.
    EXPECT_EQ(caller.decode(4, 56), -EINVAL);
    EXPECT_EQ(caller.reason, "record is 56 bytes, expected 28");
    EXPECT_FALSE(caller.request.has_code);
}

// What only a 64-bit caller can send, and records the decoder cannot read.
TEST(RequestDecoder, RefusesWhatTheRecordItselfGetsWrong) {
    Caller caller;
    // The low half is KVX_GET_VERSION and the rest of the record fits that code, so a decoder that
    // cut the code to 32 bits before checking it would accept this.
    caller.put_record({MAGIC, 0x1'0000'FF00, 0, 0, OUT, 4}, 8);
    EXPECT_EQ(caller.decode(8), -EINVAL);
    EXPECT_EQ(caller.reason, "unknown code");
    EXPECT_TRUE(caller.request.has_code);
    EXPECT_EQ(caller.request.code, KVX_GET_VERSION) << "the low 32 bits, as traced";

    EXPECT_EQ(caller.decode(8, 20), -EINVAL);
    EXPECT_EQ(caller.reason, "record is 20 bytes, expected 56");
    // The first 8 bytes of the record are readable and the other 48 are not, which must fail the
    // record as a whole.
    EXPECT_EQ(caller.decode(8, 56, MEMORY_BASE + MEMORY_SIZE - 8), -EFAULT);
    EXPECT_EQ(caller.reason, "cannot read 56 bytes at 0x30ff8");
    EXPECT_FALSE(caller.request.has_code);
    EXPECT_EQ(caller.request.controller, -1);
}

// The kernel module asks for no reason at all.
TEST(RequestDecoder, DecodesWithoutAReason) {
    Caller caller;
    caller.put_record({MAGIC, KVX_GET_PCI_ID, IN, 4, OUT, 4}, 8);
    caller.put_words(IN, {3});
    // A null text of size 0 must not be written to. The refusal is still told by the result, and
    // the controller number by the request: 3 is not below the count of 2.
    EXPECT_EQ(kvx_decode_request(&caller.request, &caller.host, RECORD, 56, 8, nullptr, 0),
              -EINVAL);
    EXPECT_EQ(caller.request.controller, 3);
}

TEST(RequestAnswers, DescribeTheDriverAndItsControllers) {
    Caller caller;
    std::uint8_t out[KVX_CONTROLLER_INFO_SIZE];
    auto answer = [&](std::uint32_t code, int controller) {
        kvx_request r{};
        r.has_code = true;
        r.code = code;
        r.controller = controller;
        // Filled first so that bytes the answer leaves alone show up as 0xCC, above all in the
        // padding that must be zero after the name.
        std::memset(out, 0xCC, sizeof out);
        return kvx_answer(&r, &caller.host, out);
    };
    auto word = [&](std::size_t at) {
        std::uint32_t w = 0;
        std::memcpy(&w, out + at, sizeof w);
        return w;
    };

    ASSERT_EQ(answer(KVX_GET_VERSION, -1), 4u);
    EXPECT_EQ(word(0), 0x02010000u);
    ASSERT_EQ(answer(KVX_GET_CONTROLLER_COUNT, -1), 4u);
    EXPECT_EQ(word(0), 5u) << "the count reported, not the controllers decoded";
    ASSERT_EQ(answer(KVX_GET_PCI_ID, 1), 4u);
    EXPECT_EQ(word(0), 0x4A210001u);
    ASSERT_EQ(answer(KVX_GET_CONTROLLER_INFO, 1), KVX_CONTROLLER_INFO_SIZE);
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(4), 0x4A210001u);
    EXPECT_EQ(word(8), 0x8000u);
    // The name follows three 4-byte words, at byte 12. Its 26 characters end before byte 38, and
    // from there to the end of the record the bytes must be zero, which also covers the
    // terminator.
    const std::string text = "KVX simulated controller 1";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out) + 12), text);
    for (std::size_t i = 12 + text.size(); i < sizeof out; ++i)
        ASSERT_EQ(out[i], 0) << "byte " << i;
    EXPECT_EQ(answer(KVX_ROM_IO, 0), 0u) << "ROM requests go to the chip";
}

TEST(RequestCounters, CountByCodeAndRomDirection) {
    Caller caller;
    kvx_counters c{};
    auto count = [&](std::uint32_t code, std::uint32_t direction, std::uint32_t length, int err,
                     bool has_code = true) {
        kvx_request r{};
        r.has_code = has_code;
        r.code = code;
        r.rom_io = code == KVX_ROM_IO;
        r.direction = direction;
        r.length = length;
        kvx_count_request(&c, &r, err, &caller.host);
    };
    count(KVX_GET_VERSION, 0, 0, 0);
    count(KVX_GET_CONTROLLER_INFO, 0, 0, -EINVAL);
    count(0, 0, 0, -EINVAL, false);  // bad magic: a request, failed, of no code
    count(0xFF03, 0, 0, -EINVAL);
    count(KVX_ROM_IO, READ, 512, 0);
    count(KVX_ROM_IO, READ, 512, -EIO);  // counted, its bytes not
    caller.now_ns = 7000;
    count(KVX_ROM_IO, WRITE, 3, 0);
    caller.now_ns = 9000;
    count(KVX_ROM_IO, WRITE, 5, -EIO);
    count(KVX_ROM_IO, READ, 1, 0);
    count(KVX_ROM_IO, 2, 1, -EINVAL);  // no direction: neither

    // Ten calls, of which six carry an error: the info request, the bad magic, the unknown code, a
    // read, a write and direction 2.
    EXPECT_EQ(c.requests, 10u);
    EXPECT_EQ(c.failed, 6u);
    EXPECT_EQ(c.version, 1u);
    EXPECT_EQ(c.info, 1u);
    EXPECT_EQ(c.count + c.pci_id, 0u);
    EXPECT_EQ(c.rom_reads, 3u);
    // 512 + 1: the failed read adds to rom_reads but not to the bytes.
    EXPECT_EQ(c.rom_bytes_read, 513u);
    EXPECT_EQ(c.rom_writes, 2u);
    EXPECT_EQ(c.rom_bytes_written, 3u);
    // The two reads before the writes have dropped out of this count, and the one after the last
    // write remains.
    EXPECT_EQ(c.reads_since_write, 1u);
    // The write at 9000 failed and still moves this time on, past the 7000 of the one that
    // succeeded.
    EXPECT_EQ(c.last_write_ns, 9000u);
}

}  // namespace kvx_decode_test
}  // namespace
