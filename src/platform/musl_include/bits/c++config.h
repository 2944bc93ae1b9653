// The C++ library's configuration as installed (made for the GNU C library),
// less the thread functions musl does not have. The applier never waits on a
// clock, so nothing else changes.
#include_next <bits/c++config.h>

#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
