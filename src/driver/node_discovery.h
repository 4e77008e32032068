// Finding the driver's node under /proc/scsi. The result is process-wide and
// resolved once, at the first request of the run.
#pragma once

#include <cstddef>

inline constexpr std::size_t DRIVER_NODE_PATH_SIZE = 256;

// Resolved node path, or scratch text after a failed resolution (the last
// directory tried), which keeps later requests from resolving again.
extern char driver_node_path[DRIVER_NODE_PATH_SIZE];

int locate_driver_node();
int read_driver_name_config();
int check_driver_name(char* text);
int find_first_node(const char* directory);

// Empties the node path so that the next request resolves afresh. The tool
// itself never does this; tests that run several scenarios in one process do.
void forget_driver_node();
