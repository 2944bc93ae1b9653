// Directory trees on Windows. A Directory holds its path (no handle); each
// component below it is looked at before it is used, and one that is a
// reparse point (a symbolic link or a junction) is refused, so that a
// stored path never leads out of the tree through one.
#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace brindlex {
namespace {

bool is_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The attributes of path as it stands (a link's own); INVALID_FILE_ATTRIBUTES
// with errno set when there is nothing there.
DWORD attributes(const std::string& path) {
  const std::optional<std::wstring> wide = detail::to_wide(path);
  if (!wide) return INVALID_FILE_ATTRIBUTES;
  const DWORD a = GetFileAttributesW(wide->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) detail::set_errno(GetLastError(), *wide);
  return a;
}

// A name in dir that may be opened as a file: not a link.
bool plain_entry(const Directory& dir, std::string_view name, std::string& path) {
  if (!is_component(name)) {
    errno = EINVAL;
    return false;
  }
  path = path_in(dir, name);
  const DWORD a = attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = ELOOP;
    return false;
  }
  return true;
}

DirectoryPtr make_directory_record(std::string path) {
  auto d = std::make_unique<Directory>();
  d->path = std::move(path);
  return d;
}

}  // namespace

Directory::~Directory() = default;

DirectoryPtr open_directory(std::string_view path) {
  const std::string host = host_path(path.empty() ? std::string_view(".") : path);
  if (!is_directory(host)) {
    if (errno == 0) errno = ENOTDIR;
    return nullptr;
  }
  return make_directory_record(host);
}

DirectoryPtr open_directory_beneath(Directory& base, std::string_view relative,
                                    std::vector<std::string>* made) {
  std::string path = base.path;
  std::string below;
  size_t begin = 0;
  while (begin < relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(begin, end - begin);
    begin = end + 1;
    if (!is_component(name)) {
      errno = EINVAL;
      return nullptr;
    }
    if (!below.empty()) below += '/';
    below += name;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += name;
    DWORD a = attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES && errno == ENOENT && made) {
      const std::optional<std::wstring> wide = detail::to_wide(path);
      if (!wide || detail::fault_injected(FaultPoint::Create, path)) return nullptr;
      if (!CreateDirectoryW(wide->c_str(), nullptr)) {
        detail::set_errno(GetLastError(), *wide);
        return nullptr;
      }
      made->push_back(below);
      a = FILE_ATTRIBUTE_DIRECTORY;
    }
    if (a == INVALID_FILE_ATTRIBUTES) return nullptr;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      errno = ELOOP;
      return nullptr;
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = ENOTDIR;
      return nullptr;
    }
  }
  return make_directory_record(path);
}

StreamPtr open_read_in(Directory& dir, std::string_view name) {
  std::string path;
  return plain_entry(dir, name, path) ? open_read(path) : nullptr;
}

StreamPtr open_update_in(Directory& dir, std::string_view name) {
  std::string path;
  return plain_entry(dir, name, path) ? open_update(path) : nullptr;
}

StreamPtr create_in(Directory& dir, std::string_view name, unsigned) {
  std::string path;
  if (!plain_entry(dir, name, path)) return nullptr;
  if (attributes(path) != INVALID_FILE_ATTRIBUTES) {
    errno = EEXIST;
    return nullptr;
  }
  return open_create(path);
}

bool exists_in(Directory& dir, std::string_view name) {
  return is_component(name) && attributes(path_in(dir, name)) != INVALID_FILE_ATTRIBUTES;
}

bool rename_in(Directory& dir, std::string_view from, std::string_view to) {
  if (!is_component(from) || !is_component(to)) {
    errno = EINVAL;
    return false;
  }
  return rename_file(path_in(dir, from), path_in(dir, to));
}

bool exchange_in(Directory& dir, std::string_view a, std::string_view b) {
  if (!is_component(a) || !is_component(b)) {
    errno = EINVAL;
    return false;
  }
  return exchange_files(path_in(dir, a), path_in(dir, b));
}

bool remove_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return false;
  }
  return remove_file(path_in(dir, name));
}

bool remove_directory_in(Directory& dir, std::string_view name) {
  if (!is_component(name)) {
    errno = EINVAL;
    return false;
  }
  const std::string path = path_in(dir, name);
  const std::optional<std::wstring> wide = detail::to_wide(path);
  if (!wide || detail::fault_injected(FaultPoint::Remove, path)) return false;
  if (RemoveDirectoryW(wide->c_str())) return true;
  detail::set_errno(GetLastError(), *wide);
  return false;
}

// Windows writes a directory's entries out with the files; there is
// nothing to sync.
bool sync_directory(Directory& dir) { return !detail::fault_injected(FaultPoint::Sync, dir.path); }

std::string unique_name_in(Directory& dir) {
  for (;;) {
    const std::string candidate = detail::next_unique_name();
    if (candidate.empty() || !exists_in(dir, candidate)) return candidate;
  }
}

// Permission bits do not exist on Windows.
std::optional<unsigned> file_mode(Stream&) { return std::nullopt; }
bool set_stream_mode(Stream&, unsigned) { return true; }

}  // namespace brindlex
