#include "maker/suffix_index.h"

#include <divsufsort.h>

namespace brindlex {

bool build_suffix_index(std::span<const uint8_t> text, SuffixIndex& index) {
  index.text = text;
  index.suffixes.clear();
  if (text.size() > kMaxIndexedLength) return false;
  if (text.empty()) return true;
  index.suffixes.resize(text.size());
  return divsufsort(text.data(), index.suffixes.data(), static_cast<saidx_t>(text.size())) == 0;
}

TextMatch longest_match(const SuffixIndex& index, std::span<const uint8_t> pattern) {
  const auto& sa = index.suffixes;
  const uint8_t* text = index.text.data();
  const size_t n = index.text.size();
  if (n == 0 || pattern.empty()) return {};

  // Binary search for the place of pattern among the sorted suffixes, with
  // the suffixes at lo and hi bracketing it: suffix(lo) < pattern <=
  // suffix(hi). Each comparison starts behind the prefix that both brackets
  // already share with the pattern, so a search costs about log n steps plus
  // the match length rather than their product.
  int64_t lo = -1;
  int64_t hi = static_cast<int64_t>(n);
  size_t lcp_lo = 0;
  size_t lcp_hi = 0;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    const size_t start = static_cast<size_t>(sa[mid]);
    const size_t limit = std::min(pattern.size(), n - start);
    size_t k = std::min(lcp_lo, lcp_hi);
    while (k < limit && text[start + k] == pattern[k]) ++k;
    const bool suffix_below = k < pattern.size() && (k == limit || text[start + k] < pattern[k]);
    if (suffix_below) {
      lo = mid;
      lcp_lo = k;
    } else {
      hi = mid;
      lcp_hi = k;
    }
  }
  TextMatch best;
  if (lo >= 0 && lcp_lo > 0) best = {static_cast<uint32_t>(sa[lo]), static_cast<uint32_t>(lcp_lo)};
  if (hi < static_cast<int64_t>(n) && lcp_hi > best.length)
    best = {static_cast<uint32_t>(sa[hi]), static_cast<uint32_t>(lcp_hi)};
  return best;
}

}  // namespace brindlex
