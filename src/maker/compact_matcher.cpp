#include "maker/compact_matcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "maker/segments.h"
#include "maker/suffix_index.h"

namespace brindlex {
namespace {

// The new image is scanned in pieces of this size, side by side; the pieces
// do not depend on the number of threads, so neither does the patch.
constexpr uint64_t kPiece = 1 << 20;

// Scans new[nb, ne) against the indexed old window in pieces.
std::vector<Segment> scan_pieces(const SuffixIndex& index, uint64_t base,
                                 std::span<const uint8_t> new_image, uint64_t nb, uint64_t ne,
                                 const MatchOptions& options, uint64_t& done_before) {
  const uint64_t length = ne - nb;
  const uint64_t pieces = std::max<uint64_t>(1, (length + kPiece - 1) / kPiece);
  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  threads = static_cast<unsigned>(std::clamp<uint64_t>(threads, 1, pieces));
  std::vector<std::vector<Segment>> found(pieces);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (uint64_t p; (p = next.fetch_add(1)) < pieces;) {
        const uint64_t b = nb + length * p / pieces;
        const uint64_t e = nb + length * (p + 1) / pieces;
        // Each piece starts on the diagonal that keeps the images' proportion.
        const uint64_t guess = index.text.empty() ? 0 : (b - nb) * index.text.size() / length;
        found[p] = scan_segments(index, new_image, static_cast<uint32_t>(b),
                                 static_cast<uint32_t>(e), static_cast<uint32_t>(guess));
        done += e - b;
      }
    } catch (...) {
      if (!failed.exchange(true)) failure = std::current_exception();
      next = pieces;
    }
  };
  // The calling thread scans too, unless it reports progress.
  const bool caller_scans = threads == 1 || !options.progress;
  std::vector<std::thread> pool;
  for (unsigned t = caller_scans ? 1 : 0; t < threads; ++t) pool.emplace_back(work);
  if (caller_scans) {
    work();
  } else {
    while (done < length && !failed) {
      options.progress(done_before + done, new_image.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  done_before += length;
  if (options.progress) options.progress(done_before, new_image.size());

  std::vector<Segment> all;
  for (auto& f : found)
    for (Segment s : f) {
      s.old_pos += static_cast<uint32_t>(base);
      // A segment cut at a seam joins its other half.
      if (!all.empty()) {
        Segment& last = all.back();
        if (uint64_t{last.new_pos} + last.length == s.new_pos &&
            uint64_t{last.old_pos} + last.length == s.old_pos) {
          last.length += s.length;
          last.matches += s.matches;
          continue;
        }
      }
      all.push_back(s);
    }
  return all;
}

// Cuts the fenced old range out of a move: up to two moves remain.
void add_fenced(std::vector<CompactMove>& out, CompactMove m,
                const std::optional<std::pair<uint64_t, uint64_t>>& fence) {
  if (fence) {
    const uint64_t fb = fence->first;
    const uint64_t fe = fence->first + fence->second;
    const uint64_t mb = m.old_pos;
    const uint64_t me = uint64_t{m.old_pos} + m.length;
    if (mb < fe && fb < me) {
      if (mb < fb) out.push_back({m.new_pos, m.old_pos, static_cast<uint32_t>(fb - mb)});
      if (fe < me) {
        const uint64_t skip = fe - mb;
        out.push_back({static_cast<uint32_t>(m.new_pos + skip), static_cast<uint32_t>(fe),
                       static_cast<uint32_t>(me - fe)});
      }
      return;
    }
  }
  out.push_back(m);
}

}  // namespace

std::vector<CompactMove> find_moves(std::span<const uint8_t> old_image,
                                    std::span<const uint8_t> new_image,
                                    const MatchOptions& options) {
  constexpr uint64_t kMaxImage = 0xFFFFFFFF;
  if (old_image.size() > kMaxImage || new_image.size() > kMaxImage)
    throw std::length_error("image too large for the matcher");
  std::vector<CompactMove> moves;
  if (old_image.empty() || new_image.empty()) return moves;

  // An old image too long for one index is indexed in windows, each paired
  // with the same share of the new image.
  const uint64_t windows = (old_image.size() + kMaxIndexedLength - 1) / kMaxIndexedLength;
  uint64_t done = 0;
  for (uint64_t w = 0; w < windows; ++w) {
    const uint64_t ob = old_image.size() * w / windows;
    const uint64_t oe = old_image.size() * (w + 1) / windows;
    const uint64_t nb = new_image.size() * w / windows;
    const uint64_t ne = new_image.size() * (w + 1) / windows;
    SuffixIndex index;
    if (!build_suffix_index(old_image.subspan(ob, oe - ob), index))
      throw std::runtime_error("suffix sorting failed");
    const std::vector<Segment> segments = scan_pieces(index, ob, new_image, nb, ne, options, done);
    index = SuffixIndex{};
    for (const Segment& s : segments) {
      if (s.matches < options.min_matches || s.length == 0) continue;
      const uint64_t usable =
          std::min<uint64_t>(s.length, s.old_pos < old_image.size() ? old_image.size() - s.old_pos : 0);
      if (usable == 0) continue;
      add_fenced(moves, {s.new_pos, s.old_pos, static_cast<uint32_t>(usable)}, options.fence);
    }
  }
  return moves;
}

}  // namespace brindlex
