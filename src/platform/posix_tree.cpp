// Directory trees on POSIX hosts: every name is looked up relative to an
// open directory (openat and its kin) with O_NOFOLLOW, so that a symbolic
// link planted in a tree cannot lead a stored path out of it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_rename.h"

namespace brindlex {
namespace {

// A single component: no separator and not "." or "..", which would step
// out of the directory by name.
bool is_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short at c_str(): "a\0b" would pass as one component and then act on
  // "a".
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The Directory owns fd from here on and closes it in its destructor, so a caller must not close
// it after a successful wrap.
DirectoryPtr wrap_directory(int fd, std::string path) {
  auto d = std::make_unique<Directory>();
  d->fd = fd;
  d->path = std::move(path);
  return d;
}

int open_dir_at(int base_fd, const char* name) {
  int fd;
  do {
    fd = openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat with O_NOFOLLOW|O_DIRECTORY reports a link as ENOTDIR on some
// kernels; the caller is told ELOOP for a link, whatever it leads to.
int refine_error(int base_fd, const char* name, int error) {
  struct stat st;
  // Only ENOTDIR is ambiguous. A plain file in the place of a directory keeps ENOTDIR, and a
  // lookup that fails here leaves the first error standing.
  if (error == ENOTDIR && fstatat(base_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return ELOOP;
  return error;
}

}  // namespace

Directory::~Directory() {
  if (fd >= 0) detail::host_close(fd);
}

void allow_many_open_files() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege; with the two equal there is
  // nothing to gain.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // where it is refused, the run goes on with the old limit
}

DirectoryPtr open_directory(std::string_view path) {
  // An empty path opens the current directory, but the Directory keeps the path as given. Links
  // are followed here, since O_NOFOLLOW is left out: only names below an opened directory are held
  // to the stricter rule.
  std::string host = host_path(path.empty() ? std::string_view(".") : path);
  int fd;
  do {
    fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return wrap_directory(fd, std::string(path));
}

// Walks relative one component at a time, holding one descriptor and trading it for the next
// level's. With made set, missing directories are created and listed relative to base, parents
// first: "a/b" under base "out" can add "a" and then "a/b", while path grows to "out/a" and
// "out/a/b". Directories made before a later failure stay on disk and in the list. An empty
// relative gives a second handle on base; "/a" and "a//b" hold an empty component and fail with
// EINVAL, but a trailing slash is accepted.
DirectoryPtr open_directory_beneath(Directory& base, std::string_view relative,
                                    std::vector<std::string>* made) {
  // A descriptor of its own, because the walk closes each level it leaves and base.fd must stay
  // open.
  int fd = open_dir_at(base.fd, ".");
  if (fd < 0) return nullptr;
  std::string path = base.path;
  std::string below;  // relative to base
  size_t begin = 0;
  while (begin < relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(begin, end - begin));
    begin = end + 1;
    if (!is_component(name)) {
      close(fd);
      errno = EINVAL;
      return nullptr;
    }
    if (!below.empty()) below += '/';
    below += name;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;

    int next = open_dir_at(fd, name.c_str());
    // A link, even a dangling one, does not give ENOENT under O_NOFOLLOW, so nothing is created
    // through or over it.
    if (next < 0 && errno == ENOENT && made) {
      if (detail::fault_injected(FaultPoint::Create, path) || mkdirat(fd, name.c_str(), 0777) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
      }
      made->push_back(below);
      // The new directory is opened by the same strict call, so a link put in its place meanwhile
      // is refused.
      next = open_dir_at(fd, name.c_str());
    }
    if (next < 0) {
      // The error is taken before close, which may overwrite errno.
      const int error = refine_error(fd, name.c_str(), errno);
      close(fd);
      errno = error;
      return nullptr;
    }
    close(fd);
    fd = next;
  }
  return wrap_directory(fd, std::move(path));
}

StreamPtr open_read_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string n(name);
  return detail::host_open_at(dir.fd, n.c_str(), path_in(dir, name), O_RDONLY | O_NOFOLLOW, 0,
                              true, false);
}

// A rename replaces or removes any file of a directory that may be written.
StreamPtr open_replaceable_in(Directory& dir, std::string_view name) { return open_read_in(dir, name); }

StreamPtr open_update_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string n(name);
  return detail::host_open_at(dir.fd, n.c_str(), path_in(dir, name), O_RDWR | O_NOFOLLOW, 0, true,
                              true);
}

StreamPtr create_in(Directory& dir, std::string_view name, unsigned mode) {
  if (!is_component(name)) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string path = path_in(dir, name);
  if (detail::fault_injected(FaultPoint::Create, path)) return nullptr;
  const std::string n(name);
  // O_EXCL makes an existing name fail with EEXIST, a dangling link included. The process umask
  // still takes bits away from mode.
  return detail::host_open_at(dir.fd, n.c_str(), path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                              mode & 07777, true, true);
}

bool exists_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) return false;
  struct stat st;
  // A link counts as existing whatever it leads to. False also covers a lookup that failed for
  // another reason, such as missing search permission.
  return fstatat(dir.fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Never replaces an existing target: it fails with EEXIST instead.
bool rename_in(Directory& dir, std::string_view from, std::string_view to) {
  if (!is_component(from) || !is_component(to)) {
    errno = EINVAL;
    return false;
  }
  if (detail::fault_injected(FaultPoint::Rename, path_in(dir, from))) return false;
  const std::string f(from), t(to);
  if (detail::rename_at2(dir.fd, f.c_str(), dir.fd, t.c_str(), detail::kRenameNoReplace) == 0) return true;
  // These two errors mean that the kernel or the file system lacks the flag; any other is a real
  // failure and is returned.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Without RENAME_NOREPLACE a new link refuses an existing name as well.
  if (linkat(dir.fd, f.c_str(), dir.fd, t.c_str(), 0) != 0) return false;
  // Both names now stand for the same file. If the old one cannot be removed, the new one is taken
  // back, so that a failure leaves the directory as it was.
  if (unlinkat(dir.fd, f.c_str(), 0) != 0) {
    const int error = errno;
    unlinkat(dir.fd, t.c_str(), 0);
    errno = error;
    return false;
  }
  return true;
}

bool exchange_in(Directory& dir, std::string_view a, std::string_view b) {
  if (!is_component(a) || !is_component(b)) {
    errno = EINVAL;
    return false;
  }
  if (detail::fault_injected(FaultPoint::Rename, path_in(dir, a))) return false;
  const std::string x(a), y(b);
  if (detail::rename_at2(dir.fd, x.c_str(), dir.fd, y.c_str(), detail::kRenameExchange) == 0) return true;
  // A swap has no substitute in separate steps, so both forms of "not supported" reach the caller
  // as EINVAL.
  if (errno == ENOSYS) errno = EINVAL;
  return false;
}

bool remove_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return false;
  }
  if (detail::fault_injected(FaultPoint::Remove, path_in(dir, name))) return false;
  // Without AT_REMOVEDIR a directory is refused, and a link is removed itself, not its target.
  return unlinkat(dir.fd, std::string(name).c_str(), 0) == 0;
}

bool remove_directory_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return false;
  }
  if (detail::fault_injected(FaultPoint::Remove, path_in(dir, name))) return false;
  // Only an empty directory goes, so contents have to be removed first.
  return unlinkat(dir.fd, std::string(name).c_str(), AT_REMOVEDIR) == 0;
}

// Makes created, renamed and removed entries durable; syncing a file alone does not promise that
// for its name.
bool sync_directory(Directory& dir) { return detail::host_sync(dir.fd, dir.path); }

std::optional<unsigned> file_mode(Stream& s) {
  struct stat st;
  if (s.fd < 0 || fstat(s.fd, &st) != 0) return std::nullopt;
  // Drops the file type bits: 0100644 becomes 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

// Belongs before set_stream_mode, since a change of owner can clear the set-user-ID and
// set-group-ID bits.
bool copy_owner(Stream& model, Stream& s) {
  struct stat want;
  if (model.fd < 0 || s.fd < 0 || fstat(model.fd, &want) != 0) return false;
  // Giving a file away usually needs privilege, while changing to one of the caller's own groups
  // does not, so the group is tried alone; -1 leaves the user as it is. The fstat below decides
  // the result: true only when both match.
  if (fchown(s.fd, want.st_uid, want.st_gid) != 0) fchown(s.fd, static_cast<uid_t>(-1), want.st_gid);
  struct stat now;
  return fstat(s.fd, &now) == 0 && now.st_uid == want.st_uid && now.st_gid == want.st_gid;
}

bool set_stream_mode(Stream& s, unsigned mode) {
  if (s.fd < 0) {
    errno = EBADF;
    return false;
  }
  // Unlike the mode given to create_in, this one is not reduced by the umask.
  return fchmod(s.fd, static_cast<mode_t>(mode & 07777)) == 0;
}

}  // namespace brindlex
