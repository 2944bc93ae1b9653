// Address prediction in compact entries, measured: for each pair of files,
// the section size with the differences of adds taken against the old bytes
// (today's coding) and against each rule of predicted displacements, and
// how many difference bytes each rule leaves non-zero. A prediction that
// changes a byte the new image kept is a false positive.
//
//   bench_prediction OLD NEW [OLD NEW]...
//
// Rules marked "file offsets" take file offsets for addresses; the others
// read the images' loaded ranges from their ELF or PE headers. Every move is
// one add, level 19 (LEVEL), without the old image as the frame's prefix
// (PREFIX=1: with it); MIN_MATCHES sets the matcher's least agreeing bytes
// of a move, ONLY=text the rules whose names hold it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apply/compact_predict.h"
#include "apply/compact_writer.h"
#include "maker/compact_matcher.h"
#include "maker/entry_maker.h"
#include "maker/exe_layout.h"
#include "verify/crc32.h"

namespace {

using namespace brindlex;
using Bytes = std::vector<uint8_t>;

Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rule {
  const char* name;
  uint64_t kinds;
  bool layouts;  // addresses from the images' headers
};

// Non-zero differences inside the moves against the old bytes and against
// the predicted ones; bytes a prediction changed, of which the new image
// holds the prediction (hits) or the old byte (false positives).
struct Counts {
  uint64_t moved = 0, nonzero_old = 0, nonzero_predicted = 0, changed = 0, hits = 0, false_pos = 0;
};

Counts count(const Bytes& old_image, const Bytes& new_image, const std::vector<CompactMove>& moves,
             const PredictRule& rule) {
  std::vector<MovedPiece> pieces;
  for (const CompactMove& m : moves) AddressMap::append(pieces, {m.old_pos, m.new_pos, m.length});
  const AddressMap map(pieces);
  Counts c;
  Bytes base;
  for (const MovedPiece& m : pieces) {
    base.resize(m.length);
    AddPredictor(old_image, map, rule, m.old_pos, m.new_pos, m.length).next(base.data(), m.length);
    for (uint32_t i = 0; i < m.length; ++i) {
      const uint8_t o = old_image[m.old_pos + i];
      const uint8_t n = new_image[m.new_pos + i];
      ++c.moved;
      c.nonzero_old += n != o;
      c.nonzero_predicted += n != base[i];
      if (base[i] != o) {
        ++c.changed;
        c.hits += n == base[i];
        c.false_pos += n == o;
      }
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc - i < 2 || (argc - i) % 2 != 0) {
    std::fprintf(stderr, "usage: bench_prediction OLD NEW [OLD NEW]...\n");
    return 2;
  }
  const std::vector<Rule> rules = {
      {"old bytes (today)", 0, false},
      {"operations first, no prediction", 0, true},
      {"branches, file offsets", kPredictBranch, false},
      {"branches + RIP, file offsets", kPredictBranch | kPredictRip, false},
      {"branches", kPredictBranch, true},
      {"branches + RIP", kPredictBranch | kPredictRip, true},
      {"absolute only", kPredictAbsolute, true},
      {"branches + RIP + absolute", kPredictBranch | kPredictRip | kPredictAbsolute, true},
  };
  const int level = std::getenv("LEVEL") ? std::atoi(std::getenv("LEVEL")) : 19;
  for (; i + 1 < argc; i += 2) {
    const Bytes old_image = read_whole(argv[i]);
    const Bytes new_image = read_whole(argv[i + 1]);
    std::printf("%s -> %s (%zu -> %zu bytes)\n", argv[i], argv[i + 1], old_image.size(), new_image.size());
    PatchEntry fields;
    set_entry_new_crc(fields, crc32_update(0, new_image.data(), new_image.size()));
    MatchOptions match;
    if (const char* m = std::getenv("MIN_MATCHES")) match.min_matches = static_cast<uint32_t>(std::atoi(m));
    const bool prefix = std::getenv("PREFIX") != nullptr;
    const std::vector<CompactMove> moves = find_moves(old_image, new_image, match);
    const Layout old_layout = exe_layout(old_image);
    const Layout new_layout = exe_layout(new_image);
    std::printf("  %zu moves, %zu and %zu loaded ranges\n", moves.size(), old_layout.ranges().size(),
                new_layout.ranges().size());
    for (const Rule& r : rules) {
      CompactCoding coding;
      coding.level = level;
      coding.copy_min = kNoCopies;
      coding.old_prefix = prefix;
      coding.chain_log = prefix ? 0 : 22;
      coding.predicts = r.kinds != 0 || r.layouts;
      coding.prediction.kinds = r.kinds;
      if (r.layouts) {
        coding.prediction.old_layout = old_layout;
        coding.prediction.new_layout = new_layout;
      }
      if (const char* only = std::getenv("ONLY"); only && !std::strstr(r.name, only)) continue;
      const auto t0 = std::chrono::steady_clock::now();
      CompactSizes sizes;
      const Bytes section = write_compact_section(old_image, new_image, moves, coding, fields, &sizes);
      const auto t1 = std::chrono::steady_clock::now();
      const bool rebuilt = section_rebuilds(section, old_image, new_image);
      const Counts c = count(old_image, new_image, moves, coding.prediction);
      std::printf("  %-36s %9zu bytes (%.2f s) literal %llu  non-zero differences %llu -> %llu of %llu;"
                  " changed %llu: hits %llu, false positives %llu%s\n",
                  r.name, section.size(), std::chrono::duration<double>(t1 - t0).count(),
                  static_cast<unsigned long long>(sizes.literal),
                  static_cast<unsigned long long>(c.nonzero_old),
                  static_cast<unsigned long long>(c.nonzero_predicted),
                  static_cast<unsigned long long>(c.moved), static_cast<unsigned long long>(c.changed),
                  static_cast<unsigned long long>(c.hits), static_cast<unsigned long long>(c.false_pos), rebuilt ? "" : "  NOT REBUILT");
      std::fflush(stdout);
    }
  }
  return 0;
}
