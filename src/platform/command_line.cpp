// The split of a command tail into arguments, by the rules of the system the
// format comes from. Hosts whose shell has already split the command line
// (POSIX) take their arguments as they are.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace brindlex {

std::vector<std::string> split_command_tail(std::string_view tail) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < tail.size()) {
    if (tail[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (tail[i] == '"') {
      // Quoted: runs to the next unescaped quote, which ends it even without
      // a space behind, or to the end.
      for (++i; i < tail.size() && tail[i] != '"'; ++i) {
        const bool escape = tail[i] == '\\' && i + 1 < tail.size() &&
                            (tail[i + 1] == '"' || tail[i + 1] == '\\');
        if (escape) ++i;
        arg += tail[i];
      }
      if (i < tail.size()) ++i;  // the closing quote
    } else {
      for (; i < tail.size() && tail[i] != ' '; ++i) {
        if (tail[i] == '\\' && i + 1 < tail.size() && tail[i + 1] == '"') ++i;
        arg += tail[i];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace brindlex
