#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "maker/diff_engine.h"
#include "maker/segments.h"
#include "maker/suffix_index.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::random_bytes;

// ------------------------------------------------------------ suffix index

TEST(SuffixIndex, LongestMatchAgreesWithBruteForce) {
  std::mt19937 rng(7);
  Bytes text(3000);
  for (auto& b : text) b = static_cast<uint8_t>("acgt"[rng() % 4]);
  SuffixIndex index;
  ASSERT_TRUE(build_suffix_index(text, index));
  for (int trial = 0; trial < 300; ++trial) {
    Bytes pattern;
    if (trial % 2) {  // a piece of the text, often with a changed byte
      const size_t at = rng() % text.size();
      pattern.assign(text.begin() + at, text.begin() + std::min(text.size(), at + 1 + rng() % 40));
      if (trial % 3) pattern[rng() % pattern.size()] = 'x';
    } else {
      pattern.resize(1 + rng() % 20);
      for (auto& b : pattern) b = static_cast<uint8_t>("acgtx"[rng() % 5]);
    }
    size_t best = 0;
    for (size_t s = 0; s < text.size(); ++s) {
      size_t k = 0;
      while (k < pattern.size() && s + k < text.size() && text[s + k] == pattern[k]) ++k;
      best = std::max(best, k);
    }
    const TextMatch m = longest_match(index, pattern);
    ASSERT_EQ(m.length, best) << "trial " << trial;
    ASSERT_TRUE(std::equal(pattern.begin(), pattern.begin() + m.length, text.begin() + m.pos));
  }
}

// In a repeated block every pattern occurs in many places, and the nearest
// at or after a position is found. Where the copies differ a little, the few
// candidates looked at may all fail; what is found is still a match there.
TEST(SuffixIndex, NearestForwardMatch) {
  Bytes text = random_bytes(1000, 8);
  for (int i = 0; i < 40; ++i) text.insert(text.end(), text.begin(), text.begin() + 1000);
  for (bool changed : {false, true}) {
    if (changed)
      for (size_t at : {5000u, 17003u, 30500u}) text[at] ^= 1;
    SuffixIndex index;
    ASSERT_TRUE(build_suffix_index(text, index));
    std::mt19937 rng(9);
    for (int trial = 0; trial < 300; ++trial) {
      const size_t at = rng() % (text.size() - 200);
      const uint32_t length = 64 + rng() % 100;
      const Bytes pattern(text.begin() + at, text.begin() + at + length);
      const uint32_t from = rng() % text.size();
      std::optional<uint32_t> want;
      for (size_t q = from; q + length <= text.size() && !want; ++q)
        if (std::equal(pattern.begin(), pattern.end(), text.begin() + q)) want = static_cast<uint32_t>(q);
      const std::optional<uint32_t> got = nearest_forward_match(index, pattern, length, from);
      if (!changed) {
        EXPECT_EQ(got, want) << trial;
      } else if (got) {
        EXPECT_GE(*got, from) << trial;
        ASSERT_LE(*got + length, text.size());
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), text.begin() + *got)) << trial;
      }
    }
  }
  SuffixIndex index;
  ASSERT_TRUE(build_suffix_index(text, index));
  // Too short to look up.
  EXPECT_EQ(nearest_forward_match(index, Bytes(text.begin(), text.begin() + 40), 40, 0), std::nullopt);
}

TEST(SuffixIndex, EmptyTextAndPattern) {
  SuffixIndex index;
  ASSERT_TRUE(build_suffix_index({}, index));
  EXPECT_EQ(longest_match(index, testing::to_bytes("abc")).length, 0u);
  const Bytes text = testing::to_bytes("abc");
  ASSERT_TRUE(build_suffix_index(text, index));
  EXPECT_EQ(longest_match(index, {}).length, 0u);
  EXPECT_EQ(longest_match(index, testing::to_bytes("abcd")).length, 3u);
}

// ------------------------------------------------------------ chain choice

TEST(SelectChain, KeepsHeaviestIncreasingChain) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<Segment> chain;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"crossing: the long one and what follows it win",
       {{0, 1000, 100, 100}, {200, 0, 500, 500}, {800, 1200, 100, 100}},
       {{200, 0, 500, 500}, {800, 1200, 100, 100}}},
      {"two small ones in order beat one crossing them",
       {{0, 0, 300, 300}, {300, 5000, 200, 200}, {600, 300, 300, 300}},
       {{0, 0, 300, 300}, {600, 300, 300, 300}}},
      {"overlap in the old image cuts the later segment's start",
       {{0, 0, 100, 100}, {100, 90, 100, 100}},
       {{0, 0, 100, 100}, {110, 100, 90, 90}}},
      {"a segment too small to pay for its escape is left out",
       {{0, 0, 1000, 1000}, {1000, 2000, 2, 2}},
       {{0, 0, 1000, 1000}}},
  };
  for (const Case& c : cases) {
    const auto chain = select_chain(c.segments, ChainWeights{});
    ASSERT_EQ(chain.size(), c.chain.size()) << c.name;
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].new_pos, c.chain[i].new_pos) << c.name;
      EXPECT_EQ(chain[i].old_pos, c.chain[i].old_pos) << c.name;
      EXPECT_EQ(chain[i].length, c.chain[i].length) << c.name;
    }
  }
}

// ------------------------------------------------------------ edit scripts

// Bytes the script has to carry in the patch: inserted bytes and aligned
// positions whose bytes differ.
uint64_t carried_bytes(const EditScript& script, const Bytes& old_image, const Bytes& new_image) {
  uint64_t carried = 0;
  size_t o = 0;
  size_t n = 0;
  for (const EditOp& op : script) {
    if (op.kind == EditKind::Align) {
      for (uint32_t i = 0; i < op.length; ++i, ++o, ++n) {
        const uint8_t old_byte = o < old_image.size() ? old_image[o] : 0xFF;
        carried += old_byte != new_image[n];
      }
    } else if (op.kind == EditKind::Insert) {
      carried += op.length;
      n += op.length;
    } else {
      o += op.length;
    }
  }
  return carried;
}

Bytes splice(const Bytes& a, size_t at, size_t erase, const Bytes& insert) {
  Bytes out(a.begin(), a.begin() + at);
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), a.begin() + at + erase, a.end());
  return out;
}

TEST(EditScript, IdenticalImagesGiveOneAlign) {
  for (size_t n : {1u, 100u, 5000u, 3000000u}) {
    const Bytes image = random_bytes(n, 1);
    const EditScript script = make_edit_script(image, image);
    ASSERT_EQ(script.size(), 1u) << n;
    EXPECT_EQ(script[0].kind, EditKind::Align);
    EXPECT_EQ(script[0].length, n);
  }
}

TEST(EditScript, EmptyImages) {
  const Bytes some = random_bytes(1000, 2);
  EXPECT_TRUE(make_edit_script({}, {}).empty());
  EXPECT_TRUE(make_edit_script(some, {}).empty());
  const EditScript from_nothing = make_edit_script({}, some);
  EXPECT_TRUE(script_fits(from_nothing, 0, some.size()));
  EXPECT_LE(carried_bytes(from_nothing, {}, some), some.size());
}

TEST(EditScript, FindsInsertsDeletesReplacementsAndMoves) {
  const Bytes old_image = random_bytes(200000, 3);
  const Bytes fresh = random_bytes(5000, 4);
  struct Case {
    const char* name;
    Bytes new_image;
    uint64_t must_carry;  // bytes that are nowhere in the old image
  };
  const Bytes block(old_image.begin() + 40000, old_image.begin() + 45000);
  Bytes moved = splice(old_image, 40000, 5000, {});
  moved = splice(moved, 150000, 0, block);
  Bytes swapped = splice(old_image, 10000, 0, Bytes(old_image.begin() + 190000, old_image.end()));
  swapped.resize(old_image.size());
  const Case cases[] = {
      {"insert in the middle", splice(old_image, 100000, 0, fresh), fresh.size()},
      {"insert at the start", splice(old_image, 0, 0, fresh), fresh.size()},
      {"append", splice(old_image, old_image.size(), 0, fresh), fresh.size()},
      {"delete in the middle", splice(old_image, 70000, 3000, {}), 0},
      {"delete the start", splice(old_image, 0, 3000, {}), 0},
      {"truncate", Bytes(old_image.begin(), old_image.end() - 3000), 0},
      {"replace with as many bytes", splice(old_image, 5000, 5000, fresh), fresh.size()},
      {"replace with fewer bytes", splice(old_image, 5000, 9000, fresh), fresh.size()},
      // A block moved forwards: one of its two places must be carried.
      {"move", moved, block.size()},
      {"tail moved to the front", swapped, 10000},
  };
  for (const Case& c : cases) {
    const EditScript script = make_edit_script(old_image, c.new_image);
    ASSERT_TRUE(script_fits(script, old_image.size(), c.new_image.size())) << c.name;
    EXPECT_LE(carried_bytes(script, old_image, c.new_image), c.must_carry + 16) << c.name;
  }
}

TEST(EditScript, RelocatedValuesStayOnOneDiagonal) {
  // Every 64 bytes a 32-bit little-endian value moves by the same amount, as
  // the addresses of relocated code do: the best script aligns everything.
  Bytes old_image = random_bytes(100000, 5);
  Bytes new_image = old_image;
  for (size_t at = 0; at + 4 <= new_image.size(); at += 64) {
    uint32_t v = new_image[at] | new_image[at + 1] << 8 | new_image[at + 2] << 16 |
                 static_cast<uint32_t>(new_image[at + 3]) << 24;
    v += 0x1234;
    for (int i = 0; i < 4; ++i) new_image[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  const EditScript script = make_edit_script(old_image, new_image);
  ASSERT_EQ(script.size(), 1u);
  EXPECT_EQ(script[0].kind, EditKind::Align);
}

TEST(EditScript, RandomEditsGiveScriptsThatFit) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t n = 1 + rng() % 60000;
    const Bytes old_image = random_bytes(n, 100 + trial);
    Bytes new_image = old_image;
    uint64_t edited = 0;
    const int edits = 1 + rng() % 12;
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (new_image.size() + 1);
      const size_t erase = std::min<size_t>(new_image.size() - at, rng() % 300);
      const Bytes insert = random_bytes(rng() % 300, 1000 + trial * 50 + e);
      new_image = splice(new_image, at, erase, insert);
      edited += insert.size() + 32;
      if (rng() % 4 == 0 && !new_image.empty()) {  // a changed byte
        new_image[rng() % new_image.size()] ^= 0x5A;
        edited += 1;
      }
    }
    const EditScript script = make_edit_script(old_image, new_image);
    ASSERT_TRUE(script_fits(script, old_image.size(), new_image.size())) << trial;
    EXPECT_LE(carried_bytes(script, old_image, new_image), edited) << trial;
  }
}

TEST(EditScript, ThreadCountDoesNotChangeValidity) {
  // Several megabytes so that the new image is scanned in pieces side by side.
  const Bytes old_image = random_bytes(6 << 20, 21);
  Bytes new_image = splice(old_image, 3 << 20, 777, random_bytes(999, 22));
  new_image = splice(new_image, 1 << 20, 0, random_bytes(5000, 23));
  for (unsigned threads : {1u, 4u}) {
    DiffOptions options;
    options.threads = threads;
    const EditScript script = make_edit_script(old_image, new_image, options);
    ASSERT_TRUE(script_fits(script, old_image.size(), new_image.size())) << threads;
    EXPECT_LE(carried_bytes(script, old_image, new_image), 999u + 5000u + 64u) << threads;
  }
}

// block repeated to length bytes.
Bytes repeated(const Bytes& block, size_t length) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = block[i % block.size()];
  return out;
}

// 100 random bytes inserted at each tenth given, and 50 bytes deleted
// behind the last one.
Bytes with_edits(Bytes image, std::initializer_list<int> tenths) {
  uint32_t seed = 500;
  for (int t : tenths) image = splice(image, image.size() * t / 10, 0, random_bytes(100, seed++));
  return splice(image, image.size() * 19 / 20, 50, {});
}

bool same_script(const EditScript& a, const EditScript& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const EditOp& x, const EditOp& y) {
    return x.kind == y.kind && x.length == y.length;
  });
}

// Repetitive images hold every long match in many places: the script must
// still cost about its edits, whatever the size and the thread count, and
// be the same with every thread count.
TEST(EditScript, RepetitiveImagesCostTheirEditsWithEveryThreadCount) {
  struct Case {
    const char* name;
    Bytes block;
  };
  const Case cases[] = {
      {"random 4 KiB block", random_bytes(4096, 51)},
      {"random 150 KB block", random_bytes(150000, 52)},
      {"zeros", Bytes(1, 0)},
      {"ABAB", Bytes{'A', 'B'}},
      {"not repetitive", random_bytes(5 << 20, 53)},
  };
  for (const Case& c : cases) {
    const Bytes old_image = repeated(c.block, 5 << 20);
    const Bytes new_image = with_edits(old_image, {1, 3, 5, 7, 9});
    EditScript first;
    for (unsigned threads : {1u, 2u, 7u}) {
      DiffOptions options;
      options.threads = threads;
      const EditScript script = make_edit_script(old_image, new_image, options);
      ASSERT_TRUE(script_fits(script, old_image.size(), new_image.size())) << c.name;
      // The edits, and at the seams between pieces of the scan what a
      // piece's first diagonal is off by (up to the images' difference in
      // length); the seams were where such images fell apart.
      EXPECT_LE(carried_bytes(script, old_image, new_image), 5 * 100u + 1000u) << c.name << " " << threads;
      if (threads == 1) first = script;
      EXPECT_TRUE(same_script(script, first)) << c.name << " " << threads;
    }
  }
}

TEST(EditScript, OldImageInWindows) {
  // An old image longer than one index is diffed in windows, each paired
  // with the same share of the new image.
  const Bytes old_image = random_bytes(50000, 31);
  const Bytes new_image = splice(old_image, 25000, 0, random_bytes(1000, 32));
  DiffOptions options;
  options.old_window = 10000;
  const EditScript script = make_edit_script(old_image, new_image, options);
  ASSERT_TRUE(script_fits(script, old_image.size(), new_image.size()));
  // Each seam may cost what the share of the new image is off by.
  EXPECT_LE(carried_bytes(script, old_image, new_image), 1000u + 5 * 1000u);
}

TEST(EditScript, FencedOldRangeFacesNoOtherNewByte) {
  // The old range holds the same bytes as the new one and as its
  // surroundings, so that without the fence aligning through it would pay.
  Bytes old_image = random_bytes(30000, 41);
  Bytes new_image = splice(old_image, 12000, 0, random_bytes(100, 42));
  const uint64_t old_pos = 20000;
  const uint64_t new_pos = old_pos + 100;
  DiffOptions options;
  options.fence = DiffFence{old_pos, 43, new_pos, 43};
  const EditScript script = make_edit_script(old_image, new_image, options);
  ASSERT_TRUE(script_fits(script, old_image.size(), new_image.size()));
  uint64_t o = 0;
  for (const EditOp& op : script) {
    if (op.kind == EditKind::Align) {
      const bool overlaps = o < old_pos + 43 && old_pos < o + op.length;
      EXPECT_FALSE(overlaps) << "aligned old " << o << ".." << o + op.length;
    }
    if (op.kind != EditKind::Insert) o += op.length;
  }
  EXPECT_LE(carried_bytes(script, old_image, new_image), 100u + 43u + 16u);
}

TEST(ScriptFits, ChecksLengthsAndDeletes) {
  EXPECT_TRUE(script_fits({{EditKind::Align, 10}}, 5, 10));  // aligning past the old end
  EXPECT_FALSE(script_fits({{EditKind::Align, 10}}, 5, 11));
  EXPECT_TRUE(script_fits({{EditKind::Delete, 5}, {EditKind::Insert, 3}}, 5, 3));
  EXPECT_FALSE(script_fits({{EditKind::Delete, 6}, {EditKind::Insert, 3}}, 5, 3));
  EXPECT_FALSE(script_fits({{EditKind::Align, 5}, {EditKind::Delete, 1}}, 5, 5));
}

}  // namespace
}  // namespace brindlex
