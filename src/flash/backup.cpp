// Saves a controller's ROM window to a file, 512 bytes per driver request,
// before anything is written to the chip. The file is the administrator's
// way back if an update goes wrong, so every failure to get the bytes onto
// the disk is reported as a failed backup rather than passed over, and a
// file is never replaced: the path given may be the last good backup, or
// the very image about to be flashed.
#include "flash/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>

#include "driver/request_channel.h"
#include "driver/rom_access.h"
#include "flash/programming.h"
#include "flash/update_state.h"
#include "flash/write_log.h"
#include "flash/write_window.h"
#include "report/report.h"

namespace {

// Owns the backup file's descriptor; the success path closes it explicitly so
// that a failing close can still be reported.
class BackupFile {
public:
    // Always a new file: whatever is at the path already (a file, a
    // directory, a symbolic link, even one to nowhere) makes the open fail
    // with EEXIST, and no link is followed to write somewhere else.
    explicit BackupFile(const char* path)
        : fd_(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)),
          open_error_(fd_ < 0 ? errno : 0) {}
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;
    ~BackupFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool is_open() const { return fd_ >= 0; }
    bool existed() const { return open_error_ == EEXIST; }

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

    // Removes the file this process created, and only that one: if the name
    // meanwhile leads to another file, that file is left alone.
    bool remove(const char* path) {
        struct stat created {};
        struct stat named {};
        const bool same = ::fstat(fd_, &created) == 0 && ::lstat(path, &named) == 0 &&
                          created.st_dev == named.st_dev && created.st_ino == named.st_ino;
        ::close(fd_);
        fd_ = -1;
        return same && ::unlink(path) == 0;
    }

private:
    int fd_;
    int open_error_;
};

// Says what an interruption left of the backup, and keeps the words for
// what the process says as it ends.
void say_interrupted(const char* format, const char* backup_path)
    __attribute__((format(printf, 1, 0)));

void say_interrupted(const char* format, const char* backup_path) {
    char text[REPORT_BUFFER_SIZE];
    std::snprintf(text, sizeof text, format, backup_path);
    report(ReportKind::REPORT_TEXT, 0, "%s", text);
    keep_interruption_words(text);
}

FlashStatus report_write_error(const char* backup_path) {
    report(ReportKind::REPORT_TEXT, 0, "\nWrite file %s error!\n", backup_path);
    return FlashStatus::FLASH_ERR_WRITE_BACKUP;
}

// The signals that would end the tool are held from the file's creation
// on. One that arrived while the ROM was being read leaves no part of it
// under the backup's name: the file is removed and the tool ends by the
// signal, as if it had acted at once.
[[noreturn]] void end_incomplete_backup(BackupFile& file, const char* backup_path,
                                        int signal_number) {
    if (file.remove(backup_path)) {
        say_interrupted("Interrupted: the backup %s was incomplete and has been removed.\n",
                        backup_path);
    } else {
        say_interrupted(
            "Interrupted: the backup %s is incomplete and could not be removed; do not use it.\n",
            backup_path);
    }
    end_by_signal(signal_number);
}

// Lets the held signals through. One that arrived once the last chunk had
// been read found the backup whole: the file is kept, and the tool ends by
// the signal before anything is flashed. After a failure, which has said
// what is left in the file, it ends by the signal without more words.
FlashStatus end_of_backup(FlashStatus status, const char* backup_path) {
    const int signal_number = close_write_window();
    if (signal_number != 0) {
        if (status == FlashStatus::FLASH_OK) {
            say_interrupted("Interrupted: the backup %s is complete; nothing is flashed.\n",
                            backup_path);
        }
        end_by_signal(signal_number);
    }
    return status;
}

FlashStatus copy_rom(std::int32_t controller, const char* backup_path, WriteLogDigest& digest) {
    const std::uint32_t size = default_image_size;

    BackupFile file(backup_path);
    if (!file.is_open()) {
        // "Creat" is kept: administrators' scripts match the text as it is.
        report(ReportKind::REPORT_TEXT, 0, "Creat Backup file %s failed!\n", backup_path);
        if (file.existed()) {
            report(ReportKind::REPORT_TEXT, 0,
                   "%s exists already: a backup never replaces a file\n", backup_path);
        }
        return FlashStatus::FLASH_ERR_CREATE_BACKUP;
    }
    report(ReportKind::REPORT_TEXT, 0, "Backup BIOS, Please wait......");

    // A failure leaves the chunks written so far in the file: a partial copy
    // is still worth more than none.
    std::array<std::uint8_t, BACKUP_CHUNK_SIZE> chunk{};
    for (std::uint32_t offset = 0; offset < size; offset += BACKUP_CHUNK_SIZE) {
        if (const int signal_number = held_signal_pending(); signal_number != 0) {
            end_incomplete_backup(file, backup_path, signal_number);
        }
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

FlashStatus back_up(std::int32_t controller, const char* backup_path, WriteLogDigest& digest) {
    if (query_controller_info(controller) != 0) {
        return FlashStatus::FLASH_ERR_CONTROLLER;
    }
    // A chip still erasing or writing for a run that was stopped answers
    // every read with its status bytes, which would be saved as the ROM.
    // Nothing is on the disk yet, so the signals still act at once here.
    if (wait_out_busy_chip(controller) == BusyChip::NOT_FINISHED) {
        report(ReportKind::REPORT_TEXT, 0, "The flash chip did not finish; no backup was taken\n");
        return FlashStatus::FLASH_ERR_ROM_READ;
    }
    open_write_window();
    return copy_rom(controller, backup_path, digest);
}

}  // namespace

BackupRecord last_backup;

FlashStatus backup_controller_bios(std::int32_t controller, const char* backup_path) {
    WriteLogDigest digest;
    last_backup = BackupRecord{};
    const FlashStatus status = back_up(controller, backup_path, digest);
    if (status == FlashStatus::FLASH_OK) {
        last_backup = {.made = true, .size = default_image_size, .sha256 = digest.hex()};
    }
    log_backup_result(controller, backup_path, status, default_image_size, last_backup.sha256);
    return end_of_backup(status, backup_path);
}
