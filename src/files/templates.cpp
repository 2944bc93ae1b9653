#include "files/templates.h"

#include <array>

namespace brindlex {
namespace {

// A name or extension as matching sees it: a fixed number of positions,
// those past the part's end reading as NUL.
template <size_t N>
using MatchField = std::array<char, N>;

// Positions first..N-1 of part (shorter parts leave NUL behind them). For a
// template, the first '*' becomes '?' up to the last position.
template <size_t N>
MatchField<N> match_field(std::string_view part, size_t first, bool is_template) {
  MatchField<N> field{};
  for (size_t i = first; i < N && i < part.size(); ++i) {
    if (is_template && part[i] == '*') {
      for (size_t j = i; j < N; ++j) field[j] = '?';
      break;
    }
    field[i] = part[i];
  }
  return field;
}

// Both fields agree from position first on: a '?' takes any character or the
// end; anything else, the end included, must be equal. Both ending at the
// same position is a match.
template <size_t N>
bool fields_match(const MatchField<N>& pattern, const MatchField<N>& name, size_t first) {
  for (size_t i = first; i < N; ++i) {
    if (pattern[i] == '?') continue;
    if (pattern[i] != name[i]) return false;
    if (pattern[i] == '\0') return true;
  }
  return true;
}

constexpr size_t kNamePositions = 8;  // name positions 0..7
constexpr size_t kExtPositions = 4;   // the dot, then extension positions 1..3

}  // namespace

std::string entry_name(const PatchEntry& entry) {
  std::string name;
  for (uint8_t c : entry.name) {
    if (c == 0) break;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

std::string_view template_part(std::string_view argument) {
  return argument.substr(0, argument.find(';'));
}

std::optional<std::string_view> source_part(std::string_view argument) {
  const size_t template_end = argument.find(';');
  if (template_end == std::string_view::npos) return std::nullopt;
  const size_t begin = argument.find_first_not_of(';', template_end);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end = argument.find(';', begin);
  return argument.substr(begin, end == std::string_view::npos ? end : end - begin);
}

bool template_matches(std::string_view entry_name, std::string_view argument,
                      PathSyntax syntax) {
  PathParts pattern;
  PathParts name;
  split_path(template_part(argument), pattern, syntax);
  split_path(entry_name, name, syntax);
  if (pattern.name.empty()) pattern.name = "????????";
  if (pattern.ext.empty()) pattern.ext = ".???";

  const auto pattern_name = match_field<kNamePositions>(pattern.name, 0, true);
  const auto entry_base = match_field<kNamePositions>(name.name, 0, false);
  if (!fields_match(pattern_name, entry_base, 0)) return false;

  const auto pattern_ext = match_field<kExtPositions>(pattern.ext, 1, true);
  const auto entry_ext = match_field<kExtPositions>(name.ext, 1, false);
  return fields_match(pattern_ext, entry_ext, 1);
}

std::optional<size_t> select_argument(const PatchEntry& entry,
                                      std::span<const std::string> file_arguments,
                                      PathSyntax syntax) {
  if (file_arguments.empty()) return std::nullopt;
  const std::string name = entry_name(entry);
  if (name.empty()) return 0;
  for (size_t i = 0; i < file_arguments.size(); ++i) {
    if (template_matches(name, file_arguments[i], syntax)) return i;
  }
  return std::nullopt;
}

}  // namespace brindlex
