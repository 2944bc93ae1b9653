#include "files/paths.h"

namespace brindlex {
namespace {

bool is_separator(char c, PathSyntax syntax) {
  return c == '\\' || (syntax != PathSyntax::Dos && c == '/');
}

bool has_drive(std::string_view path, PathSyntax syntax) {
  return syntax != PathSyntax::Posix && path.size() >= 2 && path[1] == ':';
}

}  // namespace

uint16_t split_path(std::string_view path, PathParts& parts, PathSyntax syntax) {
  parts = PathParts{};
  uint16_t flags = 0;

  std::string_view rest = path;
  if (has_drive(rest, syntax)) {
    flags |= SPLIT_DRIVE;
    parts.drive = rest.substr(0, 2);
    rest.remove_prefix(2);
  }

  // The extension is searched backwards from the end, no further than the
  // last separator: a dot in a directory is no extension.
  size_t name_end = rest.size();
  for (size_t i = rest.size(); i > 0; --i) {
    const char c = rest[i - 1];
    if (is_separator(c, syntax)) break;
    if (c == '.') {
      flags |= SPLIT_EXT;
      name_end = i - 1;
      parts.ext = rest.substr(name_end);
      break;
    }
  }

  size_t name_begin = 0;
  for (size_t i = name_end; i > 0; --i) {
    if (is_separator(rest[i - 1], syntax)) {
      flags |= SPLIT_DIR;
      name_begin = i;
      parts.dir = rest.substr(0, name_begin);
      break;
    }
  }

  parts.name = rest.substr(name_begin, name_end - name_begin);
  return flags;
}

std::string merge_path(std::string_view drive, std::string_view dir, std::string_view name,
                       std::string_view ext) {
  std::string path;
  path.reserve(drive.size() + dir.size() + name.size() + ext.size());
  path.append(drive).append(dir).append(name).append(ext);
  return path;
}

std::string merge_path(const PathParts& parts) {
  return merge_path(parts.drive, parts.dir, parts.name, parts.ext);
}

std::string name_only(std::string_view stored_name, PathSyntax syntax) {
  std::string_view name = stored_name;
  const size_t last_separator = name.find_last_of("/\\");
  if (last_separator != std::string_view::npos) name.remove_prefix(last_separator + 1);
  // "A:B:C" would split into drive "A:" and name "B:C", whose own split has
  // a drive again; drop them all.
  while (has_drive(name, syntax)) name.remove_prefix(2);
  return std::string(name);
}

}  // namespace brindlex
