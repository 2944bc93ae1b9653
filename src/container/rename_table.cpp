#include "container/rename_table.h"

#include <algorithm>
#include <cstring>

#include "container/compact.h"

namespace brindlex {
namespace {

bool name_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// The names of one side, whose lengths are lengths (none 0), from their
// bytes by columns at pos on, one after the other into out; their views go
// to names.
bool read_side(std::span<const uint8_t> bytes, size_t& pos, std::span<const uint8_t> lengths,
               uint8_t* out, std::vector<std::span<const uint8_t>>& names) {
  std::vector<uint32_t> at(lengths.size());
  uint32_t end = 0;
  uint8_t longest = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] == 0) return false;
    at[i] = end;
    end += lengths[i];
    longest = std::max(longest, lengths[i]);
  }
  if (end > bytes.size() - pos) return false;
  for (size_t k = 0; k < longest; ++k)
    for (size_t i = 0; i < lengths.size(); ++i)
      if (size_t{lengths[i]} > k) out[at[i] + k] = bytes[pos++];
  names.reserve(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) names.push_back({out + at[i], lengths[i]});
  return true;
}

}  // namespace

bool is_word(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 255 || is_digit(bytes[0])) return false;
  return std::all_of(bytes.begin(), bytes.end(), is_word_byte);
}

std::optional<RenameTable> read_rename_table(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  const std::optional<uint64_t> count = get_varint(bytes, pos);
  // Each pair takes four bytes at least.
  if (!count || *count == 0 || *count > kMaxRenamePairs || *count > bytes.size() / 4)
    return std::nullopt;
  const size_t n = static_cast<size_t>(*count);
  if (2 * n > bytes.size() - pos) return std::nullopt;
  const std::span<const uint8_t> lengths = bytes.subspan(pos, 2 * n);
  pos += 2 * n;
  size_t total = 0;
  for (uint8_t l : lengths) total += l;
  if (total != bytes.size() - pos) return std::nullopt;
  RenameTable table;
  table.names_bytes.resize(total);
  uint8_t* out = table.names_bytes.data();
  size_t old_total = 0;
  for (uint8_t l : lengths.first(n)) old_total += l;
  if (!read_side(bytes, pos, lengths.first(n), out, table.old_names) ||
      !read_side(bytes, pos, lengths.subspan(n), out + old_total, table.new_names))
    return std::nullopt;
  for (size_t i = 0; i < n; ++i)
    if (!is_word(table.old_names[i]) || !is_word(table.new_names[i]) ||
        (i != 0 && !name_less(table.old_names[i - 1], table.old_names[i])))
      return std::nullopt;
  return table;
}

namespace {

uint32_t name_hash(const uint8_t* bytes, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

}  // namespace

uint64_t rename_image(std::span<const uint8_t> old_image, const RenameTable& table, uint8_t* out,
                      uint64_t room) {
  // The old names in a hash table (open addressing, at least twice as many
  // slots as names; each slot the name's index + 1); words longer than the
  // longest old name are not looked up at all.
  const size_t count = table.old_names.size();
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<uint32_t> index(slots, 0);
  size_t longest = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> name = table.old_names[i];
    longest = std::max(longest, name.size());
    size_t at = name_hash(name.data(), name.size()) & (slots - 1);
    while (index[at] != 0) at = (at + 1) & (slots - 1);
    index[at] = static_cast<uint32_t>(i + 1);
  }
  auto find = [&](const uint8_t* word, size_t n) -> const std::span<const uint8_t>* {
    for (size_t at = name_hash(word, n) & (slots - 1); index[at] != 0; at = (at + 1) & (slots - 1)) {
      const std::span<const uint8_t> name = table.old_names[index[at] - 1];
      if (name.size() == n && std::memcmp(name.data(), word, n) == 0) return &table.new_names[index[at] - 1];
    }
    return nullptr;
  };

  uint64_t length = 0;
  auto put = [&](const uint8_t* bytes, size_t n) {
    if (out && n != 0 && length < room) std::memcpy(out + length, bytes, static_cast<size_t>(std::min<uint64_t>(n, room - length)));
    length += n;
  };
  const size_t size = old_image.size();
  const uint8_t* image = old_image.data();
  size_t plain = 0;  // start of the bytes not yet put
  for (size_t i = 0; i < size;) {
    if (!is_word_byte(image[i])) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < size && is_word_byte(image[end])) ++end;
    if (!is_digit(image[i]) && end - i <= longest) {
      if (const std::span<const uint8_t>* to = find(image + i, end - i)) {
        put(image + plain, i - plain);
        put(to->data(), to->size());
        plain = end;
      }
    }
    i = end;
  }
  put(image + plain, size - plain);
  return length;
}

std::vector<uint8_t> write_rename_table(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  auto word = [](const std::string& s) {
    return is_word({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  if (pairs.empty() || pairs.size() > kMaxRenamePairs) return {};
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!word(pairs[i].first) || !word(pairs[i].second) ||
        (i != 0 && pairs[i - 1].first == pairs[i].first))
      return {};
  std::vector<uint8_t> out;
  put_varint(out, pairs.size());
  for (int side = 0; side < 2; ++side)
    for (const auto& pair : pairs) out.push_back(static_cast<uint8_t>((side ? pair.second : pair.first).size()));
  for (int side = 0; side < 2; ++side)
    for (size_t k = 0; k < 255; ++k)
      for (const auto& pair : pairs) {
        const std::string& name = side ? pair.second : pair.first;
        if (name.size() > k) out.push_back(static_cast<uint8_t>(name[k]));
      }
  if (out.size() > kMaxRenameTable) return {};
  return out;
}

}  // namespace brindlex
