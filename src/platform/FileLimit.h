// The process's limit of open file descriptors.
#pragma once

namespace platform {

// Raises the soft limit of open files to the hard limit, as servers do: the
// usual soft limits (256 on macOS, 1024 on Linux) are met by a few thousand
// idle connections. On macOS the limit is also kept within what the kernel
// grants one process (kern.maxfilesperproc, else OPEN_MAX), since
// setrlimit refuses more. Failures leave the limit as it was.
void RaiseOpenFileLimit();

}  // namespace platform
