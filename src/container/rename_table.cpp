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

// count names, each a length byte and the bytes, from pos on.
bool read_names(std::span<const uint8_t> bytes, size_t& pos, uint64_t count,
                std::vector<std::span<const uint8_t>>& names) {
  names.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (pos >= bytes.size()) return false;
    const size_t n = bytes[pos++];
    if (n > bytes.size() - pos) return false;
    const std::span<const uint8_t> name = bytes.subspan(pos, n);
    if (!is_word(name)) return false;
    names.push_back(name);
    pos += n;
  }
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
  RenameTable table;
  if (!read_names(bytes, pos, *count, table.old_names) ||
      !read_names(bytes, pos, *count, table.new_names) || pos != bytes.size())
    return std::nullopt;
  for (size_t i = 1; i < table.old_names.size(); ++i)
    if (!name_less(table.old_names[i - 1], table.old_names[i])) return std::nullopt;
  return table;
}

uint64_t rename_image(std::span<const uint8_t> old_image, const RenameTable& table, uint8_t* out) {
  uint64_t length = 0;
  auto put = [&](const uint8_t* bytes, size_t n) {
    if (out && n != 0) std::memcpy(out + length, bytes, n);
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
    if (!is_digit(image[i]) && end - i <= 255) {
      const std::span<const uint8_t> word(image + i, end - i);
      const auto at = std::lower_bound(table.old_names.begin(), table.old_names.end(), word, name_less);
      if (at != table.old_names.end() && !name_less(word, *at)) {
        put(image + plain, i - plain);
        const std::span<const uint8_t> to = table.new_names[static_cast<size_t>(at - table.old_names.begin())];
        put(to.data(), to.size());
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
    for (const auto& pair : pairs) {
      const std::string& name = side == 0 ? pair.first : pair.second;
      out.push_back(static_cast<uint8_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
  if (out.size() > kMaxRenameTable) return {};
  return out;
}

}  // namespace brindlex
