// Saving a controller's current ROM to a file before it is overwritten.
#pragma once

#include <cstdint>
#include <string>

#include "report/flash_status.h"

inline constexpr std::uint32_t BACKUP_CHUNK_SIZE = 512;

// Saves the first `default_image_size` bytes of the controller's ROM into a
// new file at `backup_path` (mode 0600), after waiting for a chip that is
// still busy. A path where anything exists already is refused. From the
// file's creation to its end the signals of the write window are held: one
// that arrives before the last chunk has been read removes the file, one
// after it keeps the whole backup; either way the process then ends by the
// signal, and this function does not return.
// The last backup completed, for the run's account of it.
struct BackupRecord {
    bool made = false;
    std::uint32_t size = 0;
    std::string sha256;  // of the bytes written; empty if the digest failed
};
extern BackupRecord last_backup;

FlashStatus backup_controller_bios(std::int32_t controller, const char* backup_path);
