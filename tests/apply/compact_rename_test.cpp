// Compact entries whose old image is renamed: the table's frame between the
// header and the script's, the renamed image the script reads, and the
// sections that are damaged on purpose, held against the plain model.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "apply/compact_rebuild.h"
#include "apply/compact_writer.h"
#include "apply_support.h"
#include "compact_model.h"
#include "container/compact.h"
#include "container/rename_table.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) put_varint(out, v);
  return out;
}
uint64_t op(CompactOp kind, uint64_t n) { return n << 2 | kind; }
Bytes chunk(const Bytes& control, const Bytes& literal = {}) {
  return concat({varints({control.size(), 0, literal.size()}), control, literal});
}

Bytes renamed(const Bytes& old_image, const Bytes& table) {
  const std::optional<RenameTable> t = read_rename_table(table);
  EXPECT_TRUE(t);
  if (!t) return {};
  Bytes out(rename_image(old_image, *t, nullptr));
  rename_image(old_image, *t, out.data());
  return out;
}

// A bundle as a minifier leaves it, and the next release: the same code
// with most short names changed and a few edits.
const char kOldBundle[] =
    "var a9=Object.create;var Ad=Object.defineProperty;function e(t,r){return t+r}"
    "var x1=function(n){for(var i=0;i<n.length;i++){a9(n[i])}return 0x1f};"
    "function Qb(a,b){if(a){return Ad(a,b,{value:e(a,9)})}else{return x1(b)}}"
    "$=Qb;_a=a9;a9.b9=Ad;";
const char kNewBundle[] =
    "var Xc=Object.create;var Kd=Object.defineProperty;function f(t,r){return t+r}"
    "var y2=function(n){for(var j=0;j<n.length;j++){Xc(n[j])}return 0x1f};"
    "function Qb(a,b){if(a){return Kd(a,b,{value:f(a,10)})}else{return y2(b)}}"
    "$=Qb;_a=Xc;Xc.b9=Kd;";
const Pairs kBundleRenames = {{"a9", "Xc"}, {"Ad", "Kd"}, {"e", "f"}, {"x1", "y2"}, {"i", "j"}};

// The renamed old bundle is the new one but for the one edited literal:
// sections from it rebuild the new bundle from the real old one with every
// coding.
TEST(RenamedOldImage, SectionsRoundTripThroughTheRealOldFile) {
  const Bytes old_image = to_bytes(kOldBundle);
  const Bytes new_image = to_bytes(kNewBundle);
  const Bytes table = write_rename_table(kBundleRenames);
  ASSERT_FALSE(table.empty());
  const Bytes image = renamed(old_image, table);
  const size_t edit = std::string(kNewBundle).find("10)");
  ASSERT_EQ(Bytes(image.begin(), image.begin() + static_cast<long>(edit)),
            Bytes(new_image.begin(), new_image.begin() + static_cast<long>(edit)));
  const std::vector<CompactMove> moves = {{0, 0, static_cast<uint32_t>(edit)},
                                          {static_cast<uint32_t>(edit + 2), static_cast<uint32_t>(edit + 1),
                                           static_cast<uint32_t>(new_image.size() - edit - 2)}};
  CompactTarget target;
  target.rename_table = table;
  target.old_file_length = static_cast<uint32_t>(old_image.size());
  PatchEntry fields;
  set_entry_new_crc(fields, crc32_update(0, new_image.data(), new_image.size()));
  for (bool carry : {false, true})
    for (bool prefix : {false, true})
      for (uint32_t copy_min : {4u, kNoCopies}) {
        CompactCoding coding;
        coding.carry = carry;
        coding.old_prefix = prefix;
        coding.copy_min = copy_min;
        const Bytes section = write_compact_section(image, new_image, moves, coding, fields, nullptr, target);
        ASSERT_FALSE(section.empty());
        EXPECT_EQ(entry_of(section).old_length, old_image.size());
        const Rebuilt r = rebuild_compact(section, old_image);
        ASSERT_EQ(r.status, RebuildStatus::Done) << carry << prefix << copy_min;
        EXPECT_EQ(r.work, new_image);
      }
  // A renamed image goes neither with a base nor with prediction.
  CompactCoding predicting;
  predicting.predicts = true;
  EXPECT_TRUE(write_compact_section(image, new_image, moves, predicting, fields, nullptr, target).empty());
  CompactTarget on_base = target;
  on_base.has_base = true;
  EXPECT_TRUE(write_compact_section(image, new_image, moves, {}, fields, nullptr, on_base).empty());
}

// The word rule, against the plain model and by hand: digits begin no word,
// names are whole words only, every name of the table at once.
TEST(RenamedOldImage, OnlyWholeWordsAreRenamed) {
  const Bytes table = write_rename_table({{"a", "bb"}, {"bb", "a"}, {"x1", "$"}, {"_", "Z9"}});
  struct Case {
    const char* old_text;
    const char* renamed_text;
  } cases[] = {
      {"a+bb", "bb+a"},               // swapped at once, not one after the other
      {"ab a.a(bb)", "ab bb.bb(a)"},  // "ab" is another word
      {"1a 0x1 x1 9x1", "1a 0x1 $ 9x1"},  // a run that begins with a digit holds no word
      {"_ __ _._", "Z9 __ Z9.Z9"},
      {"a\xc3\xa9" "a", "bb\xc3\xa9" "bb"},  // bytes past ASCII end words
      {"", ""},
      {"a", "bb"},
      {"$a", "$a"},
  };
  for (const Case& c : cases) {
    const Bytes old_image = to_bytes(c.old_text);
    EXPECT_EQ(renamed(old_image, table), to_bytes(c.renamed_text)) << c.old_text;
    EXPECT_EQ(renamed_model(old_image, table), to_bytes(c.renamed_text)) << c.old_text;
  }
}

// The image is classed in blocks of 64 bytes at once: every byte value
// between names, and runs at and across the blocks' edges (a name on a
// block's last or first byte, at the image's end where the image fills its
// last block, runs longer than a block), agree with the plain model.
TEST(RenamedOldImage, RunsAtTheEdgesOfBlocksAgreeWithThePlainModel) {
  const Bytes table = write_rename_table({{"ab", "XYZ"}, {"q", "r"}});
  Bytes every;  // "q", a byte value, "q", the next byte value, ...
  for (int b = 0; b < 256; ++b) every.insert(every.end(), {'q', static_cast<uint8_t>(b)});
  every.push_back('q');
  EXPECT_EQ(renamed(every, table), renamed_model(every, table));
  for (size_t size = 0; size <= 200; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      SCOPED_TRACE(::testing::Message() << "size " << size << ", at " << at);
      Bytes name(size, '.');  // "ab" at at among dots
      std::copy_n("ab", std::min<size_t>(2, size - at), name.begin() + static_cast<long>(at));
      Bytes tail(at, '.');  // a run of q from at to the end
      tail.resize(size, 'q');
      Bytes split(size, 'q');  // runs of q on both sides of one dot
      if (at < size) split[at] = '.';
      for (const Bytes* text : {&name, &tail, &split}) {
        const std::optional<Bytes> expected = renamed_model(*text, table);
        ASSERT_TRUE(expected);
        ASSERT_EQ(renamed(*text, table), *expected);
      }
    }
  }
}

// Random texts of short and long words, digits and other bytes, renamed
// through random tables of names of 1 to 12 bytes, agree with the plain
// model, also when the buffer given is too short for the whole image.
TEST(RenamedOldImage, RandomTextsAgreeWithThePlainModel) {
  std::mt19937 rng(41);
  const std::string word_bytes = "abcxyzAZ_$019";
  auto word = [&](size_t most) {
    std::string w;
    const size_t n = 1 + rng() % most;
    for (size_t i = 0; i < n; ++i) w += word_bytes[rng() % word_bytes.size()];
    if (w[0] >= '0' && w[0] <= '9') w[0] = 'q';
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::string> pairs;
    const size_t count = 1 + rng() % 40;
    const size_t longest = 1 + rng() % 12;
    for (size_t tries = 0; pairs.size() < count && tries < 4 * count; ++tries) pairs[word(longest)] = word(12);
    const Bytes table = write_rename_table(Pairs(pairs.begin(), pairs.end()));
    ASSERT_FALSE(table.empty());
    std::vector<std::string> known;
    for (const auto& p : pairs) known.push_back(p.first);
    Bytes text;
    const size_t pieces = rng() % 200;
    for (size_t k = 0; k < pieces; ++k) {
      std::string piece;
      switch (rng() % 5) {
        case 0: case 1: piece = known[rng() % known.size()]; break;
        case 2: piece = word(14); break;
        case 3: piece.push_back("0123456789"[rng() % 10]), piece.append(word(3)); break;
        default: piece = std::string(1 + rng() % 3, " .(){};,\xc3\x80\n"[rng() % 12]); break;
      }
      text.insert(text.end(), piece.begin(), piece.end());
    }
    const std::optional<Bytes> expected = renamed_model(text, table);
    ASSERT_TRUE(expected);
    EXPECT_EQ(renamed(text, table), *expected);
    const std::optional<RenameTable> t = read_rename_table(table);
    const size_t room = expected->empty() ? 0 : rng() % expected->size();
    Bytes cut(room + 1, 0xEE);
    EXPECT_EQ(rename_image(text, *t, cut.data(), room), expected->size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + static_cast<long>(room), expected->begin()));
    EXPECT_EQ(cut[room], 0xEE);  // not a byte past the room
  }
}

// The writer sorts the pairs and refuses what a reader would refuse.
TEST(RenamedOldImage, TheWriterRefusesTablesNoReaderTakes) {
  Pairs many;
  for (uint64_t i = 0; i <= kMaxRenamePairs; ++i) many.push_back({std::to_string(i).insert(0, 1, 'n'), "m"});
  struct Case {
    const char* name;
    Pairs pairs;
    bool written;
  } cases[] = {
      {"two pairs out of order", {{"b", "c"}, {"a", "d"}}, true},
      {"an old name twice", {{"a", "c"}, {"a", "d"}}, false},
      {"a name that begins with a digit", {{"a", "1"}}, false},
      {"a name with a space", {{"a b", "c"}}, false},
      {"an empty name", {{"a", ""}}, false},
      {"a name of 255 bytes", {{"a", std::string(255, 'z')}}, true},
      {"a name of 256 bytes", {{"a", std::string(256, 'z')}}, false},
      {"no pairs", {}, false},
      {"one pair too many", many, false},
  };
  // The layout: lengths first, then the names by columns.
  EXPECT_EQ(write_rename_table({{"bc", "x"}, {"a", "yz"}}), to_bytes(std::string("\2\1\2\2\1") + "abcyxz"));
  for (const Case& c : cases) {
    const Bytes table = write_rename_table(c.pairs);
    EXPECT_EQ(!table.empty(), c.written) << c.name;
    if (table.empty()) continue;
    const std::optional<RenameTable> back = read_rename_table(table);
    ASSERT_TRUE(back) << c.name;
    Pairs sorted = c.pairs;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(back->old_names.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(std::string(back->old_names[i].begin(), back->old_names[i].end()), sorted[i].first);
      EXPECT_EQ(std::string(back->new_names[i].begin(), back->new_names[i].end()), sorted[i].second);
    }
  }
}

// A table written down byte by byte: count, the lengths, the names by
// columns (byte k of every name longer than k, for k = 0, 1, ...).
Bytes table_of(std::initializer_list<std::string> old_names, std::initializer_list<std::string> new_names,
               uint64_t count = UINT64_MAX) {
  Bytes out;
  put_varint(out, count == UINT64_MAX ? old_names.size() : count);
  for (const auto* side : {&old_names, &new_names})
    for (const std::string& name : *side) out.push_back(static_cast<uint8_t>(name.size()));
  for (const auto* side : {&old_names, &new_names})
    for (size_t k = 0; k < 255; ++k)
      for (const std::string& name : *side)
        if (name.size() > k) out.push_back(static_cast<uint8_t>(name[k]));
  return out;
}

// A section of a script that copies the whole renamed image, its parts
// given so that each can be spoilt.
struct Parts {
  CompactHeader header;
  Bytes table_frame;
  Bytes frame;
};

Bytes zstd_frame(const Bytes& bytes) {
  Bytes frame(ZSTD_compressBound(bytes.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
  return frame;
}

Bytes assemble(const Parts& p, uint32_t old_length, const Bytes& new_image) {
  const Bytes head = write_compact_header(p.header);
  PatchEntry e;
  e.id = kCompactEntryId;
  e.old_length = old_length;
  e.new_length = static_cast<uint32_t>(new_image.size());
  e.section_size = static_cast<uint32_t>(kEntrySize + head.size() + p.table_frame.size() + p.frame.size());
  set_entry_new_crc(e, crc32_update(0, new_image.data(), new_image.size()));
  Bytes section(kEntrySize);
  write_entry(e, section.data());
  return concat({section, head, p.table_frame, p.frame});
}

TEST(RenamedOldImage, DamagedTablesAndFramesAreDamagedPatchData) {
  const Bytes old_image = to_bytes("var ab=1;ab+=cd;function cd(){return ab}");
  const Bytes table = table_of({"ab", "cd"}, {"x", "yy"});
  const Bytes image = renamed(old_image, table);
  ASSERT_EQ(image, to_bytes("var x=1;x+=yy;function yy(){return x}"));
  const Bytes content = chunk(varints({op(OP_COPY, image.size())}));
  const uint32_t old_length = static_cast<uint32_t>(old_image.size());
  Parts good;
  good.header.flags = kAddCarries | kRenamed;
  good.header.content_size = content.size();
  good.header.renamed_length = image.size();
  good.header.table_size = table.size();
  good.table_frame = zstd_frame(table);
  good.header.table_frame_size = good.table_frame.size();
  good.frame = zstd_frame(content);
  ASSERT_EQ(rebuild_compact(assemble(good, old_length, image), old_image).work, image);

  // Tables that break a rule, each in a frame that decodes to it exactly.
  const struct {
    const char* name;
    Bytes table;
  } bad_tables[] = {
      {"unsorted", table_of({"cd", "ab"}, {"x", "yy"})},
      {"an old name twice", table_of({"ab", "ab"}, {"x", "yy"})},
      {"an old name begins with a digit", table_of({"1b", "cd"}, {"x", "yy"})},
      {"a new name holds a dot", table_of({"ab", "cd"}, {"x.y", "yy"})},
      {"an empty name", table_of({"ab", "cd"}, {"", "yy"})},
      {"no pairs", table_of({}, {})},
      {"a count past the names", table_of({"ab", "cd"}, {"x", "yy"}, 3)},
      {"a byte after the names", concat({table, {'z'}})},
      {"a name running past the end", Bytes(table.begin(), table.end() - 1)},
  };
  for (const auto& c : bad_tables) {
    Parts p = good;
    p.table_frame = zstd_frame(c.table);
    p.header.table_size = c.table.size();
    p.header.table_frame_size = p.table_frame.size();
    const CompactModelResult model = compact_model(old_image, old_length, static_cast<uint32_t>(image.size()),
                                                   p.header, content, nullptr, &c.table);
    EXPECT_TRUE(model.damaged) << c.name;
    const Rebuilt r = rebuild_compact(assemble(p, old_length, image), old_image);
    EXPECT_EQ(r.status, RebuildStatus::Damaged) << c.name;
    EXPECT_TRUE(r.work.empty()) << c.name;
  }

  // Frames and sizes that do not agree.
  Bytes flipped = good.table_frame;
  flipped[flipped.size() / 2] ^= 0x55;
  Parts two_frames = good;
  two_frames.table_frame = concat({good.table_frame, good.table_frame});
  two_frames.header.table_frame_size = two_frames.table_frame.size();
  two_frames.header.table_size = 2 * table.size();
  struct Case {
    const char* name;
    Parts parts;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    Parts p = good;
    change(p);
    cases.push_back({name, p});
  };
  with("the table frame damaged", [&](Parts& p) { p.table_frame = flipped; });
  with("the table frame shorter than its size", [&](Parts& p) { ++p.header.table_frame_size; });
  with("the table frame longer than its size", [&](Parts& p) { --p.header.table_frame_size; });
  with("the table a byte longer than its size", [&](Parts& p) { --p.header.table_size; });
  with("the table a byte shorter than its size", [&](Parts& p) { ++p.header.table_size; });
  with("the renamed length a byte short", [&](Parts& p) { --p.header.renamed_length; });
  with("the renamed length a byte long", [&](Parts& p) { ++p.header.renamed_length; });
  with("a table past the bound", [&](Parts& p) { p.header.table_size = kMaxRenameTable + 1; });
  with("a table frame past the section", [&](Parts& p) { p.header.table_frame_size = 1 << 20; });
  with("renamed and predicted", [&](Parts& p) { p.header.flags |= kPredicts; });
  with("renamed on a base", [&](Parts& p) { p.header.flags |= kHasBase; });
  with("renamed for a new file", [&](Parts& p) { p.header.operation = kCompactCreate; });
  with("no table frame at all", [&](Parts& p) {
    p.table_frame.clear();
    p.header.table_frame_size = 0;
  });
  cases.push_back({"two frames where one belongs", two_frames});
  for (const Case& c : cases) {
    const Rebuilt r = rebuild_compact(assemble(c.parts, old_length, image), old_image);
    EXPECT_EQ(r.status, RebuildStatus::Damaged) << c.name;
    EXPECT_TRUE(r.work.empty()) << c.name;
  }
  // A renamed image at most a quarter and 64 KiB longer than the old file.
  for (const size_t words : {10000u, 40000u}) {
    SCOPED_TRACE(words);
    Bytes many;
    for (size_t i = 0; i < words; ++i) many.insert(many.end(), {'a', ';'});
    const Bytes longer = table_of({"a"}, {"abcd"});
    const uint64_t renamed_length = 5 * words;
    const bool within = renamed_length <= 2 * words + 2 * words / 4 + 65536;
    const Bytes all = chunk(varints({op(OP_COPY, renamed_length)}));
    CompactHeader h;
    h.flags = kRenamed;
    h.renamed_length = renamed_length;
    const uint32_t length = static_cast<uint32_t>(many.size());
    const CompactModelResult model =
        compact_model(many, length, static_cast<uint32_t>(renamed_length), h, all, nullptr, &longer);
    EXPECT_EQ(model.damaged, !within);
    const Rebuilt r = rebuild_compact(
        section_of_content(all, length, static_cast<uint32_t>(renamed_length), h, model.image, &longer), many);
    EXPECT_EQ(r.status, within ? RebuildStatus::Done : RebuildStatus::Damaged);
  }
  // The bit itself: an applier that knows no renamed image sees an unknown
  // flag; a header with the bit but without its fields does not read.
  CompactHeader h;
  size_t size = 0;
  Bytes bare = varints({6, 0, 0, 0, kRenamed, 0});
  EXPECT_EQ(read_compact_header(bare, h, size), HeaderStatus::Damaged);
}

// Random word texts, random tables (mostly well-formed) and scripts that
// copy and seek over the renamed image: the rebuild agrees with the model.
TEST(RenamedOldImage, AgreesWithThePlainModelOnRandomTables) {
  std::mt19937 rng(1717);
  const std::vector<std::string> words = {"a", "b", "ab", "a1", "_", "$", "x$_", "Zz", "q"};
  const std::string others = " .;(){}=+1239\xc3";
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    for (size_t n = rng() % 200; n > 0; --n)
      text += rng() % 2 ? words[rng() % words.size()] : std::string(1, others[rng() % others.size()]);
    Pairs pairs;
    for (const std::string& w : words)
      if (rng() % 3 == 0) pairs.push_back({w, words[rng() % words.size()] + (rng() % 2 ? "7" : "")});
    Bytes table = write_rename_table(pairs);
    if (table.empty()) table = table_of({"a"}, {"b"});
    if (rng() % 8 == 0) table[rng() % table.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
    const Bytes old_image = to_bytes(text);
    const std::optional<Bytes> model_image = renamed_model(old_image, table);
    const std::optional<RenameTable> parsed = read_rename_table(table);
    ASSERT_EQ(model_image.has_value(), parsed.has_value());
    const uint64_t length = model_image ? model_image->size() : 0;
    if (parsed) {
      ASSERT_EQ(rename_image(old_image, *parsed, nullptr), length);
    }
    // Copy a stretch of the renamed image, seek back and copy again.
    const uint64_t a = length == 0 ? 0 : rng() % (length + 1);
    const Bytes content = chunk(varints({op(OP_COPY, a), op(OP_SEEK, zigzag(-static_cast<int64_t>(a))),
                                         op(OP_COPY, a), op(OP_INSERT, 1)}),
                                {'!'});
    CompactHeader header;
    header.flags = kRenamed;
    header.renamed_length = length + (rng() % 10 == 0 ? 1 : 0);
    const uint32_t new_length = static_cast<uint32_t>(2 * a + 1);
    const CompactModelResult model = compact_model(old_image, static_cast<uint32_t>(old_image.size()),
                                                   new_length, header, content, nullptr, &table);
    const Bytes section = section_of_content(content, static_cast<uint32_t>(old_image.size()), new_length,
                                             header, model.image, &table);
    const Rebuilt r = rebuild_compact(section, old_image);
    ASSERT_EQ(r.status, model.damaged ? RebuildStatus::Damaged : RebuildStatus::Done);
    if (!model.damaged) {
      ASSERT_EQ(r.work, model.image);
    }
  }
}

}  // namespace
}  // namespace brindlex::testing
