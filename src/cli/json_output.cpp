#include "cli/json_output.h"

#include <cstdio>

#include "cli/version.h"
#include "flash/backup.h"
#include "flash/write_log.h"
#include "flash/write_window.h"

namespace {

struct JsonDocument {
    bool requested = false;
    bool written = false;
    JsonValue mode;  // null until a mode is known
    JsonValue error;
    const char* backup_file = nullptr;
    JsonValue controllers = JsonValue::array();
    bool has_chips = false;
    JsonValue chips;
};

JsonDocument document;

// A held signal ends the run: what it interrupted has been said on
// standard error, and the document says it too before the process goes.
void finish_interrupted_document(int signal_number) {
    json_set_error("interrupted", interruption_words());
    finish_json_document(128 + signal_number);
}

}  // namespace

void request_json_document() {
    document.requested = true;
    set_signal_end_hook(finish_interrupted_document);
}

bool json_document_requested() {
    return document.requested;
}

std::FILE* human_output() {
    return document.requested ? stderr : stdout;
}

void json_set_mode(const char* mode) {
    document.mode = mode != nullptr ? JsonValue(mode) : JsonValue();
}

void json_set_error(const char* code, std::string_view message) {
    if (!document.error.is_null()) {
        return;
    }
    // The message as a line says it, without its line ends.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.remove_suffix(1);
    }
    document.error = {{"code", code}, {"message", message}};
}

void json_note_backup(const char* file) {
    document.backup_file = file;
}

void json_add_controller(JsonValue controller) {
    document.controllers.push_back(std::move(controller));
}

void json_set_chips(JsonValue chips) {
    document.has_chips = true;
    document.chips = std::move(chips);
}

int finish_json_document(int exit_status) {
    if (!document.requested || document.written) {
        return exit_status;
    }
    document.written = true;
    JsonValue out = {{"schema", JSON_SCHEMA_VERSION},
                     {"tool", {{"name", "kvxflash"}, {"version", KVXFLASH_VERSION}}},
                     {"mode", document.mode},
                     {"exit_status", exit_status & 0xFF},
                     {"error", document.error}};
    // The modes that may take a backup always say whether they did.
    if (document.backup_file != nullptr || document.mode == "update" || document.mode == "backup") {
        out["backup"] = document.backup_file != nullptr && last_backup.made
                            ? JsonValue{{"file", document.backup_file},
                                        {"size", last_backup.size},
                                        {"sha256", last_backup.sha256}}
                            : JsonValue();
    }
    out["controllers"] = document.controllers;
    if (document.has_chips) {
        out["chips"] = document.chips;
    }
    // File names and texts from the chip are not always UTF-8: their bytes
    // are replaced rather than failing the whole document.
    const std::string text =
        out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return whole && std::fflush(stdout) == 0 ? exit_status : -1;
}

JsonValue json_hex16(std::uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value & 0xFFFFU));
    return text;
}

JsonValue json_pci(std::uint32_t pci_id) {
    return {{"vendor", json_hex16(pci_id & 0xFFFFU)}, {"device", json_hex16(pci_id >> 16)}};
}

JsonValue json_status(FlashStatus status) {
    return flash_status_name(status);
}

JsonValue json_difference(std::uint32_t offset, std::uint8_t image, std::uint8_t rom) {
    return {{"offset", offset}, {"image", image}, {"rom", rom}};
}
