// The simulated driver's summary: the shared request counters (counted in
// sim/request/, as the kernel module counts them) with the run's timing
// and length.
#include "sim/machine/sim_driver.h"

#include <cstdio>

namespace kvxsim {

RunSummary SimDriver::summary() const {
    const kvx_counters& c = counts_;
    RunSummary s;
    s.timing = scenario_.timing;
    s.requests = c.requests;
    s.version = c.version;
    s.count = c.count;
    s.info = c.info;
    s.pci_id = c.pci_id;
    s.rom_reads = c.rom_reads;
    s.rom_writes = c.rom_writes;
    s.rom_bytes_read = c.rom_bytes_read;
    s.rom_bytes_written = c.rom_bytes_written;
    s.failed = c.failed;
    s.reads_since_write = c.reads_since_write;
    s.elapsed_ns = clock_ns() - started_ns_;
    s.last_write_ns = c.last_write_ns;
    return s;
}

// At the program's exit (or a reload) nothing is left to fail but the
// message: whoever reads the summary finds none, and stderr says why.
void SimDriver::write_summary() const {
    std::string error;
    if (!write_summary_file(summary_path_, summary(), error))
        std::fprintf(stderr, "kvxsim: %s\n", error.c_str());
}

}  // namespace kvxsim
