// The coding choices of compact entries side by side: for each pair of files
// given, the section size (bytes) and the time to code it under each
// variant of the matcher's and the writer's settings, every section checked
// by a rebuild in memory.
//
//   bench_compact_choices OLD NEW [OLD NEW]...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apply/compact_writer.h"
#include "maker/compact_matcher.h"
#include "maker/entry_maker.h"
#include "verify/crc32.h"

namespace {

using namespace brindlex;
using Bytes = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, just as an empty file does.
Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The name serves twice: it is the label printed with the result and the text that ONLY is matched
// against.
struct Variant {
  const char* name;
  MatchOptions match;
  CompactCoding coding;
};

// Each variant is the default with only its own changes, never built on the one before it. Order
// matters for the run time: main matches again whenever min_matches differs from the last variant
// it ran, so variants sharing a value are best kept next to each other, as the two with 16 are.
std::vector<Variant> variants() {
  std::vector<Variant> v;
  // The 24 here is only text; the value used comes from CompactCoding's own defaults, so the label
  // has to follow a change there.
  const Variant base{"default (copy_min 24)", {}, {}};
  v.push_back(base);
  auto with = [&](const char* name, auto change) {
    Variant x = base;
    x.name = name;
    change(x);
    v.push_back(x);
  };
  with("no old-image prefix", [](Variant& x) { x.coding.old_prefix = false; });
  with("plain differences (no carry)", [](Variant& x) { x.coding.carry = false; });
  with("copy_min 8", [](Variant& x) { x.coding.copy_min = 8; });
  with("copy_min 256", [](Variant& x) { x.coding.copy_min = 256; });
  with("no copies (differences only)", [](Variant& x) { x.coding.copy_min = kNoCopies; });
  with("no copies, no prefix", [](Variant& x) { x.coding.copy_min = kNoCopies; x.coding.old_prefix = false; });
  with("min_matches 16", [](Variant& x) { x.match.min_matches = 16; });
  with("min_matches 16, no copies", [](Variant& x) { x.match.min_matches = 16; x.coding.copy_min = kNoCopies; });
  with("min_matches 512", [](Variant& x) { x.match.min_matches = 512; });
  with("chunks of 256 KiB", [](Variant& x) { x.coding.chunk_output = 256 << 10; });
  with("chunks of 2 MiB whatever they hold", [](Variant& x) { x.coding.chunk_least = 0; });
  with("level 22", [](Variant& x) { x.coding.level = 22; });
  with("level 15", [](Variant& x) { x.coding.level = 15; });
  with("level 9", [](Variant& x) { x.coding.level = 9; });
  with("level 9, no copies", [](Variant& x) { x.coding.level = 9; x.coding.copy_min = kNoCopies; });
  with("no copies, no prefix, chainLog 22", [](Variant& x) { x.coding.copy_min = kNoCopies; x.coding.old_prefix = false; x.coding.chain_log = 22; });
  with("no copies, no prefix, chainLog 20", [](Variant& x) { x.coding.copy_min = kNoCopies; x.coding.old_prefix = false; x.coding.chain_log = 20; });
  with("no copies, chainLog 22", [](Variant& x) { x.coding.copy_min = kNoCopies; x.coding.chain_log = 22; });
  with("long-distance matcher", [](Variant& x) { x.coding.long_matches = true; });
  with("no copies, no prefix, jobs on 4 threads", [](Variant& x) { x.coding.copy_min = kNoCopies; x.coding.old_prefix = false; x.coding.workers = 4; });
  with("min_matches 2048", [](Variant& x) { x.match.min_matches = 2048; });
  // One below the 0xFFFFFFFF that main starts last_match with, so this value still counts as
  // different and gets a matcher run of its own.
  with("no moves (all literal)", [](Variant& x) { x.match.min_matches = 0xFFFFFFFE; });
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name plus whole pairs makes argc odd: 3 is one pair, 5 is two, and 4 is turned
  // away.
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: bench_compact_choices OLD NEW [OLD NEW]...\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const Bytes old_image = read_whole(argv[i]);
    const Bytes new_image = read_whole(argv[i + 1]);
    std::printf("%s -> %s (%zu -> %zu bytes)\n", argv[i], argv[i + 1], old_image.size(), new_image.size());
    PatchEntry fields;
    set_entry_new_crc(fields, crc32_update(0, new_image.data(), new_image.size()));
    std::vector<CompactMove> moves;
    MatchOptions last_match;
    // No variant uses this value, so the first one to run always calls find_moves, even when ONLY
    // skips the default.
    last_match.min_matches = 0xFFFFFFFF;
    const char* only = std::getenv("ONLY");
  for (const Variant& v : variants()) {
    // Any part of a name will do: ONLY="level 9" runs both "level 9" and "level 9, no copies".
    // Skipping comes before the matching, so moves and last_match stay in step.
    if (only && std::string(v.name).find(only) == std::string::npos) continue;
      const auto t0 = std::chrono::steady_clock::now();
      // Only min_matches is compared. A variant that changed another match option alone would be
      // coded with the previous variant's moves. When the moves are reused, the match time printed
      // is close to zero.
      if (v.match.min_matches != last_match.min_matches) {
        moves = find_moves(old_image, new_image, v.match);
        last_match = v.match;
      }
      const auto t1 = std::chrono::steady_clock::now();
      CompactSizes sizes;
      const Bytes section = write_compact_section(old_image, new_image, moves, v.coding, fields, &sizes);
      const auto t2 = std::chrono::steady_clock::now();
      // Checked after t2, so the rebuild is not part of the coding time. A failure marks the
      // printed line and the run goes on.
      const bool ok = section_rebuilds(section, old_image, new_image);
      // With HASH set, the section's CRC goes in front of the result on the same line, which shows
      // whether two runs wrote different bytes even where the sizes agree.
      if (std::getenv("HASH")) {
        uint32_t h = crc32_update(0, section.data(), section.size());
        std::printf("  [crc %08X]", h);
      }
      std::printf("  %-30s %9zu bytes  match %.2f s  code %.2f s  moves %zu  control %llu diff %llu literal %llu%s\n",
                  v.name, section.size(), std::chrono::duration<double>(t1 - t0).count(),
                  std::chrono::duration<double>(t2 - t1).count(), moves.size(),
                  static_cast<unsigned long long>(sizes.control),
                  static_cast<unsigned long long>(sizes.diff),
                  static_cast<unsigned long long>(sizes.literal), ok ? "" : "  NOT REBUILT");
      // Shows each result as soon as it is ready, even when the output goes to a pipe or a file.
      std::fflush(stdout);
    }
  }
  return 0;
}
