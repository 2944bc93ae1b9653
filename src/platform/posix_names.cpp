// Names on POSIX hosts: the DOS-like case rule for path components, renames
// that never replace, removal, existence tests, permission bits and the
// program's own path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_rename.h"

namespace brindlex {

namespace {

bool entry_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The one entry of dir whose name equals name with ASCII case ignored; none
// when there is no such entry or several.
std::optional<std::string> find_ignoring_case(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  bool several = false;
  while (dirent* e = readdir(d)) {
    if (!same_ignoring_case(e->d_name, name)) continue;
    if (found) {
      several = true;
      break;
    }
    found = e->d_name;
  }
  closedir(d);
  if (several) return std::nullopt;
  return found;
}

// The directory that holds the entry a host path names.
std::string parent_of(const std::string& host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

int current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return static_cast<int>(mask);
}

}  // namespace

std::string host_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool resolving = true;  // false once a component is missing: nothing below it exists
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = i;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    std::string_view comp = path.substr(i, end - i);
    if (comp.empty() || comp == "." || comp == ".." || !resolving) {
      out += comp;
    } else {
      std::string exact = out + std::string(comp);
      if (entry_exists(exact)) {
        out = std::move(exact);
      } else if (errno != ENOENT) {
        out = std::move(exact);
        resolving = false;
      } else if (auto match = find_ignoring_case(out, comp)) {
        out += *match;
      } else {
        out = std::move(exact);
        resolving = false;
      }
    }
    if (end >= path.size()) break;
    out += '/';
    i = end + 1;
  }
  return out;
}

bool rename_file(std::string_view from, std::string_view to) {
  std::string host_from = host_path(from);
  std::string host_to = host_path(to);
  if (detail::fault_injected(FaultPoint::Rename, host_from)) return false;
  if (detail::rename_at2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), detail::kRenameNoReplace) == 0) {
    detail::forget_on_interrupt(host_from);
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing: a new link refuses an
  // existing name just as well.
  if (link(host_from.c_str(), host_to.c_str()) != 0) return false;
  if (unlink(host_from.c_str()) != 0) {
    int err = errno;
    unlink(host_to.c_str());
    errno = err;
    return false;
  }
  detail::forget_on_interrupt(host_from);
  return true;
}

bool link_file(std::string_view existing, std::string_view new_name) {
  std::string host_from = host_path(existing);
  std::string host_to = host_path(new_name);
  if (detail::fault_injected(FaultPoint::Rename, host_from)) return false;
  return link(host_from.c_str(), host_to.c_str()) == 0;
}

bool exchange_files(std::string_view a, std::string_view b) {
  std::string host_a = host_path(a);
  std::string host_b = host_path(b);
  if (detail::fault_injected(FaultPoint::Rename, host_a)) return false;
  if (detail::rename_at2(AT_FDCWD, host_a.c_str(), AT_FDCWD, host_b.c_str(), detail::kRenameExchange) == 0) return true;
  if (errno == ENOSYS) errno = EINVAL;
  return false;
}

bool remove_file(std::string_view path) {
  std::string host = host_path(path);
  if (detail::fault_injected(FaultPoint::Remove, host)) return false;
  const bool removed = unlink(host.c_str()) == 0;
  const int error = errno;
  if (removed || error == ENOENT) detail::forget_on_interrupt(host);
  errno = error;
  return removed;
}

bool file_exists(std::string_view path) { return entry_exists(host_path(path)); }

bool is_directory(std::string_view path) {
  struct stat st;
  return stat(host_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(std::string_view path) {
  struct stat st;
  if (stat(host_path(path).c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return false;
}

bool is_link(std::string_view path) {
  struct stat st;
  return lstat(host_path(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_destination(std::string_view path) {
  const std::string host = host_path(path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
  char* real = realpath(host.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string destination(real);
  free(real);
  return destination;
}

bool copy_permissions(std::string_view model_path, std::string_view path, bool apply_umask) {
  struct stat st;
  if (stat(host_path(model_path).c_str(), &st) != 0) return false;
  const std::string host = host_path(path);
  // A copy made from a source is a new file, as cp makes it: the caller's,
  // with the source's permission bits less the umask, without set-id bits.
  if (apply_umask) return chmod(host.c_str(), st.st_mode & 0777 & ~static_cast<mode_t>(current_umask())) == 0;

  // A file that replaces another keeps its owner and group where the caller
  // may give them (root may; a user may keep a group of their own). Where
  // it cannot, the set-id bits go, as cp drops them: a user's set-user-id
  // program must never become the caller's.
  mode_t mode = st.st_mode & 07777;
  if (lchown(host.c_str(), st.st_uid, st.st_gid) != 0) lchown(host.c_str(), static_cast<uid_t>(-1), st.st_gid);
  struct stat now;
  if (lstat(host.c_str(), &now) != 0) return false;
  if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return chmod(host.c_str(), mode) == 0;
}

bool sync_parent_directory(std::string_view path) {
  std::string dir = parent_of(host_path(path));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = detail::host_sync(fd, dir);
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

std::string own_executable_path(std::string_view argv0) {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n > 0 && static_cast<size_t>(n) < buf.size()) {
    buf.resize(static_cast<size_t>(n));
    if (entry_exists(buf)) return buf;
  }
  return std::string(argv0);
}

}  // namespace brindlex
