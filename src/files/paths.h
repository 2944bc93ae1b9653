// Paths cut into drive, directory, name and extension, and joined again.
//
// Three syntaxes are understood. The DOS one, in which patches and their
// command lines were first written: only '\' separates directories and a
// second character ':' makes the first two a drive. The POSIX one, which a
// user on Linux types: '/' and '\' both separate directories, and there are
// no drives, so a colon is an ordinary character. The Windows one, which a
// user on Windows types: the DOS syntax with '/' accepted as a separator
// too. Parts are strings of any length; nothing is cut to the old 8.3
// limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

enum class PathSyntax { Dos, Posix, Windows };

// The syntax of the paths that the user of this host types.
#if defined(_WIN32)
constexpr PathSyntax kHostPathSyntax = PathSyntax::Windows;
#else
constexpr PathSyntax kHostPathSyntax = PathSyntax::Posix;
#endif

// Presence flags returned by split_path. No flag reports a name; the values
// 4 and 1 are never set.
constexpr uint16_t SPLIT_DRIVE = 16;  // the path begins with a drive ("X:")
constexpr uint16_t SPLIT_DIR = 8;     // a separator follows the drive
constexpr uint16_t SPLIT_EXT = 2;     // a dot follows the last separator

// Joining drive, dir, name and ext in this order gives the path back.
struct PathParts {
  std::string drive;  // "X:" or empty (always empty in the POSIX syntax)
  std::string dir;    // up to and including the last separator, or empty
  std::string name;   // between the directory and the extension
  std::string ext;    // from the last dot behind the last separator, dot included
};

// Cuts path into parts (every part is overwritten) and returns the presence
// flags.
uint16_t split_path(std::string_view path, PathParts& parts,
                    PathSyntax syntax = kHostPathSyntax);

// The concatenation of the parts. No separator is added: a directory must
// already end in one and an extension must already begin with its dot.
std::string merge_path(std::string_view drive, std::string_view dir, std::string_view name,
                       std::string_view ext);
std::string merge_path(const PathParts& parts);

// The last component of a name taken from a patch, so that it can never
// lead the target path out of the directory the user chose: everything up
// to the last '/' or '\' is dropped whatever the syntax (the host layer
// hands both to the system as separators), and in the syntaxes with drives
// any leading drives as well. Splitting the result with the same syntax yields no drive
// and no directory.
std::string name_only(std::string_view stored_name, PathSyntax syntax = kHostPathSyntax);

}  // namespace brindlex
