// Unique work file names, the same on every host.
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace brindlex {

namespace {
unsigned unique_name_counter = 0;
constexpr unsigned kLastUniqueName = 99999;
}  // namespace

std::string make_unique_name(std::string_view dir_prefix) {
  while (unique_name_counter < kLastUniqueName) {
    ++unique_name_counter;
    char tail[16];
    std::snprintf(tail, sizeof tail, "_T_%05u.TMP", unique_name_counter);
    std::string name = std::string(dir_prefix) + tail;
    if (!file_exists(name)) return name;
  }
  errno = EEXIST;
  return std::string();
}

void reset_unique_name_counter() { unique_name_counter = 0; }

}  // namespace brindlex
