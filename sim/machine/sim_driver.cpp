#include "sim/machine/sim_driver.h"

#include "driver/driver_request.h"
#include "sim/machine/sim_events.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kvxsim {

// Everything known about one request, from decoding to its trace line.
struct SimDriver::Outcome {
    std::uint32_t code = 0;
    bool has_code = false;
    int controller = -1;
    bool rom_io = false;
    std::uint32_t address = 0;
    std::uint32_t direction = 0;
    std::uint32_t length = 0;
    DriverRequest record{};
    std::vector<std::uint8_t> data;  // written, or returned
    int error = 0;
    std::string reason;

    bool reject(int err, std::string why) {
        error = err;
        reason = std::move(why);
        return false;
    }
};

namespace {

std::string format(const char* fmt, auto... args) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

std::string code_text(std::uint32_t code) {
    return format("0x%04" PRIX32, code);
}

std::uint64_t value(std::uintptr_t v) {
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::unique_ptr<SimDriver> SimDriver::create(const Scenario& scenario, const std::string& root,
                                             DriverSetup setup, std::string& error) {
    if (scenario.timing == Timing::Datasheet && setup.clock == nullptr) {
        error = "datasheet timing needs the simulated clock";
        return nullptr;
    }
    std::unique_ptr<SimDriver> driver(new SimDriver);
    driver->scenario_ = scenario;
    driver->clock_ = scenario.timing == Timing::Datasheet ? setup.clock : nullptr;
    if (driver->clock_ != nullptr) {
        VirtualClock* clock = driver->clock_;
        driver->now_ = [clock] { return clock->monotonic_ns(); };
    } else {
        driver->now_ = std::move(setup.now);
    }
    // By request, the scenario's order kept among a request's events.
    std::vector<SimEvent>& events = driver->scenario_.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const SimEvent& a, const SimEvent& b) { return a.request < b.request; });
    driver->summary_path_ = std::move(setup.summary_path);
    driver->counts_.timing = scenario.timing;
    driver->started_ns_ = driver->clock_ns();
    driver->controllers_.resize(scenario.controllers.size());
    for (std::size_t i = 0; i < scenario.controllers.size(); ++i) {
        const ControllerSetup& model = scenario.controllers[i];
        Controller& c = driver->controllers_[i];
        if (!c.rom.open(rom_path(scenario, root, i), model.chip->size, model.rom_fill, error))
            return nullptr;
        c.chip =
            std::make_unique<FlashChip>(*model.chip, c.rom.bytes(), model.settings, driver->now_);
    }
    if (!setup.trace_path.empty() && !driver->trace_.open(setup.trace_path, error))
        return nullptr;
    return driver;
}

SimDriver::~SimDriver() {
    for (Controller& c : controllers_) {
        if (c.chip)
            c.chip->finish();
    }
    if (!summary_path_.empty())
        write_summary();
}

void SimDriver::node_opened(int fd, bool overlapping) {
    if (!trace_.enabled())
        return;
    trace_.note(format("open fd=%d%s", fd, overlapping ? " overlapping" : ""));
}

void SimDriver::node_closed(int fd) {
    if (trace_.enabled())
        trace_.note(format("close fd=%d", fd));
}

void SimDriver::flush_trace() {
    trace_.flush();
}

SimDriver::Outcome SimDriver::decode(const void* buffer, std::size_t size) {
    Outcome o;
    if (size != sizeof(DriverRequest)) {
        o.reject(EINVAL, format("record is %zu bytes, expected %zu", size, sizeof(DriverRequest)));
        return o;
    }
    std::memcpy(&o.record, buffer, sizeof o.record);
    const DriverRequest& r = o.record;
    if (r.magic != DRIVER_REQUEST_MAGIC) {
        o.reject(EINVAL, format("bad magic 0x%" PRIX64, value(r.magic)));
        return o;
    }
    o.code = static_cast<std::uint32_t>(r.code);
    o.has_code = true;

    // Fixed layouts: (in_size, out_size) with null buffers where a size is 0.
    auto layout = [&](std::uintptr_t in_size, std::uintptr_t out_size) {
        if (r.in_size != in_size || (in_size == 0) != (r.in_buffer == nullptr)) {
            return o.reject(EINVAL, format("input of %" PRIu64 " bytes at %p, expected %" PRIu64,
                                           value(r.in_size), r.in_buffer, value(in_size)));
        }
        if (r.out_size != out_size || (out_size == 0) != (r.out_buffer == nullptr)) {
            return o.reject(EINVAL, format("output of %" PRIu64 " bytes at %p, expected %" PRIu64,
                                           value(r.out_size), r.out_buffer, value(out_size)));
        }
        return true;
    };
    auto controller_index = [&]() {
        std::int32_t c = 0;
        std::memcpy(&c, r.in_buffer, sizeof c);
        o.controller = c;
        if (c < 0 || static_cast<std::size_t>(c) >= controllers_.size()) {
            return o.reject(EINVAL, format("no controller %" PRId32, c));
        }
        return true;
    };

    if (r.code > 0xFFFFFFFFu) {
        o.reject(EINVAL, "unknown code");
        return o;
    }
    switch (static_cast<DriverCode>(o.code)) {
    case DriverCode::DRV_GET_VERSION:
    case DriverCode::DRV_GET_CONTROLLER_COUNT:
        layout(0, 4);
        break;
    case DriverCode::DRV_GET_CONTROLLER_INFO:
        if (layout(4, CONTROLLER_INFO_SIZE))
            controller_index();
        break;
    case DriverCode::DRV_GET_PCI_ID:
        if (layout(4, 4))
            controller_index();
        break;
    case DriverCode::DRV_ROM_IO: {
        o.rom_io = true;
        if (r.in_buffer == nullptr || r.in_size < sizeof(RomIoHeader)) {
            o.reject(EINVAL, format("ROM input of %" PRIu64 " bytes", value(r.in_size)));
            break;
        }
        RomIoHeader h{};
        std::memcpy(&h, r.in_buffer, sizeof h);
        o.address = h.address;
        o.direction = h.direction;
        o.length = h.length;
        if (!controller_index())
            break;
        // The window check comes first: it also bounds the length used
        // to size the input below.
        const std::uint64_t window =
            controllers_[static_cast<std::size_t>(o.controller)].chip->model().size;
        if (h.length == 0 || std::uint64_t{h.address} + h.length > window) {
            o.reject(EINVAL, format("%" PRIu32 " bytes at 0x%" PRIX32 " outside the %" PRIu64
                                    "-byte window",
                                    h.length, h.address, window));
            break;
        }
        if (h.direction == ROM_IO_WRITE) {
            if (!layout(rom_write_input_size(h.length), 0))
                break;
            const auto* data = static_cast<const std::uint8_t*>(r.in_buffer) + sizeof h;
            o.data.assign(data, data + h.length);
        } else if (h.direction == ROM_IO_READ) {
            layout(sizeof h, h.length);
        } else {
            o.reject(EINVAL, format("direction %" PRIu32, h.direction));
        }
        break;
    }
    default:
        o.reject(EINVAL, "unknown code");
        break;
    }
    return o;
}

bool SimDriver::injected(const Outcome& o, unsigned index) const {
    for (const RequestFault& f : scenario_.faults) {
        switch (f.kind) {
        case FaultKind::FailRequest:
            if (f.value == index)
                return true;
            break;
        case FaultKind::FailCode:
            if (f.value == o.code)
                return true;
            break;
        case FaultKind::FailRead:
            if (o.rom_io && o.direction == ROM_IO_READ && o.controller == f.controller &&
                f.value >= o.address && f.value - o.address < o.length) {
                return true;
            }
            break;
        }
    }
    return false;
}

void SimDriver::perform(Outcome& o) {
    const DriverRequest& r = o.record;
    auto put = [&](const void* bytes, std::size_t n) {
        std::memcpy(r.out_buffer, bytes, n);
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        o.data.assign(p, p + n);
    };
    switch (static_cast<DriverCode>(o.code)) {
    case DriverCode::DRV_GET_VERSION:
        put(&scenario_.driver_version, 4);
        break;
    case DriverCode::DRV_GET_CONTROLLER_COUNT: {
        const std::int32_t count = scenario_.reported_count();
        put(&count, 4);
        break;
    }
    case DriverCode::DRV_GET_CONTROLLER_INFO: {
        // A plausible description: index, PCI identity, ROM window size
        // and a model string.
        std::uint8_t info[CONTROLLER_INFO_SIZE] = {};
        const auto c = static_cast<std::size_t>(o.controller);
        const std::uint32_t words[3] = {static_cast<std::uint32_t>(c),
                                        scenario_.controllers[c].pci_id,
                                        scenario_.controllers[c].chip->size};
        std::memcpy(info, words, sizeof words);
        std::snprintf(reinterpret_cast<char*>(info) + sizeof words, sizeof info - sizeof words,
                      "KVX simulated controller %zu", c);
        put(info, sizeof info);
        break;
    }
    case DriverCode::DRV_GET_PCI_ID:
        put(&scenario_.controllers[static_cast<std::size_t>(o.controller)].pci_id, 4);
        break;
    case DriverCode::DRV_ROM_IO: {
        FlashChip& chip = *controllers_[static_cast<std::size_t>(o.controller)].chip;
        if (o.direction == ROM_IO_WRITE) {
            for (std::uint32_t i = 0; i < o.length; ++i)
                chip.write(o.address + i, o.data[i]);
        } else {
            o.data.resize(o.length);
            for (std::uint32_t i = 0; i < o.length; ++i)
                o.data[i] = chip.read(o.address + i);
            std::memcpy(r.out_buffer, o.data.data(), o.data.size());
        }
        break;
    }
    }
}

// The events of request `index`. Requests only count up, so a cursor over
// the events sorted by request finds them without a search: a sweep plans
// thousands of stalls over millions of requests.
std::span<const SimEvent> SimDriver::due_events(unsigned index) {
    const std::vector<SimEvent>& events = scenario_.events;
    while (next_event_ < events.size() && events[next_event_].request < index)
        ++next_event_;
    std::size_t end = next_event_;
    while (end < events.size() && events[end].request == index)
        ++end;
    return std::span(events).subspan(next_event_, end - next_event_);
}

// A stalled program sends nothing for a while, and the chips' clocks run on
// meanwhile: the simulated clock moves on, or the wall clock is waited out.
// Counted timing has no clock, so a stall changes nothing there.
void SimDriver::stall(std::span<const SimEvent> due) {
    for (const SimEvent& event : due) {
        if (event.stall_us == 0)
            continue;
        const std::uint64_t duration = std::uint64_t{event.stall_us} * 1000u;
        if (clock_ != nullptr)
            clock_->advance(duration);
        else if (scenario_.timing == Timing::Real)
            wait_wall_clock(now_(), duration);
    }
}

void SimDriver::wait_wall_clock(std::uint64_t from, std::uint64_t duration) const {
    while (now_() - from < duration) {
        // Microseconds: a sleep would overshoot them many times.
    }
}

ssize_t SimDriver::handle_write(const void* buffer, std::size_t size) {
    const unsigned index = ++requests_;
    const std::span<const SimEvent> due = due_events(index);
    stall(due);
    const bool wall_clock = scenario_.timing == Timing::Real;
    const std::uint64_t started = wall_clock ? now_() : 0;
    Outcome o = decode(buffer, size);
    if (o.error == 0 && injected(o, index))
        o.reject(EIO, "injected fault");
    if (o.error == 0)
        perform(o);
    count(o);
    if (trace_.enabled())
        trace_.line(trace_line(index, o));
    fire_events(due);
    if (clock_ != nullptr)
        clock_->advance(REAL_REQUEST_NS);
    if (wall_clock)
        wait_wall_clock(started, REAL_REQUEST_NS);

    if (o.error != 0) {
        errno = o.error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

void SimDriver::count(const Outcome& o) {
    RunSummary& c = counts_;
    ++c.requests;
    if (o.error != 0)
        ++c.failed;
    if (!o.has_code)
        return;
    switch (static_cast<DriverCode>(o.code)) {
    case DriverCode::DRV_GET_VERSION:
        ++c.version;
        break;
    case DriverCode::DRV_GET_CONTROLLER_COUNT:
        ++c.count;
        break;
    case DriverCode::DRV_GET_CONTROLLER_INFO:
        ++c.info;
        break;
    case DriverCode::DRV_GET_PCI_ID:
        ++c.pci_id;
        break;
    case DriverCode::DRV_ROM_IO:
        if (o.direction == ROM_IO_WRITE) {
            ++c.rom_writes;
            c.rom_bytes_written += o.error == 0 ? o.length : 0;
            c.reads_since_write = 0;
            c.last_write_ns = clock_ns() - started_ns_;
        } else if (o.direction == ROM_IO_READ) {
            ++c.rom_reads;
            c.rom_bytes_read += o.error == 0 ? o.length : 0;
            ++c.reads_since_write;
        }
        break;
    }
}

// Counted timing has no time to tell; its runs are not slowed by reading
// the wall clock at every write.
std::uint64_t SimDriver::clock_ns() const {
    return scenario_.timing == Timing::Counted ? 0 : now_();
}

RunSummary SimDriver::summary() const {
    RunSummary s = counts_;
    s.elapsed_ns = clock_ns() - started_ns_;
    return s;
}

void SimDriver::write_summary() const {
    const std::string text = format_summary(summary());
    std::FILE* file = std::fopen(summary_path_.c_str(), "w");
    if (file == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string SimDriver::trace_line(unsigned index, const Outcome& o) {
    std::string line = format("request %u", index);
    if (o.has_code)
        line += " code=" + code_text(o.code);
    if (o.controller >= 0)
        line += format(" controller=%d", o.controller);
    if (o.rom_io && o.controller >= 0) {
        line += format(" address=0x%" PRIX32 " direction=%s length=%" PRIu32, o.address,
                       o.direction == ROM_IO_WRITE  ? "write"
                       : o.direction == ROM_IO_READ ? "read"
                                                    : "invalid",
                       o.length);
    }
    if (!o.data.empty())
        line += " data=" + hex_bytes(o.data);
    line += o.error == 0 ? " result=ok" : o.error == EIO ? " result=EIO" : " result=EINVAL";
    if (!o.reason.empty())
        line += " reason=" + o.reason;
    return line;
}

}  // namespace kvxsim
