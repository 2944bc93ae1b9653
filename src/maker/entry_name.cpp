/*
 * Accepts a name only if it has the 8.3 shape, copies its bytes into the fixed, zero-filled array
 * that records store, and turns such an array back into text.
 */
#include "maker/entry_name.h"

namespace brindlex {
namespace {

constexpr size_t kBaseMax = 8;
constexpr size_t kExtMax = 3;

bool name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u > 0x7E) return false;
  return std::string_view("\"*+,./:;<=>?[\\]|").find(c) == std::string_view::npos;
}

bool name_part(std::string_view part, size_t most) {
  if (part.empty() || part.size() > most) return false;
  for (char c : part)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

std::optional<EntryName> pack_entry_name(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  if (!name_part(base, kBaseMax)) return std::nullopt;
  // Only the first dot splits the name. A second one falls into the extension, where name_char
  // refuses it, and "abc." fails because its extension is empty.
  if (dot != std::string_view::npos && !name_part(name.substr(dot + 1), kExtMax))
    return std::nullopt;
  EntryName packed{};
  for (size_t i = 0; i < name.size(); ++i) packed[i] = static_cast<uint8_t>(name[i]);
  return packed;
}

std::string entry_name_text(const EntryName& name) {
  std::string text;
  for (uint8_t c : name) {
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

}  // namespace brindlex
