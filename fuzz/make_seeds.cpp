// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/):
// well-formed patches for the fixture's files, made with the entry writer,
// and the files and sections the other targets start from. With a second
// directory it also writes pairs of old and new releases there (old/, new/
// for whole files, block-old/ and block-new/ for the appended block), from
// which fuzz/run.sh has brindlex-make make more seeds.
//
//   make_seeds <corpus directory> [<pairs directory>]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apply/compact_writer.h"
#include "apply/entry_writer.h"
#include "apply/pack_writer.h"
#include "container/records.h"
#include "container/rename_table.h"
#include "fixture.h"
#include "platform/platform.h"
#include "verify/checksum.h"
#include "verify/crc32.h"

namespace {

using namespace brindlex;
using fuzz::Bytes;
namespace fs = std::filesystem;

// The fixture files' date, 2024-03-14 10:30:14, packed.
constexpr uint16_t kOldDate = (44 << 9) | (3 << 5) | 14;
constexpr uint16_t kOldTime = (10 << 11) | (30 << 5) | 7;
constexpr uint16_t kNewDate = (45 << 9) | (6 << 5) | 1;
constexpr uint16_t kNewTime = (12 << 11) | (0 << 5) | 5;

uint16_t checksum_of(const Bytes& data) {
  StreamPtr s = open_memory(data);
  std::vector<uint8_t> buffer(10000);
  std::string console;
  capture_console(&console, nullptr);
  const ChecksumResult r =
      source_checksum(buffer.data(), buffer.size(), static_cast<uint32_t>(data.size()), *s);
  capture_console(nullptr, nullptr);
  return r.sum;
}

struct Spec {
  std::string name;
  Bytes old_image;
  Bytes new_image;
  EditScript script{};
  uint16_t block_id = 0;
  uint16_t old_date = 0, old_time = 0;
  uint16_t flags = 0;
  uint32_t stamp_in_new = 0;  // used with flags bit 3
  int16_t threshold = 2;
  bool checked = false;  // the record carries the new release's CRC-32
};

Bytes section(const Spec& s) {
  PatchEntry fields;
  fields.block_id = s.block_id;
  std::memcpy(fields.name.data(), s.name.data(), std::min(s.name.size(), kNameSize));
  fields.old_checksum = checksum_of(s.old_image);
  fields.old_date = s.old_date;
  fields.old_time = s.old_time;
  fields.new_date = kNewDate;
  fields.new_time = kNewTime;
  fields.flags = s.flags;
  if (s.flags & kFlagCarryStamp) fields.new_stamp_offset = ~s.stamp_in_new;
  if (s.checked) set_entry_new_crc(fields, crc32_update(0, s.new_image.data(), s.new_image.size()));
  EditScript script = s.script;
  if (script.empty()) script.push_back({EditKind::Align, static_cast<uint32_t>(s.new_image.size())});
  return write_entry_section(s.old_image, s.new_image, script, s.threshold, fields);
}

Bytes patch_of(const std::vector<Spec>& specs) {
  Bytes p;
  for (const Spec& s : specs) {
    const Bytes b = section(s);
    p.insert(p.end(), b.begin(), b.end());
  }
  return p;
}

// Some bytes changed in place, as a new release changes addresses.
Bytes touched(Bytes b, uint32_t seed) {
  const Bytes noise = fuzz::pseudo_random(b.size(), seed);
  for (size_t i = 7; i < b.size(); i += 61) b[i] = static_cast<uint8_t>(b[i] + 1 + (noise[i] & 3));
  return b;
}

void put(const fs::path& dir, const std::string& name, const Bytes& data) {
  fs::create_directories(dir);
  FILE* f = std::fopen((dir / name).c_str(), "wb");
  if (!f) {
    std::perror((dir / name).c_str());
    std::exit(1);
  }
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

Bytes with_arg(uint8_t set, const Bytes& patch) {
  Bytes b{set};
  b.insert(b.end(), patch.begin(), patch.end());
  return b;
}

Bytes self_contained(const Bytes& patch, size_t fill) {
  Bytes b = fuzz::pseudo_random(300, 99);
  b[0] = 'M';
  b[1] = 'Z';
  fuzz::append_block(b, patch);
  b.insert(b.end(), fill, 0x1A);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_seeds <corpus directory> [<pairs directory>]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const Bytes exe = fuzz::fixture_exe();
  const Bytes data = fuzz::fixture_data();
  const Bytes text = fuzz::fixture_text();
  const Bytes image(exe.begin(), exe.begin() + fuzz::kExeImageSize);
  const Bytes body(exe.begin() + fuzz::kExeImageSize, exe.begin() + fuzz::kExeImageSize + 180);

  // B.DAT: bytes changed, 40 inserted, 25 left out.
  Bytes data_new = touched(data, 31);
  Bytes inserted = fuzz::pseudo_random(40, 32);
  data_new.insert(data_new.begin() + 2000, inserted.begin(), inserted.end());
  data_new.erase(data_new.begin() + 2500, data_new.begin() + 2525);
  const Spec data_spec{"B.DAT", data, data_new,
                       {{EditKind::Align, 2000}, {EditKind::Insert, 40}, {EditKind::Align, 460},
                        {EditKind::Delete, 25}, {EditKind::Align, 515}}};
  // The same with its stamp block carried over, and with escapes everywhere.
  Spec stamp_spec = data_spec;
  stamp_spec.flags = kFlagCarryStamp;
  stamp_spec.stamp_in_new = 1000;
  stamp_spec.checked = true;
  Spec escape_spec = data_spec;
  escape_spec.threshold = 8;
  escape_spec.checked = true;
  // A.EXE: its image, with the two blocks behind it carried over; c.txt
  // with the fixture's date compared.
  const Spec exe_spec{"A.EXE", image, touched(image, 41)};
  const std::string t = "release 2\r\nthe new text file, a little longer than the old\r\n";
  Spec text_spec{"c.txt", text, Bytes(t.begin(), t.end())};
  text_spec.old_date = kOldDate;
  text_spec.old_time = kOldTime;
  // The block 0x1234 inside A.EXE, grown by 30 bytes.
  Bytes body_new = touched(body, 51);
  body_new.resize(210, 0x5A);
  Spec block_spec{"", body, body_new};
  block_spec.block_id = fuzz::kFixtureBlockId;
  block_spec.checked = true;
  // A new file made from A.EXE's image (NEW.EXE;A.EXE).
  const Spec new_file_spec{"NEW.EXE", image, touched(image, 61)};
  // Two entries for B.DAT: the first expects another date, the second fits.
  Spec other_date = data_spec;
  other_date.old_date = kOldDate;
  other_date.old_time = kOldTime + 1;

  const Bytes p_data = patch_of({data_spec});
  const Bytes p_two = patch_of({exe_spec, text_spec});
  const Bytes p_stamp = patch_of({stamp_spec});
  const Bytes p_escape = patch_of({escape_spec});
  const Bytes p_block = patch_of({block_spec});
  const Bytes p_new = patch_of({new_file_spec, data_spec});
  const Bytes p_namesake = patch_of({other_date, data_spec});

  // The argument sets are those of fixture.h.
  const fs::path apply = root / "apply";
  put(apply, "data", with_arg(0, p_data));
  put(apply, "data-all-args", with_arg(7, p_data));
  put(apply, "two-entries", with_arg(0, p_two));
  put(apply, "two-entries-star", with_arg(5, p_two));
  put(apply, "stamp", with_arg(0, p_stamp));
  put(apply, "escapes-workdir", with_arg(3, p_escape));
  put(apply, "block", with_arg(2, p_block));
  put(apply, "block-self", with_arg(9, p_block));
  put(apply, "block-workdir", with_arg(6, p_block));
  put(apply, "new-file", with_arg(4, p_new));
  put(apply, "namesake", with_arg(0, p_namesake));
  put(apply, "self", with_arg(8, p_two));

  const fs::path table = root / "entry_table";
  put(table, "one", p_data);
  put(table, "two", p_two);
  put(table, "namesake", p_namesake);
  put(table, "self", self_contained(p_two, 0));
  put(table, "self-fill", self_contained(p_data, 20));

  // The chain target: the id looked for (2 bytes), an offset (4), the file.
  auto chain_seed = [](uint16_t id, uint32_t offset, const Bytes& file) {
    Bytes b = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(offset),
               static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset >> 16),
               static_cast<uint8_t>(offset >> 24)};
    b.insert(b.end(), file.begin(), file.end());
    return b;
  };
  const fs::path chain = root / "chain";
  put(chain, "exe-block", chain_seed(fuzz::kFixtureBlockId, fuzz::kExeImageSize, exe));
  put(chain, "exe-mz", chain_seed(0x5A4D, fuzz::kExeImageSize + 194, exe));
  put(chain, "self-fill", chain_seed(0x6677, 300, self_contained(p_data, 20)));

  // The rebuild target's old image is B.DAT.
  const fs::path rebuild = root / "rebuild";
  put(rebuild, "data", section(data_spec));
  put(rebuild, "stamp", section(stamp_spec));
  put(rebuild, "escapes", section(escape_spec));

  // The compact target: an odd first byte and a whole section, or an even
  // one, new_length, flags and the content of a frame.
  const fs::path compact = root / "compact";
  {
    PatchEntry fields;
    set_entry_new_crc(fields, crc32_update(0, data_new.data(), data_new.size()));
    CompactCoding coding;
    coding.level = 3;
    coding.copy_min = 8;
    coding.chunk_output = 900;
    coding.chunk_least = 0;  // several chunks
    const std::vector<CompactMove> moves = {{0, 0, 2000}, {2040, 2000, 460}, {2500, 2485, 515}};
    Bytes seed = {1};
    const Bytes made = write_compact_section(data, data_new, moves, coding, fields);
    seed.insert(seed.end(), made.begin(), made.end());
    put(compact, "section", seed);
    // The applier's target: B.DAT's compact entry and c.txt's, packed.
    {
      PatchEntry data_fields = fields, text_fields;
      data_fields.old_checksum = checksum_of(data);
      std::memcpy(data_fields.name.data(), "B.DAT", 5);
      const Bytes text_new = touched(text, 71);
      set_entry_new_crc(text_fields, crc32_update(0, text_new.data(), text_new.size()));
      text_fields.old_checksum = checksum_of(text);
      std::memcpy(text_fields.name.data(), "c.txt", 5);
      const std::vector<Bytes> members = {
          write_compact_section(data, data_new, moves, coding, data_fields), write_compact_section(text, text_new, {{0, 0, static_cast<uint32_t>(text.size())}},
                                      coding, text_fields)};
      put(root / "apply", "packed", with_arg(0, write_pack_section(members, 3)));
      // The same as a tree (paths stored), with c.txt built on B.DAT's new
      // release: the packed run is held against the unpacked one.
      Bytes joined = text;
      joined.insert(joined.end(), data_new.begin(), data_new.end());
      CompactTarget base_target{kCompactPatch, "c.txt", 0};
      base_target.has_base = true;
      base_target.base_entry = 0;
      base_target.base_length = static_cast<uint32_t>(data_new.size());
      const std::vector<Bytes> tree = {
          write_compact_section(data, data_new, moves, coding, data_fields, nullptr,
                                {kCompactPatch, "B.DAT", 0644}),
          write_compact_section(joined, text_new,
                                {{0, static_cast<uint32_t>(text.size()), 40},
                                 {40, 40, static_cast<uint32_t>(text.size() - 40)}},
                                coding, text_fields, nullptr, base_target),
      };
      put(root / "apply", "packed-tree", with_arg(0, write_pack_section(tree, 3)));
      Bytes unpacked;
      for (const Bytes& t : tree) unpacked.insert(unpacked.end(), t.begin(), t.end());
      put(root / "apply", "tree", with_arg(0, unpacked));
      // The tree with a directory made beside its files, and one in it.
      Bytes dirs = unpacked;
      for (const char* dir : {"made", "made/sub"}) {
        const Bytes section = write_directory_section(PatchEntry{}, dir, kCompactMakeDir, 0755);
        dirs.insert(dirs.end(), section.begin(), section.end());
      }
      put(root / "apply", "tree-dirs", with_arg(0, dirs));
      // c.txt built on the old release of B.DAT, which the next entry
      // removes.
      Bytes on_removed = text;
      on_removed.insert(on_removed.end(), data.begin(), data.end());
      CompactTarget removed_target = base_target;
      removed_target.base_entry = 1;
      removed_target.base_length = static_cast<uint32_t>(data.size());
      removed_target.base_is_removed = true;
      PatchEntry removal_fields;
      removal_fields.old_checksum = checksum_of(data);
      set_entry_new_crc(removal_fields, crc32_update(0, data.data(), data.size()));
      Bytes moved = write_compact_section(on_removed, text_new,
                                          {{0, static_cast<uint32_t>(text.size()), 40},
                                           {40, 40, static_cast<uint32_t>(text.size() - 40)}},
                                          coding, text_fields, nullptr, removed_target);
      const Bytes removal = write_remove_section(data, removal_fields, "B.DAT");
      moved.insert(moved.end(), removal.begin(), removal.end());
      put(root / "apply", "moved", with_arg(0, moved));
    }
    // 20 bytes: 8 copied, a seek back, 4 added, 8 inserted.
    Bytes script = {0, 20, 0, 0, 0, 1};
    const Bytes chunk = {3 + 1, 4, 8, 8 << 2 | 0, (3 << 2) | 3, 4 << 2 | 1, 8 << 2 | 2,
                         1, 2, 3, 0xFF, 'i', 'n', 's', 'e', 'r', 't', 'e', 'd'};
    script.insert(script.end(), chunk.begin(), chunk.end());
    put(compact, "script", script);
    // The same moves with addresses predicted (the operations first).
    coding.predicts = true;
    coding.prediction = {kKnownPredictions, Layout({{0, 0x400000, data.size()}}),
                         Layout({{0, 0x400000, data_new.size()}})};
    Bytes predicted = {1};
    const Bytes made_predicted = write_compact_section(data, data_new, moves, coding, fields);
    predicted.insert(predicted.end(), made_predicted.begin(), made_predicted.end());
    put(compact, "predicted-section", predicted);
    // 12 bytes: 4 added, a seek back, 8 added; branches and RIP-relative
    // operands predicted with file offsets for addresses.
    Bytes predicting = {0, 12, 0, 0, 0, 1 | 2 | (kPredictBranch | kPredictRip) << 2};
    const Bytes ops_and_chunk = {3, 4 << 2 | 1, (3 << 2) | 3, 8 << 2 | 1, 12, 0,
                                 1, 2, 3, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    predicting.insert(predicting.end(), ops_and_chunk.begin(), ops_and_chunk.end());
    put(compact, "predicting-script", predicting);
    // The old image renamed: a table of the first short words the data
    // holds, its frame before the script's.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < data.size() && pairs.size() < 4;) {
      size_t end = i;
      while (end < data.size() && is_word_byte(data[end])) ++end;
      const std::string word(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(end));
      const bool known = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == word; });
      if (end > i && end - i <= 3 && !is_digit(data[i]) && !known)
        pairs.push_back({word, "Rn" + std::to_string(pairs.size())});
      i = end == i ? i + 1 : end;
    }
    const Bytes table = write_rename_table(pairs);
    const std::optional<RenameTable> read = read_rename_table(table);
    Bytes renamed_data(rename_image(data, *read, nullptr));
    rename_image(data, *read, renamed_data.data());
    CompactTarget target;
    target.rename_table = table;
    target.old_file_length = static_cast<uint32_t>(data.size());
    coding.predicts = false;
    Bytes renamed = {1};
    const Bytes made_renamed = write_compact_section(renamed_data, data_new, moves, coding, fields, nullptr, target);
    renamed.insert(renamed.end(), made_renamed.begin(), made_renamed.end());
    put(compact, "renamed-section", renamed);
    // The script in frames of parts, each against the old image.
    CompactCoding parts = coding;
    parts.workers = 2;
    parts.part_size = 24;
    Bytes in_parts = {1};
    const Bytes made_parts = write_compact_section(data, data_new, moves, parts, fields);
    in_parts.insert(in_parts.end(), made_parts.begin(), made_parts.end());
    put(compact, "parts-section", in_parts);
  }

  const fs::path roundtrip = root / "roundtrip";
  put(roundtrip, "aligned", {2, 0x3F, 10, 0x5F, 3, 7, 0x3F, 40});
  put(roundtrip, "edits", {8, 0x3F, 20, 0xC5, 1, 2, 3, 4, 5, 0x8A, 0x7F, 9, 4, 0xFF, 3});
  put(roundtrip, "past-the-end", {0xFE, 0xBF, 60, 0x7F, 200, 1});

  // Stored paths: accepted ones and one of each refusal.
  const fs::path paths = root / "stored_path";
  auto text_seed = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  put(paths, "nested", text_seed("lib/typescript.js"));
  put(paths, "utf8", text_seed("caf\xC3\xA9/\xF0\x9F\x98\x80.txt"));
  put(paths, "up", text_seed("a/../../x"));
  put(paths, "absolute", text_seed("/etc/x"));
  put(paths, "drive", text_seed("C:x"));
  put(paths, "backslash", text_seed("a\\..\\x"));
  put(paths, "nul", Bytes{'a', 0, 'b'});
  put(paths, "overlong", Bytes{'a', 0xC0, 0xAF});

  if (argc == 3) {
    const fs::path pairs = argv[2];
    Bytes exe_new = touched(image, 41);
    exe_new.insert(exe_new.end(), exe.begin() + fuzz::kExeImageSize, exe.end());
    put(pairs / "old", "A.EXE", exe);
    put(pairs / "new", "A.EXE", exe_new);
    put(pairs / "old", "B.DAT", data);
    put(pairs / "new", "B.DAT", data_new);
    put(pairs / "old", "c.txt", text);
    put(pairs / "new", "c.txt", Bytes(t.begin(), t.end()));
    // A.EXE with its block 0x1234 grown, the block behind it moved.
    Bytes exe_block(exe.begin(), exe.begin() + fuzz::kExeImageSize);
    fuzz::append_block(exe_block, body_new);
    const size_t second = fuzz::kExeImageSize + 180 + kTrailerSize;
    exe_block.insert(exe_block.end(), exe.begin() + second, exe.end());
    put(pairs / "block-old", "A.EXE", exe);
    put(pairs / "block-new", "A.EXE", exe_block);
  }
  return 0;
}
