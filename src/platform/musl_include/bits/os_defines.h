// The C++ library's operating-system settings for a build against musl, in
// place of the GNU C library's (which test glibc versions with
// __GLIBC_PREREQ). Only the applier's musl build sees this directory.
#ifndef _GLIBCXX_OS_DEFINES
#define _GLIBCXX_OS_DEFINES 1

#define __NO_CTYPE 1
#define _GLIBCXX_NATIVE_THREAD_ID pthread_self()
#define _GLIBCXX_GTHREAD_USE_WEAK 0

#endif
