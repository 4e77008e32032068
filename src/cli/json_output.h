// The run's machine-readable account (--json): one document on standard
// output for every run, however it ends, so that a script never has to
// read the human text. The modes fill it in as they go; it is written
// once, as the process ends: on return from the entry, or when a held
// signal ends the run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "report/flash_status.h"

using JsonValue = nlohmann::ordered_json;

// The schema number of the document; raised when a field changes meaning
// or goes away, not when one is added.
inline constexpr int JSON_SCHEMA_VERSION = 1;

// --json was given: from now on the document is kept and written at the end.
void request_json_document();
bool json_document_requested();

// Where text meant for a reader goes: standard output, or standard error
// when standard output carries the document.
std::FILE* human_output();

// The mode the command line chose, by the document's name for it; null
// (the default) for a command line that could not be read.
void json_set_mode(const char* mode);

// Why the run ended before it had done what it was asked. The first error
// set is the one kept: what followed it is its consequence.
void json_set_error(const char* code, std::string_view message);

// The run takes a backup into `file`: the document tells what it holds
// once it is complete (the engine's last backup), and null until then.
void json_note_backup(const char* file);

// The backup noted above is complete (or failed): what a signal's document
// says of it is brought up to date.
void json_backup_done();

void json_add_controller(JsonValue controller);
void json_set_chips(JsonValue chips);

// Writes the document with the run's exit status (0 to 255), once; later
// calls write nothing. Returns `exit_status`, or -1 when the document
// could not be written whole.
int finish_json_document(int exit_status);

// Pieces of the document shared by the modes.
JsonValue json_hex16(std::uint32_t value);  // four lower-case hex digits
JsonValue json_pci(std::uint32_t pci_id);   // vendor in the low half, device in the high
JsonValue json_status(FlashStatus status);  // the engine's outcome by its stable name
// The first byte that differs, as the document gives it.
JsonValue json_difference(std::uint32_t offset, std::uint8_t image, std::uint8_t rom);
