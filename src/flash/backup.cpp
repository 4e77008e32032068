// Saves a controller's ROM window to a file, 512 bytes per driver request,
// before anything is written to the chip. The file is the administrator's
// way back if an update goes wrong, so every failure to get the bytes onto
// the disk is reported as a failed backup rather than passed over.
#include "flash/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "driver/request_channel.h"
#include "driver/rom_access.h"
#include "flash/update_state.h"
#include "flash/write_log.h"
#include "report/report.h"

namespace {

// Owns the backup file's descriptor; the success path closes it explicitly so
// that a failing close can still be reported.
class BackupFile {
public:
    explicit BackupFile(const char* path)
        : fd_(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;
    ~BackupFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool is_open() const { return fd_ >= 0; }

    bool write_all(std::span<const std::uint8_t> data) const {
        const ssize_t written = ::write(fd_, data.data(), data.size());
        return written >= 0 && static_cast<std::size_t>(written) == data.size();
    }

    // Flushes to the disk and closes. A file system that cannot sync this
    // kind of file (EINVAL, EROFS) is not a failure; any other error means
    // the copy may be incomplete.
    bool finish() {
        const bool synced = ::fsync(fd_) == 0 || errno == EINVAL || errno == EROFS;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }

private:
    int fd_;
};

FlashStatus report_write_error(const char* backup_path) {
    report(ReportKind::REPORT_TEXT, 0, "\nWrite file %s error!\n", backup_path);
    return FlashStatus::FLASH_ERR_WRITE_BACKUP;
}

FlashStatus copy_rom_to_file(std::int32_t controller, const char* backup_path,
                             WriteLogDigest& digest) {
    if (query_controller_info(controller) != 0) {
        return FlashStatus::FLASH_ERR_CONTROLLER;
    }
    const std::uint32_t size = default_image_size;

    BackupFile file(backup_path);
    if (!file.is_open()) {
        // "Creat" is kept: administrators' scripts match the text as it is.
        report(ReportKind::REPORT_TEXT, 0, "Creat Backup file %s failed!\n", backup_path);
        return FlashStatus::FLASH_ERR_CREATE_BACKUP;
    }
    report(ReportKind::REPORT_TEXT, 0, "Backup BIOS, Please wait......");

    // A failure leaves the chunks written so far in the file: a partial copy
    // is still worth more than none.
    std::array<std::uint8_t, BACKUP_CHUNK_SIZE> chunk{};
    for (std::uint32_t offset = 0; offset < size; offset += BACKUP_CHUNK_SIZE) {
        const FlashStatus read_status = rom_read(controller, offset, chunk);
        if (read_status != FlashStatus::FLASH_OK) {
            return read_status;
        }
        if (!file.write_all(chunk)) {
            return report_write_error(backup_path);
        }
        digest.add(chunk);
    }
    if (!file.finish()) {
        return report_write_error(backup_path);
    }

    report(ReportKind::REPORT_TEXT, 0, "\n");
    report(ReportKind::REPORT_TEXT, 0, "Backup BIOS Success!\n\n");
    return FlashStatus::FLASH_OK;
}

}  // namespace

FlashStatus backup_controller_bios(std::int32_t controller, const char* backup_path) {
    WriteLogDigest digest;
    const FlashStatus status = copy_rom_to_file(controller, backup_path, digest);
    log_backup_result(controller, backup_path, status, default_image_size, digest);
    return status;
}
