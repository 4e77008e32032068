/*
 * Turns each write() on the simulated node into work on modelled flash chips. create() maps the
 * ROMs, builds a chip on each and fills the host table through which the shared decoder reaches
 * back into the driver. handle_write() then takes a request through a fixed order: stall, decode,
 * fault injection, performing, counting, tracing, events and the passing of time. An Outcome
 * carries the request, its data and its error along that path, so a failed request is still
 * counted but never reaches a chip.
 */
#include "sim/machine/sim_driver.h"

#include "driver/driver_request.h"
#include "sim/machine/driver_outcome.h"
#include "sim/machine/sim_events.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace kvxsim {

namespace {

SimDriver& driver_of(void* context) {
    return *static_cast<SimDriver*>(context);
}

// The caller's memory is this process's: its words are pointers here.
void* caller_address(std::uint64_t address) {
    return std::bit_cast<void*>(static_cast<std::uintptr_t>(address));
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
    // Kept under datasheet timing only, so a clock_ that is not null stands for that mode in the
    // rest of the driver.
    driver->clock_ = scenario.timing == Timing::Datasheet ? setup.clock : nullptr;
    if (driver->clock_ != nullptr) {
        VirtualClock* clock = driver->clock_;
        driver->now_ = [clock] { return clock->monotonic_ns(); };
    } else {
        driver->now_ = std::move(setup.now);
    }
    // By request, the scenario's order kept among a request's events.
    std::vector<SimEvent>& events = driver->scenario_.events;
    // Requests 7, 3, 7 become 3, 7, 7 with the first 7 still ahead of the second, which a plain
    // sort would not promise.
    std::stable_sort(events.begin(), events.end(),
                     [](const SimEvent& a, const SimEvent& b) { return a.request < b.request; });
    driver->summary_path_ = std::move(setup.summary_path);
    driver->started_ns_ = driver->clock_ns();
    driver->controllers_.resize(scenario.controllers.size());
    for (std::size_t i = 0; i < scenario.controllers.size(); ++i) {
        const ControllerSetup& model = scenario.controllers[i];
        Controller& c = driver->controllers_[i];
        // The ROM is opened first because the chip works on its mapping. Controller declares rom
        // before chip for the same reason: the chip is destroyed while the mapping still exists.
        if (!c.rom.open(rom_path(scenario, root, i), model.chip->size, model.rom_fill, error))
            return nullptr;
        c.chip =
            std::make_unique<FlashChip>(*model.chip, c.rom.bytes(), model.settings, driver->now_);
    }
    driver->set_up_host();
    if (!setup.trace_path.empty() && !driver->trace_.open(setup.trace_path, error))
        return nullptr;
    return driver;
}

// The controllers as the shared decoder, answers and counters see them.
void SimDriver::set_up_host() {
    std::uint32_t largest = 0;
    for (const Controller& c : controllers_)
        largest = std::max(largest, c.chip->model().size);
    // Room for a write as long as the largest ROM. The host keeps the raw pointer taken below, so
    // scratch_ must not be resized after this.
    scratch_.resize(largest);
    host_.context = this;
    host_.copy_in = [](void*, void* to, std::uint64_t address, std::size_t length) {
        std::memcpy(to, caller_address(address), length);
        return 0;
    };
    host_.controller_count = static_cast<int>(controllers_.size());
    host_.window_size = [](void* self, int index) {
        return driver_of(self).controllers_[static_cast<std::size_t>(index)].chip->model().size;
    };
    host_.pci_id = [](void* self, int index) {
        return driver_of(self).scenario_.controllers[static_cast<std::size_t>(index)].pci_id;
    };
    host_.elapsed_ns = [](void* self) {
        const SimDriver& driver = driver_of(self);
        return driver.clock_ns() - driver.started_ns_;
    };
    host_.version = scenario_.driver_version;
    host_.reported_count = scenario_.reported_count();
    host_.scratch = scratch_.data();
}

SimDriver::~SimDriver() {
    for (Controller& c : controllers_) {
        // A create() that failed part-way leaves controllers without a chip.
        if (c.chip)
            c.chip->finish();
    }
    if (!summary_path_.empty())
        write_summary();
}

ssize_t SimDriver::handle_write(const void* buffer, std::size_t size) {
    // Counted from 1, as the scenario's events are; a request that fails to decode takes a number
    // too.
    const unsigned index = ++requests_;
    const std::span<const SimEvent> due = due_events(index);
    stall(due);
    const bool wall_clock = scenario_.timing == Timing::Real;
    // Read after the stall, so that a stall does not use up the request's own 5,000 ns.
    const std::uint64_t started = wall_clock ? now_() : 0;
    Outcome o = decode(buffer, size);
    // A decoding error wins: the injected fault is considered only for a well-formed request.
    if (o.error == 0 && injected(o, index)) {
        o.error = EIO;
        o.reason = "injected fault";
    }
    if (o.error == 0)
        perform(o);
    // Counting and tracing come before the events, since a signal among those may end the program.
    kvx_count_request(&counts_, &o.request, o.error, &host_);
    if (trace_.enabled())
        trace_.line(trace_line(index, o));
    fire_events(due);
    // Moved on only after the chips have run, so performing a request does not itself advance the
    // simulated time they see.
    if (clock_ != nullptr)
        clock_->advance(REAL_REQUEST_NS);
    if (wall_clock)
        wait_wall_clock(started, REAL_REQUEST_NS);

    if (o.error != 0) {
        // Set last, because the tracing, events and waiting above may change errno.
        errno = o.error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// The record is in this process's memory and its words are its pointers.
SimDriver::Outcome SimDriver::decode(const void* buffer, std::size_t size) {
    Outcome o;
    char reason[160];
    // The decoder returns 0 or a negative errno: -EINVAL is stored as EINVAL.
    const int err = kvx_decode_request(&o.request, &host_, reinterpret_cast<std::uintptr_t>(buffer),
                                       size, sizeof(void*), reason, sizeof reason);
    if (err != 0) {
        o.error = -err;
        o.reason = reason;
    } else if (o.request.data != nullptr) {
        // Copied out of the decoder's buffer, so the Outcome owns its bytes.
        o.data.assign(o.request.data, o.request.data + o.request.length);
    }
    return o;
}

void SimDriver::perform(Outcome& o) {
    const kvx_request& r = o.request;
    void* out = caller_address(r.out_buffer);
    // Everything but ROM access is answered from the host table, without a bus cycle. The answer
    // is kept in the Outcome as well as given to the caller.
    if (r.code != KVX_ROM_IO) {
        std::uint8_t answer[CONTROLLER_INFO_SIZE];
        const std::size_t length = kvx_answer(&r, &host_, answer);
        std::memcpy(out, answer, length);
        o.data.assign(answer, answer + length);
        return;
    }
    FlashChip& chip = *controllers_[static_cast<std::size_t>(r.controller)].chip;
    if (r.direction == ROM_IO_WRITE) {
        // One cycle per byte in rising order: 3 bytes at 0x100 go to 0x100, 0x101 and 0x102. The
        // chip sees commands as sequences of writes, so neither order nor count may change.
        for (std::uint32_t i = 0; i < r.length; ++i)
            chip.write(r.address + i, o.data[i]);
    } else {
        o.data.resize(r.length);
        for (std::uint32_t i = 0; i < r.length; ++i)
            o.data[i] = chip.read(r.address + i);
        std::memcpy(out, o.data.data(), o.data.size());
    }
}

}  // namespace kvxsim
