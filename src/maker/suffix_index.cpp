#include "maker/suffix_index.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

namespace brindlex {
namespace {

uint64_t gram_hash(const uint8_t* p) {
  uint64_t h = 0;
  for (uint32_t i = 0; i < ForwardIndex::kGram; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h;
}

uint32_t bucket_of(const ForwardIndex& f, const uint8_t* p) {
  return static_cast<uint32_t>(gram_hash(p) >> (64 - f.bucket_bits));
}

void build_forward_index(std::span<const uint8_t> text, ForwardIndex& f) {
  f = ForwardIndex{};
  if (text.size() < ForwardIndex::kGram) return;
  const uint64_t samples = (text.size() - ForwardIndex::kGram) / ForwardIndex::kStep + 1;
  f.bucket_bits = 8;
  while (f.bucket_bits < 26 && (uint64_t{1} << f.bucket_bits) < samples) ++f.bucket_bits;
  const size_t buckets = size_t{1} << f.bucket_bits;
  // Counting sort: the positions of each bucket in ascending order.
  std::vector<uint32_t> bucket(samples);
  f.bucket_start.assign(buckets + 1, 0);
  for (uint64_t i = 0; i < samples; ++i) {
    bucket[i] = bucket_of(f, text.data() + i * ForwardIndex::kStep);
    ++f.bucket_start[bucket[i] + 1];
  }
  for (size_t b = 0; b < buckets; ++b) f.bucket_start[b + 1] += f.bucket_start[b];
  f.positions.resize(samples);
  std::vector<uint32_t> fill(f.bucket_start.begin(), f.bucket_start.end() - 1);
  for (uint64_t i = 0; i < samples; ++i)
    f.positions[fill[bucket[i]]++] = static_cast<uint32_t>(i * ForwardIndex::kStep);
}

}  // namespace

bool build_suffix_index(std::span<const uint8_t> text, SuffixIndex& index) {
  index.text = text;
  index.suffixes.clear();
  index.forward = ForwardIndex{};
  if (text.size() > kMaxIndexedLength) return false;
  if (text.empty()) return true;
  index.suffixes.resize(text.size());
  if (divsufsort(text.data(), index.suffixes.data(), static_cast<saidx_t>(text.size())) != 0)
    return false;
  build_forward_index(text, index.forward);
  return true;
}

std::optional<uint32_t> nearest_forward_match(const SuffixIndex& index,
                                              std::span<const uint8_t> pattern, uint32_t length,
                                              uint32_t from) {
  constexpr uint32_t kStep = ForwardIndex::kStep;
  constexpr uint32_t kGram = ForwardIndex::kGram;
  // Candidates tried per alignment: the nearest few, as some collide in
  // their bucket.
  constexpr int kTries = 4;
  const ForwardIndex& f = index.forward;
  const std::span<const uint8_t> text = index.text;
  if (f.positions.empty() || length < kStep + kGram - 1 || length > pattern.size()) return std::nullopt;
  std::optional<uint32_t> best;
  // A match at start holds the sampled position start + j for exactly one j
  // below kStep, and with it the gram of pattern at j.
  for (uint32_t j = 0; j < kStep; ++j) {
    const uint32_t b = bucket_of(f, pattern.data() + j);
    const auto first = f.positions.begin() + f.bucket_start[b];
    const auto last = f.positions.begin() + f.bucket_start[b + 1];
    auto it = std::lower_bound(first, last, uint64_t{from} + j,
                               [](uint32_t pos, uint64_t v) { return pos < v; });
    for (int t = 0; t < kTries && it != last; ++t, ++it) {
      const uint32_t start = *it - j;
      if (best && start >= *best) break;
      if (uint64_t{start} + length > text.size()) break;
      if (std::memcmp(text.data() + start, pattern.data(), length) == 0) {
        best = start;
        break;
      }
    }
  }
  return best;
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
