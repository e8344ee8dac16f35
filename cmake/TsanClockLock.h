// Included first in every file of a ThreadSanitizer build (see
// ProjectOptions.cmake): timed waits on std::timed_mutex and std::shared_timed_mutex
// then go through pthread_mutex_timedlock and pthread_rwlock_timed*lock, which
// the sanitizer's runtime intercepts, instead of the clocklock calls, which it
// does not.
#pragma once
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif
