#include "maker/base_choice.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace brindlex {
namespace {

constexpr size_t kWindow = 32;
constexpr uint64_t kMultiplier = 0x100000001B3ULL;   // the rolling hash's base
constexpr uint64_t kScatter = 0x9E3779B97F4A7C15ULL;  // spreads a hash's bits before sampling
constexpr unsigned kSampleBits = 6;                  // one window in 2^6

std::pair<std::string, std::string> split_last(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string stem_of(const std::string& name) {
  const size_t dot = name.find('.', 1);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

Sketch sketch_of(std::span<const uint8_t> image) {
  Sketch out;
  if (image.size() < kWindow) return out;
  uint64_t drop = 1;  // kMultiplier^(kWindow-1): what the byte leaving the window weighs
  for (size_t i = 1; i < kWindow; ++i) drop *= kMultiplier;
  uint64_t h = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    if (i >= kWindow) h -= (uint64_t{image[i - kWindow]} + 1) * drop;
    h = h * kMultiplier + image[i] + 1;
    if (i + 1 >= kWindow && (h * kScatter) >> (64 - kSampleBits) == 0) out.push_back(h);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool twins_by_name(const std::string& a, const std::string& b) {
  if (a == b) return false;
  const auto [dir_a, name_a] = split_last(a);
  const auto [dir_b, name_b] = split_last(b);
  if (name_a == name_b) return true;
  return dir_a == dir_b && stem_of(name_a) == stem_of(name_b);
}

BasePlan plan_bases(const std::vector<BaseInput>& inputs, size_t most_candidates) {
  const size_t n = inputs.size();
  // An entry may only be built on one that ranks before it.
  std::vector<size_t> by_size(n);
  for (size_t i = 0; i < n; ++i) by_size[i] = i;
  std::sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) {
    if (inputs[a].new_size != inputs[b].new_size) return inputs[a].new_size > inputs[b].new_size;
    return a < b;
  });
  std::vector<size_t> rank(n);
  for (size_t r = 0; r < n; ++r) rank[by_size[r]] = r;

  // Every sample of the new releases that may be handed on, with its
  // input, ascending: the inputs that hold a sample are found at once, so
  // the plan is not quadratic in the tree's files. A sample that more than
  // kMaxHolders new releases hold (a licence header, boilerplate) says
  // nothing about which one is a twin and is passed over.
  constexpr size_t kMaxHolders = 64;
  std::vector<std::pair<uint64_t, size_t>> holders;
  for (size_t j = 0; j < n; ++j)
    if (inputs[j].may_be_base)
      for (uint64_t h : inputs[j].new_sketch) holders.emplace_back(h, j);
  std::sort(holders.begin(), holders.end());

  // The same for the old releases of the files that removals take away.
  std::vector<std::pair<uint64_t, size_t>> removed_holders;
  for (size_t j = 0; j < n; ++j)
    if (inputs[j].removes)
      for (uint64_t h : inputs[j].old_sketch) removed_holders.emplace_back(h, j);
  std::sort(removed_holders.begin(), removed_holders.end());

  BasePlan plan;
  plan.candidates.resize(n);
  plan.removed.resize(n);
  std::vector<size_t> shared(n, 0);
  std::vector<size_t> touched;
  for (size_t i = 0; i < n; ++i) {
    const BaseInput& in = inputs[i];
    if (!in.builds) continue;
    // What the new release brings that its old file does not have.
    Sketch novel;
    std::set_difference(in.new_sketch.begin(), in.new_sketch.end(), in.old_sketch.begin(),
                        in.old_sketch.end(), std::back_inserter(novel));
    if (novel.size() < kMinShared) continue;
    // Counts in shared, for each input that holds them and that may serve,
    // the novel samples it holds (touched: the inputs counted).
    const auto count_shared = [&](const std::vector<std::pair<uint64_t, size_t>>& by_sample,
                                  const auto& may_serve) {
      for (uint64_t h : novel) {
        const auto first = std::lower_bound(by_sample.begin(), by_sample.end(), std::pair(h, size_t{0}));
        auto last = first;
        while (last != by_sample.end() && last->first == h) ++last;
        if (static_cast<size_t>(last - first) > kMaxHolders) continue;
        for (auto it = first; it != last; ++it)
          if (may_serve(it->second) && shared[it->second]++ == 0) touched.push_back(it->second);
      }
    };
    size_t best = 0;
    count_shared(removed_holders, [](size_t) { return true; });
    for (size_t j : touched) {
      if (shared[j] >= kMinShared && shared[j] > best) {
        best = shared[j];
        plan.removed[i] = j;
      } else if (shared[j] >= kMinShared && shared[j] == best && j < *plan.removed[i]) {
        plan.removed[i] = j;
      }
      shared[j] = 0;
    }
    touched.clear();
    count_shared(holders, [&](size_t j) { return j != i && rank[j] <= rank[i]; });
    struct Scored {
      size_t shared;
      bool twin;
      size_t index;
    };
    std::vector<Scored> scored;
    for (size_t j : touched) {
      if (shared[j] >= kMinShared) scored.push_back({shared[j], twins_by_name(in.path, inputs[j].path), j});
      shared[j] = 0;
    }
    touched.clear();
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.shared != b.shared) return a.shared > b.shared;
      if (a.twin != b.twin) return a.twin;
      return a.index < b.index;
    });
    for (size_t k = 0; k < scored.size() && k < most_candidates; ++k)
      plan.candidates[i].push_back(scored[k].index);
  }

  // The inputs' order, each one's candidates placed before it.
  std::vector<bool> placed(n, false);
  const std::function<void(size_t)> place = [&](size_t i) {
    if (placed[i]) return;
    placed[i] = true;  // candidates rank strictly before: no way back to i
    for (size_t c : plan.candidates[i]) place(c);
    plan.order.push_back(i);
  };
  for (size_t i = 0; i < n; ++i) place(i);
  return plan;
}

}  // namespace brindlex
