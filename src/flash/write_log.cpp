// The records of a run that writes, sent through syslog(3). Nothing here may
// hold up or change the run: no record is sent from a per-byte loop, none
// goes to the console (no LOG_CONS, no LOG_PERROR), and a log socket that
// would make the sender wait drops the record instead.
#include "flash/write_log.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/chip_catalogue.h"

namespace {

constexpr const char* LOG_SOCKET = "/dev/log";
constexpr const char* MAY_HOLD_NO_BIOS = "the controller may hold no valid BIOS";

struct StatusWords {
    const char* name;
    const char* refusal;  // why nothing was written, for a refusal
};

// By code, 0 to 14; the names are part of the records' format.
constexpr std::array<StatusWords, 15> STATUS_WORDS{{
    {"ok", ""},
    {"open_image", "the image file cannot be opened"},
    {"bad_image", "the image is no valid option ROM, or larger than the chip"},
    {"no_memory", "the image is too large"},
    {"read_image", "the image file cannot be read"},
    {"write_backup", "the backup file cannot be written"},
    {"create_backup", "the backup file cannot be created"},
    {"no_adapter", "the image is not for this controller"},
    {"unsupported_chip", "the flash chip is not supported"},
    {"program", ""},
    {"rom_read", "the ROM cannot be read"},
    {"erase", ""},
    {"protected", "a flash sector is protected"},
    {"verify", ""},
    {"controller", "the driver rejects the controller"},
}};

const StatusWords* words_of(FlashStatus status) {
    const auto code = static_cast<std::size_t>(status);
    return code < STATUS_WORDS.size() ? &STATUS_WORDS[code] : nullptr;
}

bool started = false;

// The image noted for the write that follows.
struct NotedImage {
    std::int32_t controller = -1;
    std::uint32_t pci_id = 0;
    std::uint64_t size = 0;
    std::string path;  // quoted for the record
    std::string sha256;
};
NotedImage noted;
// The controller whose write window was opened and not yet recorded ended.
std::int32_t writing_controller = -1;

// Whether the log socket would take a record now. glibc's sender waits on a
// datagram socket whose reader has stopped (a journal that no longer keeps
// up): a socket of our own to the same reader answers without waiting, as
// its reader's queue is the one that is full. A log socket of the stream
// kind cannot be asked this way and gets the record.
bool log_takes_record() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, LOG_SOCKET, sizeof address.sun_path - 1);
    bool takes = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pollfd writable{fd, POLLOUT, 0};
        takes = poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0;
    } else {
        takes = errno == EPROTOTYPE;
    }
    close(fd);
    return takes;
}

__attribute__((format(printf, 2, 3))) void send_record(int priority, const char* format, ...) {
    if (!started) {
        return;
    }
    std::array<char, 1024> text{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    // Whatever the log does, the run's errno is its own.
    const int saved_errno = errno;
    if (log_takes_record()) {
        syslog(priority, "%s", text.data());
    }
    errno = saved_errno;
}

// A file's path made absolute (where the file can be found), in double
// quotes, with the quote, the backslash and control
// characters escaped, so that no file name can end a record early or
// forge another line of the log.
std::string quoted(const char* path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
    std::string out = "\"";
    for (const char* p = resolved != nullptr ? resolved.get() : path; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            std::array<char, 5> escape{};
            std::snprintf(escape.data(), escape.size(), "\\x%02x", c);
            out += escape.data();
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string pci_identity(std::uint32_t id) {
    std::array<char, 10> text{};
    std::snprintf(text.data(), text.size(), "%04X:%04X", static_cast<unsigned>(id & 0xFFFFU),
                  static_cast<unsigned>(id >> 16));
    return text.data();
}

std::string signal_name(int number) {
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(number);
}

}  // namespace

struct WriteLogDigest::Context {
    EVP_MD_CTX* md = nullptr;
    bool good = false;
};

WriteLogDigest::WriteLogDigest() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    context_->good =
        context_->md != nullptr && EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) == 1;
}

WriteLogDigest::~WriteLogDigest() {
    EVP_MD_CTX_free(context_->md);
}

void WriteLogDigest::add(std::span<const std::uint8_t> bytes) {
    context_->good =
        context_->good && EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) == 1;
}

std::string WriteLogDigest::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!context_->good || EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1) {
        context_->good = false;
        return "";
    }
    context_->good = false;
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", static_cast<unsigned>(digest[i]));
        out += pair.data();
    }
    return out;
}

namespace {

// A digest the library could not make is said to be unknown rather than
// left empty.
std::string digest_text(WriteLogDigest& digest) {
    std::string text = digest.hex();
    return text.empty() ? "unknown" : text;
}

}  // namespace

std::string sha256_text(std::span<const std::uint8_t> bytes) {
    WriteLogDigest digest;
    digest.add(bytes);
    return digest_text(digest);
}

void start_write_log() {
    if (!started) {
        // No LOG_NDELAY: the socket is opened by the first record, so a run
        // that records nothing never touches the log.
        openlog("kvxflash", LOG_PID, LOG_USER);
        started = true;
    }
}

const char* flash_status_name(FlashStatus status) {
    const StatusWords* words = words_of(status);
    return words != nullptr ? words->name : "unknown";
}

void note_write_image(std::int32_t controller, const char* image_path, std::uint32_t pci_id,
                      std::span<const std::uint8_t> file_bytes) {
    if (!started) {
        return;
    }
    noted = NotedImage{.controller = controller,
                       .pci_id = pci_id,
                       .size = file_bytes.size(),
                       .path = quoted(image_path),
                       .sha256 = sha256_text(file_bytes)};
}

void log_write_started(std::int32_t controller, const FlashChipEntry& chip) {
    if (!started) {
        return;
    }
    writing_controller = controller;
    // Noted by the same flash operation; anything else would be a slip
    // that must not put another image's digest into the record.
    const bool known = noted.controller == controller;
    send_record(LOG_NOTICE,
                "controller %d: write started: PCI %s, chip 0x%04X \"%s\", image %s, %llu bytes, "
                "SHA-256 %s",
                static_cast<int>(controller),
                known ? pci_identity(noted.pci_id).c_str() : "unknown",
                static_cast<unsigned>(chip.id), chip.name, known ? noted.path.c_str() : "unknown",
                static_cast<unsigned long long>(known ? noted.size : 0),
                known ? noted.sha256.c_str() : "unknown");
}

void log_flash_result(std::int32_t controller, FlashStatus status, std::uint32_t failed_offset) {
    const bool was_writing = writing_controller == controller;
    writing_controller = -1;
    noted = NotedImage{};
    const StatusWords* words = words_of(status);
    const char* name = flash_status_name(status);
    if (status == FlashStatus::FLASH_OK) {
        send_record(LOG_NOTICE, "controller %d: write passed and verified",
                    static_cast<int>(controller));
    } else if (!was_writing || status == FlashStatus::FLASH_ERR_PROTECTED ||
               status == FlashStatus::FLASH_ERR_ROM_READ) {
        // Before the window opened, or the protection check that comes
        // before any erase (a flag set, or one that could not be read, the
        // only read that fails a flash this way): the ROM is as it was.
        send_record(LOG_WARNING, "controller %d: write refused: %s (%s); the ROM is unchanged",
                    static_cast<int>(controller), name,
                    words != nullptr ? words->refusal : "unknown status");
    } else if (status == FlashStatus::FLASH_ERR_PROGRAM ||
               status == FlashStatus::FLASH_ERR_VERIFY) {
        send_record(LOG_ERR, "controller %d: write failed: %s at offset 0x%x; %s",
                    static_cast<int>(controller), name, static_cast<unsigned>(failed_offset),
                    MAY_HOLD_NO_BIOS);
    } else {
        send_record(LOG_ERR, "controller %d: write failed: %s; %s", static_cast<int>(controller),
                    name, MAY_HOLD_NO_BIOS);
    }
}

void log_run_interrupted(std::int32_t controller, int signal_number) {
    send_record(LOG_ERR,
                "run interrupted by %s after controller %d was finished; no further controller "
                "is flashed",
                signal_name(signal_number).c_str(), static_cast<int>(controller));
}

void log_backup_result(std::int32_t controller, const char* path, FlashStatus status,
                       std::uint32_t size, const std::string& sha256) {
    if (!started) {
        return;
    }
    if (status == FlashStatus::FLASH_OK) {
        send_record(LOG_NOTICE, "controller %d: backup saved: %s, %u bytes, SHA-256 %s",
                    static_cast<int>(controller), quoted(path).c_str(), static_cast<unsigned>(size),
                    sha256.empty() ? "unknown" : sha256.c_str());
    } else {
        send_record(LOG_WARNING,
                    "controller %d: backup to %s failed: %s; no controller was written",
                    static_cast<int>(controller), quoted(path).c_str(), flash_status_name(status));
    }
}

void log_refused_busy_driver() {
    send_record(LOG_WARNING, "write refused: another kvxflash is running on this driver");
}
