// The files the simulator writes about a run, the trace and the summary,
// hold ROM contents, and the programs under it may run as root with the
// file in a folder others can write, such as /tmp. So a symbolic link at
// the path is never followed (whoever planted it would choose the file
// written), and the file is kept to its owner, as a backup of the ROM is.
#pragma once

#include <string>

namespace kvxsim {

// Opens `path` for writing, with `flags` added (O_APPEND or O_TRUNC),
// creating it with mode 0600; an existing regular file that others may
// read is made 0600 as well. -1 if it cannot be, with `error` set to
// "<path>: cannot open <what>: <why>".
int open_private_file(const std::string& path, int flags, const char* what, std::string& error);

}  // namespace kvxsim
