// The few pieces of the C++ runtime that the applier's musl build takes from
// here instead of the C++ library, which is built for the GNU C library. The
// language support (exceptions, operator new) comes from libsupc++ and the
// unwinder from libgcc_eh; both ask two things of the GNU C library that
// musl lacks, given here.
#include <cstdlib>
#include <exception>
#include <new>

extern "C" {

// The GNU C library's "no second thread yet" flag, which libsupc++ reads to
// skip atomic operations. Zero: always take the atomic path, right whatever
// the threads.
char __libc_single_threaded = 0;

// The GNU C library's lookup of a code address in the loaded objects. A
// static program has no other objects: the unwinder finds the program's own
// frames in the table that crtbeginT.o registers at start-up, before it asks.
struct dl_find_object;
int _dl_find_object(void*, dl_find_object*) { return -1; }

}  // extern "C"

// What the C++ library's containers call when a request cannot be met. The
// applier catches std::bad_alloc and ends the run with its message; the
// other errors are program faults and end it at once, as an uncaught
// exception would.
namespace std {
void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_length_error(const char*) { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
}  // namespace std

// An uncaught exception aborts without the verbose handler, which would
// bring the C++ library's symbol demangler (some 50 KB) into every stub.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}
