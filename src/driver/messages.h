// How the applier's runs write their messages: whole lines made of parts,
// and report_error with an error number saved earlier.
#pragma once

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace brindlex {

inline void say(std::initializer_list<std::string_view> parts) {
  std::string line;
  for (std::string_view p : parts) line.append(p);
  write_err_text(line);
}

// report_error names errno; a saved error number is put back first.
inline void report_saved_error(int error, std::string_view text) {
  errno = error;
  report_error(text);
}

}  // namespace brindlex
