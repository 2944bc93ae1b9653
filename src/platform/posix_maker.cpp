// The host services that only the patch maker uses, on POSIX hosts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"

namespace brindlex {

std::optional<std::vector<std::string>> list_directory(std::string_view path) {
  DIR* dir = opendir(host_path(path).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool replace_file(std::string_view from, std::string_view to) {
  return std::rename(host_path(from).c_str(), host_path(to).c_str()) == 0;
}

bool set_file_mode(std::string_view path, unsigned mode) {
  return chmod(host_path(path).c_str(), static_cast<mode_t>(mode)) == 0;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace brindlex
