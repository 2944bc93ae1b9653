// Built like the applier when it is linked with musl: exceptions must unwind
// through the program's frames, run destructors and reach the handler, and a
// failed operator new must throw std::bad_alloc. Exit status 0 when they do.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

int destroyed = 0;

struct Counted {
  ~Counted() { ++destroyed; }
};

[[gnu::noinline]] void allocate_too_much(size_t depth) {
  Counted guard;
  if (depth > 0) {
    allocate_too_much(depth - 1);
    return;
  }
  std::vector<std::string> names(1, "x");
  // More than the address space holds: malloc fails, operator new throws.
  names.reserve(static_cast<size_t>(-1) / (2 * sizeof(std::string)) - 1);
}

bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "musl runtime: %s\n", what);
  return ok;
}

}  // namespace

int main() {
  bool ok = true;
  bool caught = false;
  try {
    allocate_too_much(3);
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  ok &= check(caught, "std::bad_alloc did not reach its handler");
  ok &= check(destroyed == 4, "the frames' destructors did not all run");
  ok &= check(brindlex::error_text(ENAMETOOLONG) == "File name too long", "error texts are musl's");
  return ok ? 0 : 1;
}
