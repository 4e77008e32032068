#include "cli/json_output.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>

#include "cli/version.h"
#include "flash/backup.h"
#include "flash/write_log.h"
#include "flash/write_window.h"

namespace {

struct JsonDocument {
    bool requested = false;
    JsonValue mode;  // null until a mode is known
    JsonValue error;
    const char* backup_file = nullptr;
    JsonValue controllers = JsonValue::array();
    bool has_chips = false;
    JsonValue chips;
};

JsonDocument document;

// Set once the document is being written, by the run's end or by a
// signal's handler: a second one is never begun.
volatile std::sig_atomic_t document_written = 0;

// The document as it stands, in the three pieces around what only the
// run's end knows (its exit status, and for a signal's handler the error
// too). The handler cannot build it, so it is rendered each time it
// changes, into the slot the handler does not read, and then handed over.
struct RenderedDocument {
    std::string head;   // up to the exit status's value
    std::string error;  // ,"error":{...}; empty while the error is null
    std::string tail;   // from the backup on, and the line's end
};
std::array<RenderedDocument, 2> rendered;
volatile std::sig_atomic_t rendered_slot = -1;

// File names and texts from the chip are not always UTF-8: their bytes
// are replaced rather than failing the whole document.
std::string dump(const JsonValue& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The members after the exit status and the error.
JsonValue document_rest() {
    JsonValue rest = JsonValue::object();
    // The modes that may take a backup always say whether they did.
    if (document.backup_file != nullptr || document.mode == "update" || document.mode == "backup") {
        rest["backup"] = document.backup_file != nullptr && last_backup.made
                             ? JsonValue{{"file", document.backup_file},
                                         {"size", last_backup.size},
                                         {"sha256", last_backup.sha256}}
                             : JsonValue();
    }
    rest["controllers"] = document.controllers;
    if (document.has_chips) {
        rest["chips"] = document.chips;
    }
    return rest;
}

JsonValue document_head() {
    return {{"schema", JSON_SCHEMA_VERSION},
            {"tool", {{"name", "kvxflash"}, {"version", KVXFLASH_VERSION}}},
            {"mode", document.mode}};
}

RenderedDocument render_document() {
    RenderedDocument pieces;
    std::string head = dump(document_head());
    head.pop_back();  // its closing brace: the exit status follows
    pieces.head = head + ",\"exit_status\":";
    pieces.error = document.error.is_null() ? "" : ",\"error\":" + dump(document.error);
    std::string rest = dump(document_rest());
    rest.erase(0, 1);  // its opening brace: it goes on the head's members
    pieces.tail = "," + rest + "\n";
    return pieces;
}

void render_for_signal() {
    if (!document.requested) {
        return;
    }
    const int slot = rendered_slot == 0 ? 1 : 0;
    rendered[static_cast<std::size_t>(slot)] = render_document();
    rendered_slot = slot;
}

void write_text(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(STDOUT_FILENO, text, size);
        if (done <= 0) {
            return;
        }
        text += done;
        size -= static_cast<std::size_t>(done);
    }
}

void write_text(const std::string& text) {
    write_text(text.data(), text.size());
}

// Decimal digits of 0 <= value < 1000, without the C library's formatting.
void write_number(int value) {
    char digits[4];
    std::size_t size = 0;
    if (value >= 100) {
        digits[size++] = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        digits[size++] = static_cast<char>('0' + value / 10 % 10);
    }
    digits[size++] = static_cast<char>('0' + value % 10);
    write_text(digits, size);
}

// A signal has arrived outside a write window, where its default action
// ends the process at once: the document as it stands goes out first, with
// the interruption as its error unless the run had one already. Only
// write(2) and raise(3) are used here.
void write_document_and_end(int number) {
    const int slot = rendered_slot;
    if (document_written == 0 && slot >= 0) {
        document_written = 1;
        const RenderedDocument& now = rendered[static_cast<std::size_t>(slot)];
        write_text(now.head);
        write_number(128 + number);
        if (now.error.empty()) {
            static constexpr char START[] =
                ",\"error\":{\"code\":\"interrupted\",\"message\":\"Interrupted by signal ";
            static constexpr char END[] = " before the run had ended.\"}";
            write_text(START, sizeof START - 1);
            write_number(number);
            write_text(END, sizeof END - 1);
        } else {
            write_text(now.error);
        }
        write_text(now.tail);
    }
    // SA_RESETHAND has put the default action back, and SA_NODEFER lets
    // the signal through at once.
    std::raise(number);
}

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
    render_for_signal();
    install_ending_signal_handler(write_document_and_end);
}

bool json_document_requested() {
    return document.requested;
}

std::FILE* human_output() {
    return document.requested ? stderr : stdout;
}

void json_set_mode(const char* mode) {
    document.mode = mode != nullptr ? JsonValue(mode) : JsonValue();
    render_for_signal();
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
    render_for_signal();
}

void json_note_backup(const char* file) {
    document.backup_file = file;
    render_for_signal();
}

void json_add_controller(JsonValue controller) {
    document.controllers.push_back(std::move(controller));
    render_for_signal();
}

void json_set_chips(JsonValue chips) {
    document.has_chips = true;
    document.chips = std::move(chips);
    render_for_signal();
}

void json_backup_done() {
    render_for_signal();
}

int finish_json_document(int exit_status) {
    if (!document.requested) {
        return exit_status;
    }
    // The signals a handler writes the document for wait until it is out
    // whole: the handler then finds it written, and only ends the process.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    if (document_written != 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return exit_status;
    }
    document_written = 1;
    const RenderedDocument pieces = render_document();
    const std::string text = pieces.head + std::to_string(exit_status & 0xFF) +
                             (pieces.error.empty() ? ",\"error\":null" : pieces.error) +
                             pieces.tail;
    const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return whole && flushed ? exit_status : -1;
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
