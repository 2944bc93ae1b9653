// Unique work file names, the same on every host: "_T_NNNNN.TMP" from a
// counter that lives for the whole run.
#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {

namespace {
unsigned unique_name_counter = 0;
constexpr unsigned kLastUniqueName = 99999;
}  // namespace

namespace detail {

std::string next_unique_name() {
  if (unique_name_counter >= kLastUniqueName) {
    errno = EEXIST;
    return std::string();
  }
  ++unique_name_counter;
  std::string name = "_T_";
  name += decimal_text(unique_name_counter, 5);
  name += ".TMP";
  return name;
}

}  // namespace detail

std::string make_unique_name(std::string_view dir_prefix) {
  for (;;) {
    const std::string tail = detail::next_unique_name();
    if (tail.empty()) return tail;
    std::string name = std::string(dir_prefix) + tail;
    if (!file_exists(name)) return name;
  }
}

std::string unique_name_in(Directory& dir) {
  for (;;) {
    // make_unique_name's counter, tried against this directory.
    const std::string candidate = detail::next_unique_name();
    if (candidate.empty()) return candidate;
    if (!exists_in(dir, candidate)) return candidate;
  }
}

void reset_unique_name_counter() { unique_name_counter = 0; }

}  // namespace brindlex
