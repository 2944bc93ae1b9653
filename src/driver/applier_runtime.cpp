// The functions that the C++ library's containers call when a request
// cannot be met, for the builds that compile the applier alone (musl,
// Windows): the C++ library's own throw std::length_error and the like,
// whose classes bring its copy-on-write strings along, and an uncaught
// exception would print through the symbol demangler (some 50 KB). The
// applier catches std::bad_alloc and ends the run with its message; the
// other errors are program faults and end it at once, as an uncaught
// exception does.
#include <cstdlib>
#include <exception>
#include <new>

namespace std {
void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_length_error(const char*) { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
void __throw_bad_function_call() { abort(); }  // an empty std::function called
}  // namespace std

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}
// The verbose handler itself, which some builds of the C++ library name
// beside the handler above.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}
