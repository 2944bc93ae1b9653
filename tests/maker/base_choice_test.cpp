// The choice of bases for a tree patch's entries: the sketch finds the
// same bytes wherever they lie, the plan offers a twin whose new release
// holds what an entry's old file lacks, and its order always puts a base
// before the entries built on it.
#include "maker/base_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>

#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::random_bytes;

size_t shared(const Sketch& a, const Sketch& b) {
  Sketch both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both.size();
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BaseChoice, TheSketchFindsTheSameBytesWhereverTheyLie) {
  const Bytes x = random_bytes(64 << 10, 1);
  const Sketch alone = sketch_of(x);
  // About one window in 64.
  EXPECT_GT(alone.size(), 700u);
  EXPECT_LT(alone.size(), 1400u);
  const Sketch shifted = sketch_of(join({random_bytes(777, 2), x, random_bytes(99, 3)}));
  EXPECT_GE(shared(alone, shifted), alone.size() - 2);
  EXPECT_LT(shared(alone, sketch_of(random_bytes(64 << 10, 4))), 3u);
  EXPECT_TRUE(std::is_sorted(alone.begin(), alone.end()));
  EXPECT_EQ(std::adjacent_find(alone.begin(), alone.end()), alone.end());
  EXPECT_TRUE(sketch_of(Bytes(31, 7)).empty());
}

TEST(BaseChoice, TwinsByName) {
  struct Case {
    const char* a;
    const char* b;
    bool twins;
  } cases[] = {
      {"plugins/babel.js", "plugins/babel.mjs", true},
      {"index.cjs", "index.mjs", true},
      {"index.d.ts", "index.mjs", true},
      {"lib/x.js", "esm/x.js", true},
      {"lib/x.js", "lib/y.js", false},
      {"a/x.js", "b/x.mjs", false},
      {"x.js", "x.js", false},
      {".npmrc", ".npmignore", false},
  };
  for (const Case& c : cases) EXPECT_EQ(twins_by_name(c.a, c.b), c.twins) << c.a << " " << c.b;
}

BaseInput patched(const std::string& path, const Bytes& old_image, const Bytes& new_image) {
  return {path, true, true, sketch_of(old_image), sketch_of(new_image), new_image.size()};
}

TEST(BaseChoice, ATwinWhoseNewReleaseHoldsTheChangeIsOfferedAndPlacedFirst) {
  const Bytes body = random_bytes(20000, 10), change = random_bytes(6000, 11);
  const Bytes js_old = join({random_bytes(100, 12), body});
  const Bytes js_new = join({random_bytes(100, 12), change, body});
  const Bytes mjs_old = join({random_bytes(90, 13), body});
  const Bytes mjs_new = join({random_bytes(90, 13), change, body});  // 10 bytes shorter
  const Bytes other = random_bytes(9000, 14);
  std::vector<BaseInput> inputs = {
      patched("a.mjs", mjs_old, mjs_new),
      patched("a.js", js_old, js_new),
      patched("b.bin", other, join({other, random_bytes(500, 15)})),  // nothing in common
      patched("same.txt", other, other),                               // nothing new
      {"gone.js", false, false, sketch_of(js_new), {}, 0},             // removed
  };
  const BasePlan plan = plan_bases(inputs);
  EXPECT_EQ(plan.order, (std::vector<size_t>{1, 0, 2, 3, 4}));
  EXPECT_EQ(plan.candidates[0], (std::vector<size_t>{1}));
  for (size_t i = 1; i < inputs.size(); ++i) EXPECT_TRUE(plan.candidates[i].empty()) << i;

  // A new release that cannot be handed on is never offered; a new file
  // (no old sketch) may take a base too.
  inputs[1].may_be_base = false;
  EXPECT_TRUE(plan_bases(inputs).candidates[0].empty());
  inputs[1].may_be_base = true;
  inputs[0].old_sketch.clear();
  EXPECT_EQ(plan_bases(inputs).candidates[0], (std::vector<size_t>{1}));
}

// A new file made of most of a removed file (moved or renamed), and a
// patched one that took a piece of it, are offered its old release; a file
// that shares nothing with it, or whose own old file already holds what it
// shares, is not, and the offer goes to the removal that holds the most.
TEST(BaseChoice, TheOldReleaseOfARemovedFileIsOfferedToWhatItWentInto) {
  const Bytes gone = random_bytes(20000, 20), other_gone = random_bytes(9000, 21);
  const Bytes own = random_bytes(5000, 22), unrelated = random_bytes(7000, 23);
  auto removal = [](const std::string& path, const Bytes& old_image) {
    BaseInput in{path, false, false, sketch_of(old_image), {}, 0};
    in.removes = true;
    return in;
  };
  const std::vector<BaseInput> inputs = {
      patched("new/renamed.js", {}, join({random_bytes(50, 24), gone})),
      patched("took.js", own, join({own, std::vector<uint8_t>(gone.begin(), gone.begin() + 6000)})),
      patched("kept.js", gone, join({gone, random_bytes(300, 25)})),  // its own old file has it
      patched("fresh.js", {}, unrelated),
      patched("both.js", {}, join({other_gone, std::vector<uint8_t>(gone.begin(), gone.begin() + 3000)})),
      removal("old/renamed.js", gone),
      removal("old/other.js", other_gone),
  };
  const BasePlan plan = plan_bases(inputs);
  EXPECT_EQ(plan.removed[0], std::optional<size_t>(5));
  EXPECT_EQ(plan.removed[1], std::optional<size_t>(5));
  EXPECT_EQ(plan.removed[2], std::nullopt);
  EXPECT_EQ(plan.removed[3], std::nullopt);
  EXPECT_EQ(plan.removed[4], std::optional<size_t>(6));
  EXPECT_EQ(plan.removed[5], std::nullopt);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto at = [&](size_t k) {
      return std::find(plan.order.begin(), plan.order.end(), k) - plan.order.begin();
    };
    if (plan.removed[i]) {
      EXPECT_LT(at(i), at(*plan.removed[i])) << i;
    }
  }
}

// Random trees of files that share pieces: whatever is chosen, the order
// holds every input once, each candidate before the entry it is offered to,
// never the entry itself nor one that makes no new release, and the same
// inputs give the same plan.
TEST(BaseChoice, ThePlanIsAnOrderThatPutsBasesFirst) {
  std::mt19937 rng(17);
  std::vector<Bytes> pool;
  for (uint32_t i = 0; i < 12; ++i) pool.push_back(random_bytes(3000, 100 + i));
  auto pieces = [&] {
    Bytes out;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      const Bytes& p = pool[rng() % pool.size()];
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<BaseInput> inputs;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      const Bytes old_image = rng() % 4 ? pieces() : Bytes{};
      const Bytes new_image = pieces();
      std::string name = "f";
      name += std::to_string(i);
      BaseInput in = patched(name, old_image, new_image);
      if (rng() % 5 == 0) in.builds = in.may_be_base = false;
      if (rng() % 7 == 0) in.may_be_base = false;
      inputs.push_back(in);
    }
    const size_t most = 1 + rng() % 3;
    const BasePlan plan = plan_bases(inputs, most);
    ASSERT_EQ(plan.order.size(), n);
    std::vector<size_t> place(n, n);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_LT(plan.order[k], n);
      ASSERT_EQ(place[plan.order[k]], n) << "placed twice";
      place[plan.order[k]] = k;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!inputs[i].builds) {
        EXPECT_TRUE(plan.candidates[i].empty());
      }
      for (size_t c : plan.candidates[i]) {
        EXPECT_NE(c, i);
        EXPECT_TRUE(inputs[c].may_be_base);
        EXPECT_LT(place[c], place[i]);
      }
    }
    const BasePlan again = plan_bases(inputs, most);
    EXPECT_EQ(again.order, plan.order);
    EXPECT_EQ(again.candidates, plan.candidates);
  }
}

// Bytes that most files of a tree carry (a licence header) point to no twin:
// a sample held by more than 64 new releases is passed over, one held by
// fewer still counts.
TEST(BaseChoice, BoilerplateThatManyFilesShareOffersNoBase) {
  const Bytes common = random_bytes(8000, 60);
  for (size_t files : {size_t{40}, size_t{70}}) {
    std::vector<BaseInput> inputs;
    for (size_t i = 0; i < files; ++i) {
      std::string name = "f";
      name += std::to_string(i);
      const Bytes own = random_bytes(2000, static_cast<uint32_t>(100 + i));
      inputs.push_back(patched(name, own, join({common, own})));
    }
    const BasePlan plan = plan_bases(inputs);
    size_t offered = 0;
    for (const auto& c : plan.candidates) offered += !c.empty();
    if (files == 40) {
      EXPECT_EQ(offered, files - 1);  // all but the first by rank
    } else {
      EXPECT_EQ(offered, 0u);
    }
  }
}

}  // namespace
}  // namespace brindlex
