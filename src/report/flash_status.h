// Outcome codes of the flash engine; the numeric values are part of the
// tool's behaviour (callers and tests compare them) and must not change.
#pragma once

enum class FlashStatus : int {
    FLASH_OK = 0,
    FLASH_ERR_OPEN_IMAGE = 1,
    FLASH_ERR_BAD_IMAGE = 2,
    FLASH_ERR_NO_MEMORY = 3,
    FLASH_ERR_READ_IMAGE = 4,
    FLASH_ERR_WRITE_BACKUP = 5,
    FLASH_ERR_CREATE_BACKUP = 6,
    FLASH_ERR_NO_ADAPTER = 7,
    FLASH_ERR_UNSUPPORTED_CHIP = 8,
    FLASH_ERR_PROGRAM = 9,
    FLASH_ERR_ROM_READ = 10,
    FLASH_ERR_ERASE = 11,
    FLASH_ERR_PROTECTED = 12,
    FLASH_ERR_VERIFY = 13,
    FLASH_ERR_CONTROLLER = 14,
};
