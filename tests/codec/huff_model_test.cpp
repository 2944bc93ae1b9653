// The model: initial state, priming, the update and its invariants, reuse
// of a model block and a failed allocation.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <random>

#include "codec_helpers.h"

namespace {
// Keep this set only around the one huff_create call under test, since it makes every non-throwing
// new in the program fail.
bool refuse_nothrow_new = false;
}  // namespace

// The model block is allocated with the non-throwing new; while the flag is
// set it fails as an exhausted heap would.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (refuse_nothrow_new) return nullptr;
  try {
    // Going through the ordinary new lets the ordinary delete free the block. The function is
    // noexcept, so an exception that got past the catch would end the program.
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace brindlex::testing {
namespace {

// Compares links, weights and the leaf index only. The window, its position and the counters are
// left to the caller, which lets a test expect an equal tree at a different window position.
bool same_tree(const HuffModel& a, const HuffModel& b) {
  for (int x = 0; x < kSlotCount; ++x) {
    const HuffNode& p = a.nodes[x];
    const HuffNode& q = b.nodes[x];
    if (p.child0 != q.child0 || p.child1 != q.child1 || p.parent != q.parent || p.weight != q.weight)
      return false;
  }
  return std::memcmp(a.leaf_slot, b.leaf_slot, sizeof a.leaf_slot) == 0;
}

TEST(HuffModel, InitialTreeGivesEverySymbolItsOwnEightBits) {
  auto m = new_model(false);
  EXPECT_EQ(check_invariants(*m), "");
  EXPECT_EQ(m->window_pos, 0);
  EXPECT_EQ(m->byte_count, 0u);
  for (int i = 0; i < kWindowSize; ++i) ASSERT_EQ(m->window[i], i % 256);
  for (int s = 0; s < kSymbolCount; ++s) {
    EXPECT_EQ(m->leaf_slot[s], s);
    // The window holds 1024 / 256 = 4 of each symbol, and the base weight of 1 makes 5.
    EXPECT_EQ(m->nodes[s].weight, 5);
    // Walk from the root with the symbol's bits, most significant first.
    unsigned x = kRootSlot;
    for (int bit = 7; bit >= 0; --bit) x = (s >> bit & 1) ? m->nodes[x].child1 : m->nodes[x].child0;
    EXPECT_EQ(x, static_cast<unsigned>(s));
  }
  // Each level pairs up the one below, so weights double from 5 at the leaves to the root's 1280,
  // which is 256 * 5.
  const struct { int first, last, weight; } levels[] = {
      {256, 383, 10}, {384, 447, 20}, {448, 479, 40}, {480, 495, 80},
      {496, 503, 160}, {504, 507, 320}, {508, 509, 640}, {510, 510, 1280}};
  for (auto level : levels)
    for (int x = level.first; x <= level.last; ++x) EXPECT_EQ(m->nodes[x].weight, level.weight) << x;
}

TEST(HuffModel, PrimingSetsTheControlStreamWeights) {
  auto m = new_model(true);
  EXPECT_EQ(check_invariants(*m), "");
  EXPECT_EQ(m->window_pos, 0);
  for (int i = 0; i < kWindowSize; ++i) {
    // Groups of four hold two zeros, one byte with a single bit and one with two adjacent bits.
    // The first group is 0, 0, 1, 3 and the second 0, 0, 2, 6.
    int expected = i % 4 < 2 ? 0 : i % 4 == 2 ? 1 << (i / 4 % 8) : 3 << (i / 4 % 7);
    ASSERT_EQ(m->window[i], expected) << i;
  }
  struct Row { std::vector<int> symbols; int weight; int min_bits, max_bits; };
  // The window has 1024 / 4 = 256 groups. Zero occurs 512 times, weight 513. The 8 single bits
  // occur 256 / 8 = 32 times each, weight 33. The 7 bit pairs do not divide 256 evenly: 7 * 36 =
  // 252, so the first four occur 37 times, weight 38, and the other three 36 times, weight 37.
  const Row rows[] = {
      {{0}, 513, 1, 1},
      {{1, 2, 4, 8, 16, 32, 64, 128}, 33, 5, 6},
      {{3, 6, 12, 24}, 38, 5, 6},
      {{48, 96, 192}, 37, 5, 6},
  };
  std::vector<bool> listed(kSymbolCount);
  for (const Row& row : rows) {
    for (int s : row.symbols) {
      listed[s] = true;
      EXPECT_EQ(m->nodes[m->leaf_slot[s]].weight, row.weight) << s;
      EXPECT_GE(code_length(*m, s), row.min_bits) << s;
      EXPECT_LE(code_length(*m, s), row.max_bits) << s;
    }
  }
  for (int s = 0; s < kSymbolCount; ++s) {
    if (listed[s]) continue;
    // These symbols are missing from the primed window and have just the base weight.
    EXPECT_EQ(m->nodes[m->leaf_slot[s]].weight, 1) << s;
    EXPECT_GE(code_length(*m, s), 10) << s;
    EXPECT_LE(code_length(*m, s), 11) << s;
  }
}

// Symbol sources of different make-up: each stresses other runs of equal
// weights (many weights of 1, one dominant symbol, a few rivals, drift).
struct Source {
  const char* name;
  // The callable may keep state between calls, as the bursts source does.
  std::function<int(std::mt19937&)> next;
};

std::vector<Source> sources() {
  return {
      {"uniform", [](std::mt19937& r) { return static_cast<int>(r() % 256); }},
      {"geometric", [](std::mt19937& r) { return std::min(255, static_cast<int>(std::geometric_distribution<>(0.3)(r))); }},
      {"one dominant", [](std::mt19937& r) { return r() % 16 ? 0 : static_cast<int>(r() % 256); }},
      {"few rivals", [](std::mt19937& r) { return static_cast<int>(r() % 3) * 85; }},
      {"bursts", [current = 0](std::mt19937& r) mutable {
         // The burst symbol changes about once in 200 draws, and three draws in four return it. A
         // symbol thus grows heavy and later drains out of the window. Each call of sources()
         // starts again from symbol 0.
         if (r() % 200 == 0) current = static_cast<int>(r() % 256);
         return r() % 4 ? current : static_cast<int>(r() % 256);
       }},
  };
}

TEST(HuffModel, InvariantsHoldAfterEveryUpdate) {
  for (bool primed : {false, true}) {
    for (const Source& source : sources()) {
      SCOPED_TRACE(std::string(source.name) + (primed ? ", primed" : ""));
      auto m = new_model(primed);
      std::mt19937 random(1234);
      // 6000 updates replace the 1024 window entries more than five times, so weights are tested
      // falling as well as rising.
      for (int i = 0; i < 6000; ++i) {
        huff_update(*m, source.next(random));
        std::string problem = check_invariants(*m);
        ASSERT_EQ(problem, "") << "after update " << i;
      }
    }
  }
}

TEST(HuffModel, WindowHoldsTheLastSymbols) {
  auto m = new_model(false);
  std::mt19937 random(7);
  std::vector<uint8_t> symbols(3000);
  for (auto& s : symbols) s = static_cast<uint8_t>(random() % 256);
  for (size_t i = 0; i < symbols.size(); ++i) {
    huff_update(*m, symbols[i]);
    // The position names the next entry to be overwritten and wraps to 0 after the last one.
    ASSERT_EQ(m->window_pos, (i + 1) % kWindowSize);
  }
  // 3000 = 2 * 1024 + 952: the oldest symbol sits at the next position.
  for (int k = 0; k < kWindowSize; ++k)
    EXPECT_EQ(m->window[(m->window_pos + k) % kWindowSize], symbols[symbols.size() - kWindowSize + k]);
}

// An update drops the oldest window symbol and adds the new one. When the two are equal the
// weights cancel out, and the leaves must not change slots either.
TEST(HuffModel, SymbolEqualToTheLeavingOneChangesNoWeight) {
  for (bool primed : {false, true}) {
    auto m = new_model(primed);
    std::mt19937 random(99);
    // Drawing from only 40 symbols makes the weights uneven before the comparison.
    for (int i = 0; i < 500; ++i) huff_update(*m, static_cast<int>(random() % 40));
    // A copy by value, since the update changes the model in place.
    HuffModel before = *m;
    int leaving = m->window[m->window_pos];
    huff_update(*m, leaving);
    EXPECT_TRUE(same_tree(before, *m));
    EXPECT_EQ(m->window_pos, (before.window_pos + 1) % kWindowSize);
  }
}

TEST(HuffModel, ReusedBlockStartsOverLikeANewOne) {
  std::unique_ptr<HuffModel> slot;
  HuffModel* first = huff_create(slot);
  ASSERT_NE(first, nullptr);
  huff_prime(*first);
  std::mt19937 random(5);
  for (int i = 0; i < 2000; ++i) huff_update(*first, static_cast<int>(random() % 7));
  // A value that creation does not produce by itself, so the later check for 0 shows that reuse
  // clears the counter.
  first->byte_count = 77;

  HuffModel* again = huff_create(slot);
  EXPECT_EQ(again, first);  // the block is reused, not replaced
  auto fresh = new_model(false);
  // The block was primed before, so equality with an unprimed model shows that priming does not
  // survive huff_create either.
  EXPECT_TRUE(same_tree(*again, *fresh));
  EXPECT_EQ(std::memcmp(again->window, fresh->window, sizeof fresh->window), 0);
  EXPECT_EQ(again->window_pos, 0);
  EXPECT_EQ(again->root, kRootSlot);
  EXPECT_EQ(again->byte_count, 0u);
}

TEST(HuffModel, FailedAllocationLeavesTheSlotEmpty) {
  std::unique_ptr<HuffModel> slot;
  refuse_nothrow_new = true;
  HuffModel* m = huff_create(slot);
  // The flag is lowered before any check runs, so that a failing check can still allocate for its
  // report.
  refuse_nothrow_new = false;
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(slot, nullptr);

  ASSERT_NE(huff_create(slot), nullptr);
  // A block that exists is reused, so a later entry needs no memory.
  refuse_nothrow_new = true;
  HuffModel* reused = huff_create(slot);
  refuse_nothrow_new = false;
  EXPECT_EQ(reused, slot.get());
}

// No encoder or decoder reset is called, so these zeros have to come from huff_create itself.
TEST(HuffModel, NewBlockHasClearBitsAndRepeatState) {
  std::unique_ptr<HuffModel> slot;
  HuffModel* m = huff_create(slot);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->bit_buffer, 0);
  EXPECT_EQ(m->bit_count, 0);
  EXPECT_EQ(m->history, 0u);
  EXPECT_EQ(m->repeat_count, 0);
  EXPECT_EQ(m->repeat_phase, 0);
}

}  // namespace
}  // namespace brindlex::testing
