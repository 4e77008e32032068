// The modes beside flashing, for looking before (and after) an update:
// check, verify, backup only, and the chip list. Each returns the tool's
// exit status: 0, or -1 (255 to the shell).
#pragma once

#include <cstdint>
#include <span>

#include "cli/json_output.h"
#include "report/flash_status.h"

// For every controller, one line on standard error: its PCI identity, its
// flash chip and whether `image_path` would be flashed into it, or why not.
// Nothing is written to a chip; 0 when every controller would be flashed.
int run_check(const char* image_path, std::int32_t controller_count);

// For every controller, one line: whether its ROM holds `image_path` as a
// flash would have written it, or where it first differs. Only reads; 0
// when every controller holds it.
int run_verify(const char* image_path, std::int32_t controller_count);

// For every controller, on standard output: its PCI identity, its chip,
// the protected sectors of a chip that has them, the option ROM images its
// ROM holds, where the erased rest begins, the digests of the ROM and of
// its images, and whether it holds each of `image_paths`. Only reads; 0
// when every controller could be read and, with images given, holds one
// of them.
int run_info(std::span<char* const> image_paths, std::int32_t controller_count);

// The backup that -b takes, and nothing else.
int run_backup_only(const char* backup_path);

// The backup of controller 0 that --backup and -b take, with its account
// in the --json document (the file's digest, or why there is none).
FlashStatus back_up_for_run(const char* backup_path);

// The --json document's entry for a controller an update went to, from
// what its flash found (the engine's last flash) and its outcome; and for
// one it never went to.
JsonValue updated_controller_json(std::int32_t controller, FlashStatus status);
JsonValue untried_controller_json(std::int32_t controller);

// The supported chips on standard output, one line each in the order they
// are tried: ID, name, ID protocol, programming method.
int list_chips();
