#include "maker/renames.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "container/rename_table.h"

namespace brindlex {
namespace {

// A statement: its bytes [begin, end) and the hash of its shape.
struct Statement {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint64_t key = 0;
};

// The length of the token at i: a word (or a run of word bytes that begins
// with a digit), else one byte.
size_t token_length(std::span<const uint8_t> image, size_t i) {
  if (!is_word_byte(image[i])) return 1;
  size_t end = i + 1;
  while (end < image.size() && is_word_byte(image[end])) ++end;
  return end - i;
}

bool is_short_word(const uint8_t* token, size_t n, size_t short_name) {
  return n <= short_name && !is_digit(token[0]) && is_word_byte(token[0]);
}

std::vector<Statement> statements(std::span<const uint8_t> image, size_t short_name) {
  std::vector<Statement> out;
  constexpr uint64_t kPrime = 0x100000001B3;
  uint64_t key = 0xCBF29CE484222325;
  size_t begin = 0;
  for (size_t i = 0; i < image.size();) {
    const size_t n = token_length(image, i);
    const uint8_t* token = image.data() + i;
    if (is_short_word(token, n, short_name)) {
      key = (key ^ 0x100) * kPrime;  // a masked name, whatever it is
    } else {
      for (size_t k = 0; k < n; ++k) key = (key ^ token[k]) * kPrime;
      key = (key ^ 0x200) * kPrime;  // the token ends
    }
    i += n;
    if (n == 1 && (*token == ';' || *token == '{' || *token == '}')) {
      out.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(i), key});
      key = 0xCBF29CE484222325;
      begin = i;
    }
  }
  if (begin < image.size())
    out.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(image.size()), key});
  return out;
}

// Pairs of equal keys in order, as a longest common subsequence would pair
// them where it can be found cheaply: equal ends are taken off, keys that
// occur once in both ranges anchor a longest increasing run, and the ranges
// between anchors are paired again the same way.
struct Range {
  uint32_t a0, a1, b0, b1;
};

std::vector<std::pair<uint32_t, uint32_t>> pair_statements(const std::vector<uint64_t>& a,
                                                           const std::vector<uint64_t>& b,
                                                           std::vector<Range> todo) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  struct Seen {
    uint32_t in_a = 0, in_b = 0, at_a = 0, at_b = 0;
  };
  std::unordered_map<uint64_t, Seen> seen;
  // Ranges that split badly are paired again and again: the work stays
  // within a bound of the sequences' lengths, and what is left unpaired
  // then only votes less.
  uint64_t budget = 64 * (uint64_t{a.size()} + b.size()) + 4096;
  while (!todo.empty()) {
    Range r = todo.back();
    todo.pop_back();
    while (r.a0 < r.a1 && r.b0 < r.b1 && a[r.a0] == b[r.b0]) pairs.push_back({r.a0++, r.b0++});
    while (r.a0 < r.a1 && r.b0 < r.b1 && a[r.a1 - 1] == b[r.b1 - 1]) pairs.push_back({--r.a1, --r.b1});
    if (r.a0 == r.a1 || r.b0 == r.b1) continue;
    const uint64_t work = uint64_t{r.a1 - r.a0} + (r.b1 - r.b0);
    if (work > budget) continue;
    budget -= work;
    seen.clear();
    for (uint32_t i = r.a0; i < r.a1; ++i) {
      Seen& s = seen[a[i]];
      ++s.in_a;
      s.at_a = i;
    }
    for (uint32_t j = r.b0; j < r.b1; ++j) {
      const auto it = seen.find(b[j]);
      if (it == seen.end()) continue;
      ++it->second.in_b;
      it->second.at_b = j;
    }
    // The unique pairs in the order of the old range.
    std::vector<std::pair<uint32_t, uint32_t>> unique;
    for (uint32_t i = r.a0; i < r.a1; ++i) {
      const Seen& s = seen[a[i]];
      if (s.in_a == 1 && s.in_b == 1) unique.push_back({i, s.at_b});
    }
    if (unique.empty()) continue;
    // The longest run increasing in the new range too (patience sorting).
    std::vector<uint32_t> tails;  // index into unique of the smallest tail of each length
    std::vector<int64_t> before(unique.size(), -1);
    for (uint32_t k = 0; k < unique.size(); ++k) {
      const auto at = std::lower_bound(tails.begin(), tails.end(), unique[k].second,
                                       [&](uint32_t t, uint32_t v) { return unique[t].second < v; });
      if (at != tails.begin()) before[k] = *(at - 1);
      if (at == tails.end()) tails.push_back(k);
      else *at = k;
    }
    std::vector<std::pair<uint32_t, uint32_t>> anchors;
    for (int64_t k = tails.back(); k >= 0; k = before[static_cast<size_t>(k)])
      anchors.push_back(unique[static_cast<size_t>(k)]);
    std::reverse(anchors.begin(), anchors.end());
    uint32_t a0 = r.a0;
    uint32_t b0 = r.b0;
    for (const auto& [i, j] : anchors) {
      pairs.push_back({i, j});
      if (a0 < i && b0 < j) todo.push_back({a0, i, b0, j});
      a0 = i + 1;
      b0 = j + 1;
    }
    if (a0 < r.a1 && b0 < r.b1) todo.push_back({a0, r.a1, b0, r.b1});
  }
  return pairs;
}

// Votes: old name, then new name, then count.
using Votes = std::unordered_map<std::string_view, std::unordered_map<std::string_view, uint32_t>>;

}  // namespace

bool looks_like_script(std::span<const uint8_t> image) {
  if (image.size() < kMinScript) return false;
  const uint8_t elf[] = {0x7F, 'E', 'L', 'F'};
  if (std::equal(elf, elf + 4, image.begin()) || (image[0] == 'M' && image[1] == 'Z')) return false;
  size_t zeros = 0;
  size_t control = 0;
  size_t words = 0;
  for (uint8_t b : image) {
    zeros += b == 0;
    control += (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
    words += is_word_byte(b);
  }
  return zeros <= image.size() / 1000 && control <= image.size() / 16 && words >= image.size() / 4;
}

std::vector<std::pair<std::string, std::string>> find_renames(std::span<const uint8_t> old_image,
                                                              std::span<const uint8_t> new_image,
                                                              const RenameOptions& options) {
  if (old_image.size() > kMaxRenamedImage || new_image.size() > kMaxRenamedImage) return {};
  const size_t short_name = std::clamp<size_t>(options.short_name, 1, 255);
  const std::vector<Statement> so = statements(old_image, short_name);
  const std::vector<Statement> sn = statements(new_image, short_name);
  std::vector<uint64_t> ko(so.size());
  std::vector<uint64_t> kn(sn.size());
  std::transform(so.begin(), so.end(), ko.begin(), [](const Statement& s) { return s.key; });
  std::transform(sn.begin(), sn.end(), kn.begin(), [](const Statement& s) { return s.key; });
  const std::vector<std::pair<uint32_t, uint32_t>> pairs =
      pair_statements(ko, kn, {{0, static_cast<uint32_t>(so.size()), 0, static_cast<uint32_t>(sn.size())}});

  auto view = [](std::span<const uint8_t> image, size_t at, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(image.data()) + at, n);
  };
  Votes votes;
  for (const auto& [i, j] : pairs) {
    const Statement& x = so[i];
    const Statement& y = sn[j];
    size_t p = x.begin;
    size_t q = y.begin;
    while (p < x.end && q < y.end) {
      const size_t m = token_length(old_image, p);
      const size_t n = token_length(new_image, q);
      if (is_short_word(old_image.data() + p, m, short_name)) {
        // The same shape puts a short word here on both sides, unless two
        // shapes share their hash.
        if (!is_short_word(new_image.data() + q, n, short_name)) break;
        ++votes[view(old_image, p, m)][view(new_image, q, n)];
      }
      p += m;
      q += n;
    }
  }
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& [from, counts] : votes) {
    std::string_view best;
    uint32_t most = 0;
    for (const auto& [to, count] : counts)
      if (count > most || (count == most && to < best)) {
        best = to;
        most = count;
      }
    if (best != from) renames.emplace_back(std::string(from), std::string(best));
  }
  std::sort(renames.begin(), renames.end());
  if (renames.size() > kMaxRenamePairs) renames.resize(kMaxRenamePairs);
  return renames;
}

}  // namespace brindlex
