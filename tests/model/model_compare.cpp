// Rebuilds every whole-file entry of a patch file from an old file twice, with
// the real rebuild and with the plain model, and says whether the two agree
// on the verdict, the bytes, the progress text and the CRC; with the new
// file given as well, whether both give it.
//
//   model_compare PATCH OLD [NEW]
//
// Exit status 0 when they agree on every entry, 1 when not, 2 on bad usage.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "apply/rebuild.h"
#include "container/entry_table.h"
#include "container/records.h"
#include "plain_rebuild.h"
#include "platform/platform.h"

using namespace brindlex;

namespace {

model::Bytes slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return model::Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: model_compare PATCH OLD [NEW]\n");
    return 2;
  }
  const model::Bytes patch = slurp(argv[1]), old = slurp(argv[2]);
  const model::Bytes fresh = argc == 4 ? slurp(argv[3]) : model::Bytes();
  StreamPtr source = open_memory(patch);
  std::vector<PatchEntry> table;
  if (read_entry_table(*source, table) != TableStatus::Ok) {
    std::fprintf(stderr, "model_compare: %s: not a patch file\n", argv[1]);
    return 2;
  }
  const ZeroBitTable zero_bits = make_zero_bit_table();
  DecoderSlots slots;
  uint64_t at = 0;
  bool all_agree = true;
  for (size_t i = 0; i < table.size(); at += table[i].section_size, ++i) {
    const PatchEntry& e = table[i];
    if (e.block_id != 0 || at >= patch.size()) continue;
    const model::Bytes section(patch.begin() + static_cast<std::ptrdiff_t>(at), patch.end());
    StreamPtr in = open_memory(section), old_image = open_memory(old), work = open_memory();
    std::string console;
    capture_console(&console, nullptr);
    RebuildOutput out;
    const RebuildStatus status = rebuild_entry(*in, *old_image, *work, e, zero_bits, slots, true, out);
    capture_console(nullptr, nullptr);
    const model::Bytes& written = memory_contents(*work);
    const model::PlainResult plain = model::plain_rebuild(section, e, old);

    const bool same_verdict = (status == RebuildStatus::Damaged) == plain.damaged &&
                              (status == RebuildStatus::Done || status == RebuildStatus::Damaged);
    const bool same_bytes = plain.damaged || written == plain.written;
    const bool same_progress = console == plain.progress;
    const bool same_crc = plain.damaged || out.crc == plain.crc;
    const bool crc_matches = entry_has_new_crc(e) && plain.crc == entry_new_crc(e);
    model::Bytes image = plain.written;
    image.resize(e.new_length, 0);
    const bool agree = same_verdict && same_bytes && same_progress && same_crc;
    all_agree = all_agree && agree;
    std::printf("entry %zu: %s; %s, %zu bytes written, %zu progress bytes, CRC %08X (%s)%s; %s\n", i,
                agree ? "the rebuild and the model agree" : "THE REBUILD AND THE MODEL DIFFER",
                plain.damaged ? "damaged" : "done", plain.written.size(), plain.progress.size(),
                plain.crc,
                !entry_has_new_crc(e) ? "no check" : crc_matches ? "the check matches" : "THE CHECK DIFFERS",
                fresh.empty() ? "" : image == fresh ? ", the new file" : ", NOT THE NEW FILE",
                agree ? "" : (std::string(same_verdict ? "" : "verdict ") + (same_bytes ? "" : "bytes ") +
                              (same_progress ? "" : "progress ") + (same_crc ? "" : "crc"))
                                 .c_str());
  }
  return all_agree ? 0 : 1;
}
