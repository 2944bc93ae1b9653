#include "maker/diff_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "maker/segments.h"
#include "maker/suffix_index.h"

namespace brindlex {

ScriptTotals script_totals(const EditScript& script, uint64_t old_length) {
  ScriptTotals t;
  for (const EditOp& op : script) {
    switch (op.kind) {
      case EditKind::Align:
        t.new_length += op.length;
        t.old_consumed += op.length;
        break;
      case EditKind::Insert:
        t.new_length += op.length;
        break;
      case EditKind::Delete:
        if (t.old_consumed > old_length || old_length - t.old_consumed < op.length)
          t.deletes_in_old = false;
        t.old_consumed += op.length;
        break;
    }
  }
  return t;
}

bool script_fits(const EditScript& script, uint64_t old_length, uint64_t new_length) {
  const ScriptTotals t = script_totals(script, old_length);
  return t.new_length == new_length && t.deletes_in_old;
}

namespace {

// Appends operations, joining neighbours of the same kind.
class ScriptBuilder {
 public:
  void add(EditKind kind, uint64_t length) {
    while (length > 0) {
      if (!script_.empty() && script_.back().kind == kind && script_.back().length < kMaxOp) {
        const uint64_t room = kMaxOp - script_.back().length;
        const uint64_t take = std::min(room, length);
        script_.back().length += static_cast<uint32_t>(take);
        length -= take;
      } else {
        const uint64_t take = std::min<uint64_t>(kMaxOp, length);
        script_.push_back({kind, static_cast<uint32_t>(take)});
        length -= take;
      }
    }
  }
  EditScript take() { return std::move(script_); }

 private:
  static constexpr uint64_t kMaxOp = 0xFFFFFFFF;
  EditScript script_;
};

struct Images {
  std::span<const uint8_t> old_image;
  std::span<const uint8_t> new_image;
};

// How far aligning new[np..] with old[op..] pays, looking at most limit
// positions ahead: the length at which agreeing positions most outnumber
// the others.
uint64_t grow_forward(const Images& im, uint64_t np, uint64_t op, uint64_t limit) {
  const uint64_t old_size = im.old_image.size();
  int64_t s = 0;
  int64_t best = 0;
  uint64_t best_len = 0;
  for (uint64_t i = 0; i < limit && op + i < old_size;) {
    s += im.old_image[op + i] == im.new_image[np + i];
    ++i;
    if (s * 2 - static_cast<int64_t>(i) > best * 2 - static_cast<int64_t>(best_len)) {
      best = s;
      best_len = i;
    }
  }
  return best_len;
}

// The same backwards from new[nb - 1] and old[ob - 1].
uint64_t grow_backward(const Images& im, uint64_t nb, uint64_t ob, uint64_t limit) {
  int64_t s = 0;
  int64_t best = 0;
  uint64_t best_len = 0;
  const uint64_t old_size = im.old_image.size();
  for (uint64_t i = 1; i <= limit && i <= nb && i <= ob; ++i) {
    if (ob - i < old_size) s += im.old_image[ob - i] == im.new_image[nb - i];
    if (s * 2 - static_cast<int64_t>(i) > best * 2 - static_cast<int64_t>(best_len)) {
      best = s;
      best_len = i;
    }
  }
  return best_len;
}

uint64_t count_mismatches(const Images& im, uint64_t np, uint64_t op, uint64_t length) {
  const uint64_t old_size = im.old_image.size();
  uint64_t mismatches = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t old_byte = op + i < old_size ? im.old_image[op + i] : 0xFF;
    mismatches += old_byte != im.new_image[np + i];
  }
  return mismatches;
}

// Keeps at most limit segments of a piece, the heaviest, in new order.
// Segments that cannot pay for the escape that reaches them are never part
// of the best chain and go first; the limit bounds the chain choice's memory
// on pathological input and is far above what real files need.
void thin_segments(std::vector<Segment>& segments, size_t limit, const ChainWeights& w) {
  auto weight = [&](const Segment& s) {
    return int64_t{w.match} * s.matches - int64_t{w.mismatch} * (s.length - s.matches) -
           w.transition;
  };
  std::erase_if(segments, [&](const Segment& s) { return weight(s) <= 0; });
  if (segments.size() <= limit) return;
  std::nth_element(segments.begin(), segments.begin() + limit, segments.end(),
                   [&](const Segment& a, const Segment& b) { return weight(a) > weight(b); });
  segments.resize(limit);
  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.new_pos < b.new_pos; });
}

ChainWeights chain_weights(const DiffWeights& w) {
  return ChainWeights{w.literal, w.delta - w.literal, w.escape};
}

class Planner {
 public:
  Planner(const Images& im, const DiffOptions& options, ScriptBuilder& out)
      : im_(im), options_(options), w_(options.weights), out_(out) {}

  // Plans new_image[nb, ne) against old_image[ob, oe): the script covers the
  // new range exactly and consumes at most the old range, ending there with
  // a delete of what is left unless at_end.
  // Progress is reported over the whole new image; a top-level range starts
  // at progress_base.
  uint64_t progress_base = 0;

  // The index is released once the segments are found, so that the
  // indexes of the stretches are never held beside it.
  void plan(SuffixIndex index, uint64_t nb, uint64_t ne, uint64_t ob, uint64_t oe,
            unsigned depth, bool at_end, bool parallel);

 private:
  std::vector<Segment> find_segments(const SuffixIndex& index, uint64_t nb, uint64_t ne,
                                     bool parallel);
  void fill(uint64_t np, uint64_t op, uint64_t nb, uint64_t ob, unsigned depth, bool at_end);
  void fill_middle(uint64_t np, uint64_t op, uint64_t nm, uint64_t om, unsigned depth,
                   bool at_end);

  void report(uint64_t done) const {
    if (options_.progress) options_.progress(progress_base + done, im_.new_image.size());
  }

  int64_t replace_cost(uint64_t inserted) const {
    // One escape for every 16383 inserted bytes, the most one word carries.
    const uint64_t escapes = 1 + inserted / 16383;
    return static_cast<int64_t>(escapes) * w_.escape + static_cast<int64_t>(inserted) * w_.literal;
  }

  const Images& im_;
  const DiffOptions& options_;
  const DiffWeights& w_;
  ScriptBuilder& out_;
};

std::vector<Segment> Planner::find_segments(const SuffixIndex& index, uint64_t nb, uint64_t ne,
                                            bool parallel) {
  // The index covers old[base, base + size); segments are found in its
  // coordinates and moved to the old image's.
  const uint64_t base = static_cast<uint64_t>(index.text.data() - im_.old_image.data());
  unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  constexpr uint64_t kMinPiece = 1 << 20;
  constexpr uint64_t kBytesPerSegment = 256;  // the most segments kept: one per this many new bytes
  const uint64_t length = ne - nb;
  if (length == 0) return {};
  if (!parallel || threads < 2 || length < 2 * kMinPiece) threads = 1;

  // Pieces of the new range are scanned side by side; each starts as if its
  // predecessor's diagonal were unknown, which costs at most a few bytes at
  // the seams.
  // The pieces depend on the range alone, never on the threads, so that
  // the patch is the same on every machine and with every -j.
  const uint64_t pieces = std::max<uint64_t>(1, length / kMinPiece);
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, pieces));
  std::vector<std::vector<Segment>> found(pieces);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  auto work = [&] {
    for (uint64_t p; (p = next.fetch_add(1)) < pieces;) {
      const uint64_t b = nb + length * p / pieces;
      const uint64_t e = nb + length * (p + 1) / pieces;
      // Start each piece on the diagonal that keeps the images' proportion,
      // less the difference of their lengths: the first long match is taken
      // at the nearest place at or after it that holds it, and in
      // repetitive data the place behind the proportional one is as likely.
      const uint64_t old_size = index.text.size();
      const uint64_t slack = old_size > length ? old_size - length : length - old_size;
      const uint64_t proportional = old_size == 0 ? 0 : (b - nb) * old_size / length;
      const uint64_t guess = proportional - std::min(proportional, slack);
      found[p] = scan_segments(index, im_.new_image, static_cast<uint32_t>(b),
                               static_cast<uint32_t>(e), static_cast<uint32_t>(guess));
      thin_segments(found[p], (e - b) / kBytesPerSegment + 1024, chain_weights(w_));
      done += e - b;
      if (threads == 1 && parallel) report(done);
    }
  };
  if (threads == 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        try {
          work();
        } catch (...) {
          if (!failed.exchange(true)) failure = std::current_exception();
          next = pieces;
        }
      });
    // Only this thread reports progress.
    while (done < length && !failed) {
      report(done);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : pool) t.join();
    if (!failed) report(length);
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<Segment> all;
  for (auto& f : found) {
    for (Segment s : f) {
      s.old_pos += static_cast<uint32_t>(base);
      // Join a segment cut at a seam with its other half.
      if (!all.empty()) {
        Segment& last = all.back();
        if (last.new_pos + last.length == s.new_pos && last.old_pos + last.length == s.old_pos) {
          last.length += s.length;
          last.matches += s.matches;
          continue;
        }
      }
      all.push_back(s);
    }
  }
  return all;
}

void Planner::plan(SuffixIndex index, uint64_t nb, uint64_t ne, uint64_t ob, uint64_t oe,
                   unsigned depth, bool at_end, bool parallel) {
  std::vector<Segment> segments = find_segments(index, nb, ne, parallel);
  index = SuffixIndex{};
  const std::vector<Segment> chain = select_chain(segments, chain_weights(w_));
  segments = {};

  uint64_t np = nb;
  uint64_t op = ob;
  for (const Segment& s : chain) {
    // The chain increases in both images, so s lies at or behind the cursor.
    fill(np, op, s.new_pos, s.old_pos, depth, false);
    out_.add(EditKind::Align, s.length);
    np = uint64_t{s.new_pos} + s.length;
    op = uint64_t{s.old_pos} + s.length;
  }
  if (at_end) {
    // Behind the last segment the diagonal may run on past the old image's
    // end; nothing after it needs the old bytes that are left.
    fill(np, op, ne, op + (ne - np), depth, true);
  } else {
    fill(np, op, ne, std::max(oe, op), depth, false);
  }
}

// Fills new[np, nb) while the old cursor moves from op to ob.
void Planner::fill(uint64_t np, uint64_t op, uint64_t nb, uint64_t ob, unsigned depth,
                   bool at_end) {
  const uint64_t gn = nb - np;
  const uint64_t go = ob - op;
  if (gn == 0 && go == 0) return;
  const uint64_t both = std::min(gn, go);
  // Grow the segment before (diagonal op - np) and the one after (ob - nb)
  // into the stretch; where they meet, split where most positions agree.
  uint64_t k1 = grow_forward(im_, np, op, both);
  uint64_t k2 = grow_backward(im_, nb, ob, both);
  if (k1 + k2 > both) {
    const uint64_t lo = both - std::min(both, k2);
    const uint64_t hi = std::min(k1, both);
    // t positions on the first diagonal, both - t on the second.
    int64_t s = 0;
    int64_t best = 0;
    uint64_t best_t = lo;
    const uint64_t old_size = im_.old_image.size();
    auto old_at = [&](uint64_t o) { return o < old_size ? im_.old_image[o] : uint8_t{0xFF}; };
    for (uint64_t t = lo; t < hi; ++t) {
      // Moving the split from t to t + 1 gives position np + t to the first
      // diagonal and takes nb - (both - t) from the second.
      s += old_at(op + t) == im_.new_image[np + t];
      const uint64_t q = both - t;
      s -= old_at(ob - q) == im_.new_image[nb - q];
      if (s > best) {
        best = s;
        best_t = t + 1;
      }
    }
    k1 = best_t;
    k2 = both - best_t;
  }
  out_.add(EditKind::Align, k1);
  fill_middle(np + k1, op + k1, gn - k1 - k2, go - k1 - k2, depth, at_end);
  out_.add(EditKind::Align, k2);
}

// new[np, np + nm) against old[op, op + om), after both neighbours have
// taken what they could.
void Planner::fill_middle(uint64_t np, uint64_t op, uint64_t nm, uint64_t om, unsigned depth,
                          bool at_end) {
  if (nm == 0 && om == 0) return;
  if (nm == om) {
    const int64_t align_cost = static_cast<int64_t>(count_mismatches(im_, np, op, nm)) * w_.delta;
    if (align_cost <= replace_cost(nm)) {
      out_.add(EditKind::Align, nm);
      return;
    }
  }
  if (depth < options_.refine_depth && nm >= options_.refine_min && om >= options_.refine_min &&
      om <= options_.refine_max && op < im_.old_image.size()) {
    // Diff the stretch again against just its own old bytes: matches that
    // lost to longer ones elsewhere in the old image show up here.
    const uint64_t oe = std::min<uint64_t>(op + om, im_.old_image.size());
    SuffixIndex local;
    if (build_suffix_index(im_.old_image.subspan(op, oe - op), local)) {
      plan(std::move(local), np, np + nm, op, op + om, depth + 1, at_end, false);
      return;
    }
  }
  if (!at_end) out_.add(EditKind::Delete, om);
  out_.add(EditKind::Insert, nm);
}

}  // namespace

EditScript make_edit_script(std::span<const uint8_t> old_image, std::span<const uint8_t> new_image,
                            const DiffOptions& options) {
  constexpr uint64_t kMaxImage = 0xFFFFFFFF;
  if (old_image.size() > kMaxImage || new_image.size() > kMaxImage)
    throw std::length_error("image too large for the diff engine");
  ScriptBuilder out;
  const Images im{old_image, new_image};
  Planner planner(im, options, out);
  const uint64_t window = std::clamp<uint64_t>(options.old_window, 1, kMaxIndexedLength);
  auto plan_part = [&](uint64_t nb, uint64_t ne, uint64_t ob, uint64_t oe, bool at_end) {
    const uint64_t windows = std::max<uint64_t>(1, (oe - ob + window - 1) / window);
    for (uint64_t w = 0; w < windows; ++w) {
      const uint64_t wob = ob + (oe - ob) * w / windows;
      const uint64_t woe = ob + (oe - ob) * (w + 1) / windows;
      const uint64_t wnb = nb + (ne - nb) * w / windows;
      const uint64_t wne = nb + (ne - nb) * (w + 1) / windows;
      SuffixIndex index;
      if (!build_suffix_index(old_image.subspan(wob, woe - wob), index))
        throw std::runtime_error("suffix sorting failed");
      planner.progress_base = wnb;
      planner.plan(std::move(index), wnb, wne, wob, woe, 0, at_end && w + 1 == windows, true);
    }
  };
  if (const auto& f = options.fence) {
    const uint64_t old_pos = std::min<uint64_t>(f->old_pos, old_image.size());
    const uint64_t old_end = old_pos + std::min(f->old_length, old_image.size() - old_pos);
    const uint64_t new_pos = std::min<uint64_t>(f->new_pos, new_image.size());
    const uint64_t new_end = new_pos + std::min(f->new_length, new_image.size() - new_pos);
    plan_part(0, new_pos, 0, old_pos, false);
    out.add(EditKind::Delete, old_end - old_pos);
    out.add(EditKind::Insert, new_end - new_pos);
    plan_part(new_end, new_image.size(), old_end, old_image.size(), true);
  } else {
    plan_part(0, new_image.size(), 0, old_image.size(), true);
  }
  return out.take();
}

}  // namespace brindlex
