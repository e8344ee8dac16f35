/*
 * Raises the soft descriptor limit once, within what the system allows.
 */
#include "platform/FileLimit.h"

#include <sys/resource.h>

#include <algorithm>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#endif

namespace platform {

void RaiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t want = lim.rlim_max;
#if defined(__APPLE__)
    int perProc = 0;
    std::size_t size = sizeof perProc;
    rlim_t cap = OPEN_MAX;
    if (::sysctlbyname("kern.maxfilesperproc", &perProc, &size, nullptr, 0) == 0 && perProc > 0) {
        cap = static_cast<rlim_t>(perProc);
    }
    want = std::min(want, cap);
#endif
    // Leaves a soft limit that is already high enough alone: with 4096 in force and 1024 wanted,
    // going on would lower it.
    if (want <= lim.rlim_cur) return;
    lim.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform
