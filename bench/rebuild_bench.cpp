// Throughput of the rebuild in bytes of new image per second, from files on
// disk as the applier sees them (patch file, old file, work file, the delta
// scratch file), with and without the CRC of the new image.
//
//   bench_rebuild [OLD NEW]
//
// Each case runs nine times; the median is the figure to quote.
//
// Without paths the pair is two executables of one compiler build that share
// most of their code at other addresses (cc1 and cc1plus of GCC 12), or, when
// they are missing, this program against itself. The edit script comes from a
// simple block matcher below; the real diff engine finds better ones, which
// only changes the mix of escapes and deltas the rebuild sees.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apply/entry_writer.h"
#include "apply/rebuild.h"
#include "platform/platform.h"

namespace brindlex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_whole(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// ---------------------------------------------------------------- matcher

constexpr size_t kBlock = 16;        // bytes hashed per position
constexpr size_t kMinMatch = 32;     // shorter matches are coded as aligned deltas
constexpr size_t kMaxJump = 256 << 10;  // farther seeds are taken for chance matches

uint32_t block_hash(const uint8_t* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return static_cast<uint32_t>(((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full)) >> 32);
}

// How far an alignment at (o, p) carries: the length with the best score of
// matching bytes (+1) against differing ones (-3), so that runs of changed
// addresses inside moved code stay aligned.
size_t extend(const Bytes& old_image, size_t o, const Bytes& new_image, size_t p) {
  long score = 0, best_score = 0;
  size_t best = 0;
  for (size_t i = 0; o + i < old_image.size() && p + i < new_image.size(); ++i) {
    score += old_image[o + i] == new_image[p + i] ? 1 : -3;
    if (score > best_score) {
      best_score = score;
      best = i + 1;
    }
    if (i + 1 - best > 64) break;  // best is at most i + 1
  }
  return best;
}

// Every old position by the hash of the block there, then by position.
struct BlockIndex {
  std::vector<uint64_t> keys;  // hash << 32 | position

  explicit BlockIndex(const Bytes& old_image) {
    for (size_t o = 0; o + kBlock <= old_image.size(); ++o)
      keys.push_back(uint64_t{block_hash(&old_image[o])} << 32 | o);
    std::sort(keys.begin(), keys.end());
  }
};

// Greedy and forwards only: a seed is a block found at the offset of the last
// match or, failing that, one of the first indexed ones from the old cursor
// on, up to a little past that offset (nearer ones preferred); the gap before
// it becomes aligned positions, then an insertion or a deletion for the
// difference in length.
EditScript match(const Bytes& old_image, const Bytes& new_image) {
  const size_t n_old = old_image.size(), n_new = new_image.size();
  const BlockIndex index(old_image);

  EditScript script;
  auto add = [&script](EditKind kind, uint64_t n) {
    while (n != 0) {
      uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
      script.push_back({kind, part});
      n -= part;
    }
  };
  auto close_gap = [&](size_t gap_new, size_t gap_old) {
    add(EditKind::Align, std::min(gap_new, gap_old));
    if (gap_new > gap_old) add(EditKind::Insert, gap_new - gap_old);
    if (gap_old > gap_new) add(EditKind::Delete, gap_old - gap_new);
  };

  size_t new_start = 0, old_start = 0;  // where the current gap began
  size_t p = 0;
  while (p + kBlock <= n_new) {
    size_t o = old_start + (p - new_start);  // the offset of the last match
    bool seeded = o + kBlock <= n_old && std::memcmp(&old_image[o], &new_image[p], kBlock) == 0;
    size_t length = seeded ? extend(old_image, o, new_image, p) : 0;
    if (!seeded) {
      const uint64_t hash = block_hash(&new_image[p]);
      auto it = std::lower_bound(index.keys.begin(), index.keys.end(), hash << 32 | old_start);
      long best_score = 0;
      for (int tried = 0; it != index.keys.end() && (*it >> 32) == hash && tried < 8; ++it, ++tried) {
        size_t c = static_cast<uint32_t>(*it);
        if (c > o + kMaxJump) break;
        if (std::memcmp(&old_image[c], &new_image[p], kBlock) != 0) continue;
        size_t l = extend(old_image, c, new_image, p);
        long score = static_cast<long>(l) - static_cast<long>((c > o ? c - o : o - c) / 256);
        if (score > best_score) {
          best_score = score;
          length = l;
          o = c;
        }
      }
    }
    if (length < kMinMatch) {
      ++p;
      continue;
    }
    close_gap(p - new_start, o - old_start);
    add(EditKind::Align, length);
    p += length;
    new_start = p;
    old_start = o + length;
  }
  close_gap(n_new - new_start, n_old > old_start ? n_old - old_start : 0);
  return script;
}

// ---------------------------------------------------------------- fixture

struct Fixture {
  std::string patch_path;
  std::string old_path;
  std::string work_path;
  PatchEntry entry;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool prepare(const std::string& old_path, const std::string& new_path) {
  Bytes old_image = read_whole(old_path);
  Bytes new_image = read_whole(new_path);
  if (new_image.empty()) return false;
  EditScript script = match(old_image, new_image);
  PatchEntry fields;
  Bytes section = write_entry_section(old_image, new_image, script, 2, fields);
  if (section.empty()) return false;

  auto dir = std::filesystem::temp_directory_path() / "brindlex_bench_rebuild";
  std::filesystem::create_directories(dir);
  Fixture& f = fixture();
  f.patch_path = (dir / "patch.bdf").string();
  f.old_path = old_path;
  f.work_path = (dir / "work.tmp").string();
  f.entry = read_entry(section.data());
  write_whole(f.patch_path, section);

  size_t inserted = 0, deleted = 0;
  for (const EditOp& op : script) {
    if (op.kind == EditKind::Insert) inserted += op.length;
    if (op.kind == EditKind::Delete) deleted += op.length;
  }
  std::fprintf(stderr, "old %s: %zu bytes\nnew %s: %zu bytes\n", old_path.c_str(), old_image.size(),
               new_path.c_str(), new_image.size());
  std::fprintf(stderr, "script: %zu edits, %zu bytes inserted, %zu deleted; section %zu bytes\n",
               script.size(), inserted, deleted, section.size());
  return true;
}

void BM_Rebuild(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool want_crc = state.range(0) != 0;
  const ZeroBitTable zero_bits = make_zero_bit_table();
  DecoderSlots slots;
  for (auto _ : state) {
    StreamPtr patch = open_read(f.patch_path);
    StreamPtr old_image = open_read(f.old_path);
    StreamPtr work = open_create(f.work_path);
    if (!patch || !old_image || !work) {
      state.SkipWithError("cannot open the bench files");
      return;
    }
    set_buffer(*patch, 5000);
    std::string console;
    capture_console(&console, nullptr);
    RebuildOutput out;
    RebuildStatus status =
        rebuild_entry(*patch, *old_image, *work, f.entry, zero_bits, slots,
                      want_crc, out);
    capture_console(nullptr, nullptr);
    if (status != RebuildStatus::Done || !close_stream(work)) {
      state.SkipWithError("rebuild failed");
      return;
    }
    benchmark::DoNotOptimize(out.crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.entry.new_length);
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string old_path = "/usr/lib/gcc/x86_64-linux-gnu/12/cc1";
  std::string new_path = "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus";
  if (argc >= 3) {
    old_path = argv[1];
    new_path = argv[2];
  } else if (!std::filesystem::exists(old_path) || !std::filesystem::exists(new_path)) {
    old_path = new_path = "/proc/self/exe";
  }
  if (!brindlex::prepare(old_path, new_path)) {
    std::fprintf(stderr, "cannot make a patch from %s to %s\n", old_path.c_str(), new_path.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("rebuild", brindlex::BM_Rebuild)
      ->ArgName("want_crc")
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
