// The host services that only the patch maker uses, on POSIX hosts.
#include <dirent.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace brindlex {

// A directory that cannot be opened gives nullopt, while an empty one gives an empty list, so
// callers can tell the two apart.
std::optional<std::vector<std::string>> list_directory(std::string_view path) {
  DIR* dir = opendir(host_path(path).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting by byte value makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike rename_file, this replaces an existing target, in one step; a target on another file
// system makes it fail.
bool replace_file(std::string_view from, std::string_view to) {
  return std::rename(host_path(from).c_str(), host_path(to).c_str()) == 0;
}

bool set_file_mode(std::string_view path, unsigned mode) {
  return chmod(host_path(path).c_str(), static_cast<mode_t>(mode)) == 0;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

// Blocks of 1 MiB (1 << 20) or more then get their own mapping, which free hands straight back to
// the system.
void return_large_blocks() {
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold: glibc raises its own after each large block freed,
  // and then keeps the next ones in the arenas of threads that have ended.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::optional<std::string> resolved_path(std::string_view path) {
  // Given a null buffer, realpath allocates the result, so it must be freed here once copied.
  char* resolved = realpath(host_path(path).c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string text = resolved;
  std::free(resolved);
  return text;
}

std::optional<PathIdentity> path_identity(std::string_view path, bool follow_links) {
  struct stat st;
  const std::string host = host_path(path);
  if ((follow_links ? stat(host.c_str(), &st) : lstat(host.c_str(), &st)) != 0) {
    // A missing path is an answer, not a failure: it yields a default PathIdentity. With
    // follow_links, a dangling link also ends here.
    if (errno == ENOENT) return PathIdentity{};
    return std::nullopt;
  }
  PathIdentity id;
  id.kind = S_ISREG(st.st_mode)   ? PathKind::Regular
            : S_ISDIR(st.st_mode) ? PathKind::Directory
            : S_ISLNK(st.st_mode) ? PathKind::Link
                                  : PathKind::Other;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

std::optional<unsigned> path_mode(std::string_view path) {
  struct stat st;
  if (stat(host_path(path).c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type bits: 0100755 becomes 0755.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace brindlex
