// The trace a run that writes leaves in the system log, through syslog(3)
// (ident "kvxflash", with the process id, user facility): when a
// controller's write began and how it ended, the backup, and each refusal
// to write. The console never sees these records, and a system log that is
// missing, full or slow changes nothing of the run: a record the log
// socket would not take at once is dropped rather than waited for.
//
// Priorities: notice for what succeeded, error for a failure once a
// controller's write had begun, warning for a refusal before any write.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "report/flash_status.h"

struct FlashChipEntry;

// Only the runs that write start the log; until then (and in the modes that
// only look) every record below is dropped unsent.
void start_write_log();

// The status's stable lower-case name, as the records give it: "verify"
// for FLASH_ERR_VERIFY, "ok" for FLASH_OK.
const char* flash_status_name(FlashStatus status);

// The SHA-256 of bytes handed in piece by piece, for a file written in
// chunks.
class WriteLogDigest {
public:
    WriteLogDigest();
    ~WriteLogDigest();
    WriteLogDigest(const WriteLogDigest&) = delete;
    WriteLogDigest& operator=(const WriteLogDigest&) = delete;

    void add(std::span<const std::uint8_t> bytes);
    // 64 lower-case hexadecimal digits of what was added; empty if the
    // library failed.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits, or "unknown"
// when the library failed.
std::string sha256_text(std::span<const std::uint8_t> bytes);

// The image accepted for `controller`, as read from its file (before the
// checksum is fixed in memory), kept for the record of its write.
void note_write_image(std::int32_t controller, const char* image_path, std::uint32_t pci_id,
                      std::span<const std::uint8_t> file_bytes);

// The write window opens on `controller`: sent before the chip's first
// command cycle, so that the trace survives a power cut.
void log_write_started(std::int32_t controller, const FlashChipEntry& chip);

// The end of a flash of `controller`: passed, failed in its write, or
// refused before it (including a protected sector, found before any erase).
void log_flash_result(std::int32_t controller, FlashStatus status, std::uint32_t failed_offset);

// The run ends by `signal_number`, held until `controller` was finished.
void log_run_interrupted(std::int32_t controller, int signal_number);

// A backup of `controller` to `path`: `size` bytes whose SHA-256 is `sha256`
// (hexadecimal; empty when the digest failed) when it succeeded.
void log_backup_result(std::int32_t controller, const char* path, FlashStatus status,
                       std::uint32_t size, const std::string& sha256);

// The run was refused: another kvxflash holds the driver.
void log_refused_busy_driver();
