// Paths stored in a patch: where in the installation's tree an entry's file
// lies. A stored path is relative, '/'-separated UTF-8, and may never lead
// out of the directory the patch is applied in; one that breaks the rules
// makes the whole patch invalid before any file is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

enum class StoredPathVerdict {
  Ok,
  Empty,           // no path at all
  Absolute,        // begins with '/'
  Drive,           // begins with a drive ("C:")
  Backslash,       // holds a '\', a separator on other hosts
  Nul,             // holds a NUL byte
  EmptyComponent,  // "a//b", or a trailing '/'
  DotComponent,    // a component "." or ".."
  NotUtf8,         // not well-formed UTF-8 (overlong forms and surrogates included)
};

// The verdict on a stored path: Ok, or the first rule it breaks, tested in
// the order of the enumeration (so "/../x" is Absolute).
StoredPathVerdict check_stored_path(std::string_view path);

// What is wrong with a path of that verdict, for a message ("it leads out of
// the directory", ...). Empty for Ok.
std::string_view stored_path_problem(StoredPathVerdict verdict);

// The components of a path that check_stored_path accepts, in order. The
// views point into path.
std::vector<std::string_view> stored_path_components(std::string_view path);

}  // namespace brindlex
