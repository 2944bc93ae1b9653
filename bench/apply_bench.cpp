// Applies a patch file's first entry to OLD and writes the new image to OUT
// the way the applier does it: the checksum pass over the old file, then the
// rebuild streaming from the old file and the patch into a work file through
// 5000-byte buffers, then the cut to the new length. The benchmark measures
// apply time and memory with it until the applier itself is built beside
// brindlex-make.
#include <cstdio>
#include <vector>

#include "apply/rebuild.h"
#include "container/entry_table.h"
#include "platform/platform.h"
#include "verify/checksum.h"

using namespace brindlex;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: apply_bench OLD PATCH OUT\n");
    return 2;
  }
  StreamPtr patch = open_read(argv[2]);
  StreamPtr old_file = open_read(argv[1]);
  if (!patch || !old_file) {
    std::fprintf(stderr, "apply_bench: cannot open the inputs\n");
    return 1;
  }
  std::vector<PatchEntry> table;
  if (read_entry_table(*patch, table) != TableStatus::Ok || table.empty()) {
    std::fprintf(stderr, "apply_bench: not a patch file\n");
    return 1;
  }
  const PatchEntry& entry = table[0];
  std::vector<uint8_t> buffer(10000);
  const ChecksumResult sum = source_checksum(buffer.data(), buffer.size(), entry.old_length, *old_file);
  if (sum.sum != entry.old_checksum) {
    std::fprintf(stderr, "apply_bench: the old file's checksum differs\n");
    return 1;
  }
  StreamPtr work = open_create(argv[3]);
  if (!work) {
    std::fprintf(stderr, "apply_bench: cannot create the output\n");
    return 1;
  }
  const ZeroBitTable zero_bits = make_zero_bit_table();
  DecoderSlots slots;
  RebuildOutput out;
  if (rebuild_entry(*patch, *old_file, *work, entry, zero_bits, slots, false, out) != RebuildStatus::Done ||
      !set_file_length(*work, entry.new_length) || !close_stream(work)) {
    std::fprintf(stderr, "apply_bench: the rebuild failed\n");
    return 1;
  }
  return 0;
}
