// File arguments ("file[;source]"): the template that picks the patch's
// entries and says where their targets lie, and the optional name of the
// file that holds the old release.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "container/records.h"
#include "files/paths.h"

namespace brindlex {

// The entry's stored name as text: its first 12 characters, up to the first
// NUL.
std::string entry_name(const PatchEntry& entry);

// The text before the first semicolon (the whole argument when it holds
// none). An argument that begins with a semicolon, an empty argument, and no
// argument at all (pass an empty text) give the empty template. The result
// views into argument.
std::string_view template_part(std::string_view argument);

// The first non-empty field behind the template: the text after the
// semicolon or run of semicolons that follows the template, up to the next
// semicolon or the end; none when there is no such field. The result views
// into argument.
std::optional<std::string_view> source_part(std::string_view argument);

// Whether the argument's template matches the entry name. Both are split
// with syntax; only name and extension are compared, the name in positions
// 0 to 7 and the extension in positions 1 to 3 behind its dot. '?' matches
// any character and also the end of the name; the first '*' turns itself
// and the rest of its part into '?'; letters are compared case-sensitively.
// An empty name part is "????????", an empty extension ".???".
bool template_matches(std::string_view entry_name, std::string_view argument,
                      PathSyntax syntax = kHostPathSyntax);

// Index of the file argument that serves the entry: the first one, in
// command-line order, whose template matches the entry's name; the first
// argument when the name is empty; none when no argument matches.
std::optional<size_t> select_argument(const PatchEntry& entry,
                                      std::span<const std::string> file_arguments,
                                      PathSyntax syntax = kHostPathSyntax);

}  // namespace brindlex
