#include "maker/segments.h"

#include <algorithm>
#include <limits>

namespace brindlex {
namespace {

// How many more bytes an exact match must hold than the current diagonal
// agrees with over the same stretch before the scan leaves that diagonal.
// Smaller values follow code that moved by a few bytes sooner; larger ones
// escape less often. Four coded smallest on executables.
constexpr int64_t kSwitchMargin = 4;

// A segment grows through mismatches to the length at which
// kGrowWeight x agreeing positions - length is highest: as long as more than
// a third of the positions it gains agree. A changed position in a segment
// codes in about the bits of one inserted byte, an agreeing one in almost
// none, so a stretch in which a third agrees still aligns cheaper than it
// inserts; growing only while half agree left more of moved code to
// inserted bytes.
constexpr int64_t kGrowWeight = 3;

// Matches at least this long are moved to the nearest place that holds
// them too (the forward index needs kStep + kGram - 1 bytes).
constexpr int64_t kNearestMinLength = 64;
static_assert(kNearestMinLength >= ForwardIndex::kStep + ForwardIndex::kGram - 1);

uint32_t count_matches(std::span<const uint8_t> old_image, std::span<const uint8_t> new_image,
                       const Segment& s) {
  const uint64_t usable = s.old_pos < old_image.size()
                              ? std::min<uint64_t>(s.length, old_image.size() - s.old_pos)
                              : 0;
  uint32_t matches = 0;
  for (uint64_t i = 0; i < usable; ++i)
    matches += old_image[s.old_pos + i] == new_image[s.new_pos + i];
  return matches;
}

}  // namespace

std::vector<Segment> scan_segments(const SuffixIndex& old_index, std::span<const uint8_t> new_image,
                                   uint32_t begin, uint32_t end, uint32_t start_old) {
  const std::span<const uint8_t> old_image = old_index.text;
  const int64_t old_size = static_cast<int64_t>(old_image.size());
  auto agrees = [&](int64_t new_pos, int64_t offset) {
    const int64_t o = new_pos + offset;
    return o >= 0 && o < old_size && old_image[o] == new_image[new_pos];
  };

  std::vector<Segment> out;
  // The segment being grown starts at last_scan on the diagonal last_offset
  // (old position minus new position); scan looks for the next one.
  int64_t scan = begin;
  int64_t len = 0;
  int64_t last_scan = begin;
  int64_t last_pos = start_old;
  int64_t last_offset = int64_t{start_old} - begin;
  int64_t pos = 0;
  while (scan < end) {
    int64_t old_score = 0;
    scan += len;
    int64_t scored = scan;
    for (; scan < end; ++scan) {
      const TextMatch m = longest_match(old_index, new_image.subspan(scan, end - scan));
      len = m.length;
      pos = m.pos;
      for (; scored < scan + len; ++scored) old_score += agrees(scored, last_offset);
      // Leave the current diagonal only for an exact match that beats it by
      // more than a few bytes; stay when the match is the diagonal itself.
      if ((len == old_score && len != 0) || len > old_score + kSwitchMargin) break;
      old_score -= agrees(scan, last_offset);
    }
    if (len == old_score && scan != end) continue;

    // Grow the current segment forwards from last_scan, keeping the length
    // at which matches most outnumber mismatches.
    int64_t lenf = 0;
    {
      int64_t s = 0;
      int64_t best = 0;
      for (int64_t i = 0; last_scan + i < scan && last_pos + i < old_size;) {
        s += old_image[last_pos + i] == new_image[last_scan + i];
        ++i;
        if (s * kGrowWeight - i > best * kGrowWeight - lenf) {
          best = s;
          lenf = i;
        }
      }
    }
    // Of the places that hold the match, take the nearest at or after the
    // old end of the segment just grown: repetitive data holds a long match
    // in many places, and one behind that end, or far ahead of it, would
    // cost the chain this segment or the next.
    if (scan < end && len >= kNearestMinLength) {
      const int64_t cursor = std::max<int64_t>(0, last_pos + lenf);
      if (const auto q = nearest_forward_match(old_index, new_image.subspan(scan, end - scan),
                                               static_cast<uint32_t>(len),
                                               static_cast<uint32_t>(std::min(cursor, old_size))))
        pos = *q;
    }
    // Grow the new match backwards the same way.
    int64_t lenb = 0;
    if (scan < end) {
      int64_t s = 0;
      int64_t best = 0;
      for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
        s += old_image[pos - i] == new_image[scan - i];
        if (s * kGrowWeight - i > best * kGrowWeight - lenb) {
          best = s;
          lenb = i;
        }
      }
    }
    // Where the two grown ends overlap, split at the point that keeps the
    // most agreeing positions.
    if (last_scan + lenf > scan - lenb) {
      const int64_t overlap = (last_scan + lenf) - (scan - lenb);
      int64_t s = 0;
      int64_t best = 0;
      int64_t keep = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        s += new_image[last_scan + lenf - overlap + i] == old_image[last_pos + lenf - overlap + i];
        s -= new_image[scan - lenb + i] == old_image[pos - lenb + i];
        if (s > best) {
          best = s;
          keep = i + 1;
        }
      }
      lenf += keep - overlap;
      lenb -= keep;
    }
    if (lenf > 0) {
      Segment seg{static_cast<uint32_t>(last_scan), static_cast<uint32_t>(last_pos),
                  static_cast<uint32_t>(lenf), 0};
      seg.matches = count_matches(old_image, new_image, seg);
      out.push_back(seg);
    }
    last_scan = scan - lenb;
    last_pos = pos - lenb;
    last_offset = pos - scan;
  }
  return out;
}

namespace {

// Maximum over a range of slots, with the index of the element that holds it.
class MaxTree {
 public:
  explicit MaxTree(size_t n) {
    while (size_ < n) size_ *= 2;
    value_.assign(2 * size_, kNone);
    owner_.assign(2 * size_, -1);
  }
  void raise(size_t slot, int64_t v, int32_t owner) {
    size_t i = slot + size_;
    if (v <= value_[i]) return;
    value_[i] = v;
    owner_[i] = owner;
    for (i /= 2; i >= 1; i /= 2) {
      const size_t better = value_[2 * i] >= value_[2 * i + 1] ? 2 * i : 2 * i + 1;
      value_[i] = value_[better];
      owner_[i] = owner_[better];
    }
  }
  // Maximum over slots [lo, hi).
  std::pair<int64_t, int32_t> query(size_t lo, size_t hi) const {
    std::pair<int64_t, int32_t> best{kNone, -1};
    for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) take(best, lo++);
      if (hi & 1) take(best, --hi);
    }
    return best;
  }
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min() / 4;

 private:
  void take(std::pair<int64_t, int32_t>& best, size_t i) const {
    if (value_[i] > best.first) best = {value_[i], owner_[i]};
  }
  size_t size_ = 1;
  std::vector<int64_t> value_;
  std::vector<int32_t> owner_;
};

}  // namespace

std::vector<Segment> select_chain(const std::vector<Segment>& segments, const ChainWeights& weights) {
  const size_t n = segments.size();
  if (n == 0) return {};
  auto weight = [&](const Segment& s) {
    return int64_t{weights.match} * s.matches - int64_t{weights.mismatch} * (s.length - s.matches) -
           weights.transition;
  };
  // Slots are the segments' old end positions in sorted order.
  std::vector<uint64_t> ends(n);
  for (size_t i = 0; i < n; ++i) ends[i] = uint64_t{segments[i].old_pos} + segments[i].length;
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  auto slot_of = [&](uint64_t end) {
    return static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin());
  };
  auto slots_up_to = [&](uint64_t pos) {  // number of slots whose end is <= pos
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), pos) - ends.begin());
  };

  // whole: best chain value ending at a slot. cut: the same less the
  // segment's old end scaled by the match weight, for successors that start
  // inside it and lose their overlapping start.
  MaxTree whole(ends.size());
  MaxTree cut(ends.size());
  std::vector<int64_t> best(n);
  std::vector<int32_t> prev(n, -1);
  std::vector<uint32_t> trim(n, 0);
  int64_t top = 0;
  int32_t top_index = -1;
  for (size_t j = 0; j < n; ++j) {
    const Segment& s = segments[j];
    const uint64_t start = s.old_pos;
    const uint64_t end = start + s.length;
    const int64_t w = weight(s);
    best[j] = w;
    auto [v1, i1] = whole.query(0, slots_up_to(start));
    if (i1 >= 0 && v1 > 0) {
      best[j] = v1 + w;
      prev[j] = i1;
    }
    auto [v2, i2] = cut.query(slots_up_to(start), slot_of(end));
    if (i2 >= 0) {
      const int64_t value = v2 + weights.match * static_cast<int64_t>(start) + w;
      if (value > best[j]) {
        best[j] = value;
        prev[j] = i2;
        trim[j] = static_cast<uint32_t>(segments[i2].old_pos + segments[i2].length - start);
      }
    }
    const size_t slot = slot_of(end);
    whole.raise(slot, best[j], static_cast<int32_t>(j));
    cut.raise(slot, best[j] - weights.match * static_cast<int64_t>(end), static_cast<int32_t>(j));
    if (best[j] > top) {
      top = best[j];
      top_index = static_cast<int32_t>(j);
    }
  }

  std::vector<Segment> chain;
  for (int32_t j = top_index; j >= 0; j = prev[j]) {
    Segment s = segments[j];
    const uint32_t t = trim[j];
    s.new_pos += t;
    s.old_pos += t;
    s.length -= t;
    s.matches = s.matches > t ? s.matches - t : 0;
    chain.push_back(s);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace brindlex
