// Address prediction in compact entries: a program linked twice with its
// functions in another order rebuilds with every moved byte predicted; the
// rebuild agrees with the plain model on predicting scripts, hostile ones
// included; where the map puts old positions that several pieces read.
#include "apply/compact_predict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "apply/compact_rebuild.h"
#include "apply/compact_writer.h"
#include "apply_support.h"
#include "compact_model.h"
#include "container/compact.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

void put_le(Bytes& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A small program: functions of code that call and jump to each other, load
// from a data area RIP-relatively, and a table of 64-bit pointers to the
// functions. Linked with the functions in a given order, the code at
// code_address and the data at data_address.
struct Program {
  struct Reference {
    size_t at;        // offset of the displacement in its function
    int kind;         // 0 call, 1 jmp, 2 jcc, 3 lea, 4 mov, 5 movsd
    size_t target;    // function index (branches) or data offset (loads)
  };
  std::vector<Bytes> functions;
  std::vector<std::vector<Reference>> references;
  size_t data_size = 0;

  static Program random(std::mt19937& rng, size_t count) {
    Program p;
    p.data_size = 8 * count + 64 + rng() % 512;
    for (size_t f = 0; f < count; ++f) {
      Bytes code;
      std::vector<Reference> refs;
      const size_t n = 40 + rng() % 400;
      while (code.size() < n) {
        const int kind = static_cast<int>(rng() % 8);
        static const Bytes kOpcodes[] = {{0xE8}, {0xE9}, {0x0F, 0x85}, {0x48, 0x8D, 0x05},
                                         {0x8B, 0x0D}, {0xF2, 0x0F, 0x10, 0x05}};
        if (kind < 6) {
          code.insert(code.end(), kOpcodes[kind].begin(), kOpcodes[kind].end());
          refs.push_back({code.size(), kind, kind < 3 ? rng() % count : rng() % p.data_size});
          code.insert(code.end(), 4, 0);
        } else {
          // Other instructions: bytes that hold no opcode the rules know.
          for (size_t i = 1 + rng() % 12; i > 0; --i) code.push_back(static_cast<uint8_t>(0x40 + rng() % 0x30));
        }
      }
      p.functions.push_back(code);
      p.references.push_back(refs);
    }
    return p;
  }

  struct Linked {
    Bytes image;
    std::vector<size_t> function_at;  // file offset of each function
    size_t data_at = 0;
  };

  // Code from file offset 0 (at code_address), then data (at data_address),
  // which holds the pointer table first.
  Linked link(const std::vector<size_t>& order, uint64_t code_address, uint64_t data_address) const {
    Linked l;
    l.function_at.resize(functions.size());
    for (size_t f : order) {
      l.function_at[f] = l.image.size();
      l.image.insert(l.image.end(), functions[f].begin(), functions[f].end());
    }
    l.image.resize((l.image.size() + 7) / 8 * 8 + 8, 0xCC);
    l.data_at = l.image.size();
    l.image.resize(l.data_at + data_size, 0);
    const auto code_addr = [&](size_t offset) { return code_address + offset; };
    for (size_t f = 0; f < functions.size(); ++f) {
      put_le(l.image, l.data_at + 8 * f, code_addr(l.function_at[f]), 8);
      for (const Reference& r : references[f]) {
        const size_t at = l.function_at[f] + r.at;
        const uint64_t from = code_addr(at + 4);
        const uint64_t to = r.kind < 3 ? code_addr(l.function_at[r.target]) : data_address + r.target;
        put_le(l.image, at, to - from, 4);
      }
    }
    return l;
  }
};

PatchEntry checked_fields(const Bytes& new_image) {
  PatchEntry fields;
  set_entry_new_crc(fields, crc32_update(0, new_image.data(), new_image.size()));
  return fields;
}

// The old and the new link of one program, with the moves that pair them
// and the rule that predicts the new one.
struct Relinked {
  Program::Linked old_link, new_link;
  std::vector<CompactMove> moves;
  PredictRule rule;
};

// The old link has its code at 0x400000 and its data 0x400000 behind its
// code's file offset; the new one its code at new_code and its data
// data_gap bytes further.
Relinked relink(std::mt19937& rng, size_t count, uint64_t new_code, uint64_t data_gap) {
  const Program p = Program::random(rng, count);
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  Relinked r;
  const uint64_t old_code = 0x400000;
  const uint64_t old_data = old_code + 0x400000 + p.link(order, 0, 0).data_at;
  r.old_link = p.link(order, old_code, old_data);
  std::shuffle(order.begin(), order.end(), rng);
  const uint64_t new_data = new_code + 0x400000 + p.link(order, 0, 0).data_at + data_gap;
  r.new_link = p.link(order, new_code, new_data);
  for (size_t f : order)
    r.moves.push_back({static_cast<uint32_t>(r.new_link.function_at[f]),
                       static_cast<uint32_t>(r.old_link.function_at[f]),
                       static_cast<uint32_t>(p.functions[f].size())});
  r.moves.push_back({static_cast<uint32_t>(r.new_link.data_at), static_cast<uint32_t>(r.old_link.data_at),
                     static_cast<uint32_t>(p.data_size)});
  const auto layout = [](const Program::Linked& l, uint64_t code, uint64_t data) {
    return Layout({{0, code, l.data_at}, {l.data_at, data, l.image.size() - l.data_at}});
  };
  r.rule = {kKnownPredictions, layout(r.old_link, old_code, old_data), layout(r.new_link, new_code, new_data)};
  return r;
}

TEST(CompactPrediction, ARelinkedProgramIsPredictedByteForByte) {
  std::mt19937 rng(2016);
  struct Case {
    const char* name;
    uint64_t new_code, data_gap;
  } cases[] = {
      {"the same addresses", 0x400000, 0},
      {"the data moved apart from the code", 0x400000, 0x3000},
      {"both moved", 0x140001000, 0x200},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      const Relinked r = relink(rng, 20 + rng() % 30, c.new_code, c.data_gap);
      std::vector<MovedPiece> pieces;
      for (const CompactMove& m : r.moves) AddressMap::append(pieces, {m.old_pos, m.new_pos, m.length});
      const AddressMap map(pieces);
      for (const CompactMove& m : r.moves) {
        Bytes base(m.length);
        AddPredictor(r.old_link.image, map, r.rule, m.old_pos, m.new_pos, m.length).next(base.data(), m.length);
        const Bytes want(r.new_link.image.begin() + m.new_pos, r.new_link.image.begin() + m.new_pos + m.length);
        ASSERT_EQ(base, want) << c.name << ", the move at " << m.new_pos;
        // Handed out in pieces of any size (a displacement may straddle
        // two), the bytes are the same.
        Bytes pieces_base(m.length);
        AddPredictor in_pieces(r.old_link.image, map, r.rule, m.old_pos, m.new_pos, m.length);
        for (uint32_t at = 0; at < m.length;) {
          const uint32_t n = std::min<uint32_t>(m.length - at, 1 + rng() % 40);
          in_pieces.next(pieces_base.data() + at, n);
          at += n;
        }
        ASSERT_EQ(pieces_base, want) << c.name << ", the move at " << m.new_pos << " in pieces";
      }
    }
  }
}

TEST(CompactPrediction, PredictingSectionsRoundTripAndCodeSmaller) {
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const Relinked r = relink(rng, 30 + rng() % 60, 0x400000 + (rng() % 2) * 0x1000, rng() % 4096);
    const Bytes& old_image = r.old_link.image;
    Bytes new_image = r.new_link.image;
    // Some bytes the prediction cannot know.
    for (int i = static_cast<int>(rng() % 20); i > 0; --i) new_image[rng() % new_image.size()] ^= 0x5A;
    CompactCoding coding;
    coding.level = 3;
    coding.carry = rng() % 2;
    coding.old_prefix = rng() % 2;
    coding.copy_min = rng() % 2 ? kNoCopies : 1 + rng() % 30;
    coding.chunk_output = rng() % 2 ? 1 + rng() % 2000 : 1 << 20;  // adds cut at chunk ends
    coding.chunk_least = rng() % 2 ? 0 : rng() % 2000;
    const Bytes plain = write_compact_section(old_image, new_image, r.moves, coding, checked_fields(new_image));
    coding.predicts = true;
    coding.prediction = r.rule;
    if (rng() % 4 == 0) coding.prediction.kinds = kPredictBranch | (rng() % 2 ? kPredictRip : 0);
    const Bytes predicted = write_compact_section(old_image, new_image, r.moves, coding, checked_fields(new_image));
    ASSERT_FALSE(predicted.empty());
    const Rebuilt back = rebuild_compact(predicted, old_image);
    ASSERT_EQ(back.status, RebuildStatus::Done);
    ASSERT_EQ(back.work, new_image);
    if (coding.prediction.kinds == kKnownPredictions) {
      EXPECT_LT(predicted.size(), plain.size());
    }
  }
}

// Content written down as bytes.
Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) put_varint(out, v);
  return out;
}
uint64_t op(CompactOp kind, uint64_t n) { return n << 2 | kind; }
uint64_t seek(int64_t by) { return op(OP_SEEK, zigzag(by)); }
// A predicting script: its operations, then chunks of differences and literals.
Bytes script(const Bytes& ops, std::initializer_list<std::pair<Bytes, Bytes>> chunks) {
  Bytes out = concat({varints({ops.size()}), ops});
  for (const auto& [diff, literal] : chunks) out = concat({out, varints({diff.size(), literal.size()}), diff, literal});
  return out;
}

CompactHeader predicting(uint64_t kinds, std::vector<LoadedRange> old_layout = {},
                         std::vector<LoadedRange> new_layout = {}) {
  CompactHeader h;
  h.flags = kAddCarries | kPredicts;
  h.prediction = kinds;
  h.old_layout = std::move(old_layout);
  h.new_layout = std::move(new_layout);
  return h;
}

struct Outcome {
  bool damaged;
  Bytes image;
};

// The rebuild and the model on the same section; they must agree.
Outcome both(const Bytes& old_image, uint32_t old_length, uint32_t new_length, const CompactHeader& header,
             const Bytes& content) {
  const CompactModelResult model = compact_model(old_image, old_length, new_length, header, content);
  const Bytes section = section_of_content(content, old_length, new_length, header, model.image);
  const Rebuilt r = rebuild_compact(section, old_image);
  EXPECT_EQ(r.status, model.damaged ? RebuildStatus::Damaged : RebuildStatus::Done);
  EXPECT_LE(r.work.size(), new_length);
  if (!model.damaged) {
    EXPECT_EQ(r.work, model.image);
  }
  return {model.damaged, model.image};
}

TEST(CompactPrediction, HostileScriptsAreDamagedAsTheModelSays) {
  // A call at 1 to old position 40, a pointer at 16 to old position 40
  // (addresses are offsets plus 0x1000 in the layout), and a call whose
  // target lies far outside the old image.
  Bytes old_image(64, 0x90);
  old_image[0] = 0xE8;
  put_le(old_image, 1, 35, 4);
  put_le(old_image, 16, 0x1000 + 40, 8);
  old_image[27] = 0xE8;
  put_le(old_image, 28, 0x7FFFFFF0, 4);
  const std::vector<LoadedRange> at_0x1000 = {{0, 0x1000, 64}};
  const Bytes ops_moved = varints({seek(40), op(OP_ADD, 24), seek(-64), op(OP_ADD, 40)});
  const Bytes zeros64(64, 0);
  struct Case {
    const char* name;
    CompactHeader header;
    uint32_t new_length;
    Bytes content;
    bool damaged;
  } cases[] = {
      {"nothing at all", predicting(kKnownPredictions), 0, varints({0}), false},
      {"no operations but new bytes", predicting(kKnownPredictions), 1, varints({0}), true},
      {"a call and a pointer follow their target", predicting(kKnownPredictions, at_0x1000, at_0x1000), 64,
       script(ops_moved, {{zeros64, {}}}), false},
      {"operations longer than the content", predicting(0), 1, varints({5, op(OP_COPY, 1)}), true},
      {"operations past the limit", predicting(0), 0, script(Bytes(kMaxOperations + 1, 0), {}), true},
      {"operations at the limit", predicting(0), 0, script(Bytes(kMaxOperations, 0), {}), false},
      {"a seek outside the old image", predicting(0), 1, script(varints({seek(65), op(OP_INSERT, 1)}), {{{}, {7}}}),
       true},
      {"a copy past the old end", predicting(0), 2, script(varints({seek(63), op(OP_COPY, 2)}), {}), true},
      {"writing past new_length", predicting(0), 3, script(varints({op(OP_COPY, 4)}), {}), true},
      {"ending before new_length", predicting(0), 3, script(varints({op(OP_COPY, 2)}), {}), true},
      {"an add with no chunk left", predicting(0), 2, script(varints({op(OP_ADD, 2)}), {}), true},
      {"an add when the chunk still has literals", predicting(0), 3,
       script(varints({op(OP_INSERT, 1), op(OP_ADD, 2)}), {{{0, 0}, {7, 8}}}), true},
      {"an add taking the next chunk", predicting(0), 3,
       script(varints({op(OP_INSERT, 1), op(OP_ADD, 2)}), {{{}, {7}}, {{0, 0}, {}}}), false},
      {"an add across two chunks", predicting(0), 3, script(varints({op(OP_ADD, 3)}), {{{0, 0}, {}}, {{0}, {}}}),
       true},
      {"a chunk left over", predicting(0), 1, script(varints({op(OP_COPY, 1)}), {{{}, {7}}}), true},
      {"a chunk not used up", predicting(0), 1, script(varints({op(OP_INSERT, 1)}), {{{}, {7, 8}}}), true},
      {"a chunk larger than allowed", predicting(0), 1,
       concat({varints({1, op(OP_INSERT, 1), kMaxChunk, 1})}), true},
      {"chunk sizes that wrap", predicting(0), 1, concat({varints({1, op(OP_INSERT, 1), 2, UINT64_MAX})}), true},
      {"an operation cut short", predicting(0), 1, concat({varints({1}), {0x80}}), true},
      {"a layout beyond both images", predicting(kKnownPredictions, {{0, 0x1000, 1 << 20}}, {{0, 0x1000, 1 << 20}}),
       64, script(ops_moved, {{zeros64, {}}}), false},
      {"no layouts: no pointers, offsets for addresses", predicting(kKnownPredictions), 64,
       script(ops_moved, {{zeros64, {}}}), false},
      {"a call at the image's first bytes", predicting(kPredictBranch), 8, script(varints({op(OP_ADD, 8)}), {{Bytes(8, 0), {}}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = both(old_image, 64, c.new_length, c.header, c.content);
    EXPECT_EQ(o.damaged, c.damaged);
  }
  // The moved call and pointer: the first 24 new bytes are old 40 to 63,
  // then old 0 to 39; old position 40 is now at 0, so the call at old 1
  // (now 25) says -29 and the pointer (now 40) holds 0x1000.
  const Outcome o = both(old_image, 64, 64, predicting(kKnownPredictions, at_0x1000, at_0x1000),
                         script(ops_moved, {{zeros64, {}}}));
  ASSERT_FALSE(o.damaged);
  EXPECT_EQ(o.image[24], 0xE8);
  EXPECT_EQ(o.image[25] | o.image[26] << 8 | o.image[27] << 16 | o.image[28] << 24, -29);
  EXPECT_EQ(o.image[40] | o.image[41] << 8, 0x1000);
  // The call far outside keeps its old value (now at 28 + 24 = 52).
  EXPECT_EQ(o.image[52] | o.image[53] << 8 | o.image[54] << 16 | o.image[55] << 24, 0x7FFFFFF0);
}

TEST(CompactPrediction, ThePiecesAreBounded) {
  // Pieces one byte long that do not continue each other: a copy, then a
  // byte skipped in both images.
  const Bytes old_image(2 * kMaxMovedPieces + 4, 0);
  for (uint64_t count : {kMaxMovedPieces, kMaxMovedPieces + 1}) {
    Bytes ops;
    for (uint64_t i = 0; i < count; ++i)
      for (uint64_t v : {op(OP_COPY, 1), seek(1), op(OP_INSERT, 1)}) put_varint(ops, v);
    const Bytes content = script(ops, {{{}, Bytes(count, 7)}});
    const Outcome o = both(old_image, static_cast<uint32_t>(old_image.size()), static_cast<uint32_t>(2 * count),
                           predicting(0), content);
    EXPECT_EQ(o.damaged, count > kMaxMovedPieces) << count;
  }
}

// Random predicting scripts over an old image full of opcodes and
// pointer-like values, with random layouts: the rebuild agrees with the
// model on each.
TEST(CompactPrediction, AgreesWithThePlainModelOnRandomScripts) {
  std::mt19937 rng(1717);
  int made = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    // Instructions with near displacements, pointers into the image, and
    // bytes of every kind between them.
    Bytes old_image;
    const size_t size = rng() % 600;
    static const Bytes kOpcodes[] = {{0xE8}, {0xE9}, {0x0F, 0x8C}, {0x48, 0x8D, 0x05}, {0x8B, 0x0D},
                                     {0x0F, 0x10, 0x05}, {0x0F, 0x0F, 0x05}, {0x83, 0x05}};
    while (old_image.size() < size) {
      const unsigned pick = rng() % 4;
      if (pick == 0) {
        const Bytes& code = kOpcodes[rng() % std::size(kOpcodes)];
        old_image.insert(old_image.end(), code.begin(), code.end());
        old_image.resize(old_image.size() + 4);
        put_le(old_image, old_image.size() - 4, static_cast<uint64_t>(static_cast<int64_t>(rng() % 300) - 150), 4);
      } else if (pick == 1) {
        old_image.resize((old_image.size() + 7) / 8 * 8 + 8, 0x90);
        put_le(old_image, old_image.size() - 8, 0x1000 + rng() % 700, 8);
      } else {
        for (int i = static_cast<int>(rng() % 6); i > 0; --i) old_image.push_back(static_cast<uint8_t>(rng()));
      }
    }
    const uint32_t old_length = static_cast<uint32_t>(old_image.size());
    const auto random_layout = [&] {
      std::vector<LoadedRange> layout;
      if (rng() % 3 == 0) return layout;  // file offsets for addresses
      if (rng() % 2) return std::vector<LoadedRange>{{0, 0x1000, 1000}};
      uint64_t file = 0, address = rng() % 2 ? 0x1000 : 0;
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
        file += rng() % 50;
        address += rng() % 300;
        const uint64_t length = 1 + rng() % 400;
        layout.push_back({file, address, length});
        file += length;
        address += length;
      }
      return layout;
    };
    const CompactHeader header = predicting(rng() % 4 ? kKnownPredictions : rng() % 8, random_layout(), random_layout());
    // Mostly operations that stay inside the old image, with new_length
    // what they write; now and then one that does not.
    Bytes ops;
    std::vector<std::pair<Bytes, Bytes>> parts(1);
    uint64_t cursor = 0;
    uint64_t written = 0;
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
      const bool wild = rng() % 20 == 0;
      const uint64_t room = old_length - cursor;
      const uint64_t n = wild ? rng() % 150 : rng() % (std::min<uint64_t>(room, 150) + 1);
      switch (rng() % 5) {
        case 0:
          put_varint(ops, op(OP_COPY, n));
          cursor += n, written += n;
          break;
        case 1:
        case 2:
          put_varint(ops, op(OP_ADD, n));
          for (uint64_t j = 0; j < n; ++j) parts.back().first.push_back(static_cast<uint8_t>(rng() % 3 ? 0 : rng()));
          cursor += n, written += n;
          break;
        case 3:
          put_varint(ops, op(OP_INSERT, n));
          for (uint64_t j = 0; j < n; ++j) parts.back().second.push_back(static_cast<uint8_t>(rng()));
          written += n;
          break;
        default: {
          const int64_t to = wild ? static_cast<int64_t>(rng() % 1000) - 200 : static_cast<int64_t>(rng() % (old_length + 1));
          put_varint(ops, seek(to - static_cast<int64_t>(cursor)));
          cursor = static_cast<uint64_t>(std::clamp<int64_t>(to, 0, old_length));
        }
      }
      cursor = std::min<uint64_t>(cursor, old_length);
      if (rng() % 4 == 0) parts.emplace_back();  // the next operation's bytes in a new chunk
    }
    const uint32_t new_length = static_cast<uint32_t>(rng() % 10 == 0 ? rng() % 700 : written);
    if (rng() % 10 == 0 && !ops.empty()) ops.pop_back();
    Bytes content = concat({varints({ops.size()}), ops});
    for (const auto& [diff, literal] : parts)
      if (!diff.empty() || !literal.empty() || rng() % 8 == 0)
        content = concat({content, varints({diff.size(), literal.size()}), diff, literal});
    const Outcome o = both(old_image, old_length, new_length, header, content);
    made += !o.damaged;
    if (::testing::Test::HasFailure()) break;
  }
  // Most scripts are well-formed: the rules themselves are what is held
  // against the model.
  EXPECT_GT(made, 500);
}

// Adds far longer than the rebuild's pieces over code dense with opcodes
// and pointers, and layouts of many ranges spread over wide or narrow
// address spaces (so that lookups walk past ranges that share a bucket):
// the rebuild agrees with the model.
TEST(CompactPrediction, LongAddsAndManyRangedLayoutsAgreeWithThePlainModel) {
  std::mt19937 rng(1616);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const size_t size = 70000 + rng() % 90000;
    Bytes old_image;
    static const Bytes kOpcodes[] = {{0xE8}, {0xE9}, {0x0F, 0x84}, {0x48, 0x8D, 0x05}, {0x8B, 0x1D},
                                     {0x0F, 0x28, 0x05}, {0x0F, 0x0F, 0x05}, {0x83, 0x05}, {0xFF, 0x15}};
    while (old_image.size() < size) {
      const unsigned pick = rng() % 5;
      if (pick <= 1) {
        const Bytes& code = kOpcodes[rng() % std::size(kOpcodes)];
        old_image.insert(old_image.end(), code.begin(), code.end());
        old_image.resize(old_image.size() + 4);
        const int64_t reach = rng() % 2 ? 200 : static_cast<int64_t>(size);
        put_le(old_image, old_image.size() - 4, static_cast<uint64_t>(static_cast<int64_t>(rng() % (2 * reach)) - reach), 4);
      } else if (pick == 2) {
        old_image.resize((old_image.size() + 7) / 8 * 8 + 8, 0x05);
        put_le(old_image, old_image.size() - 8, 0x10000 + rng() % (2 * size), 8);
      } else {
        for (int i = static_cast<int>(rng() % 9); i > 0; --i) old_image.push_back(static_cast<uint8_t>(rng()));
      }
    }
    old_image.resize(size);
    const uint32_t old_length = static_cast<uint32_t>(size);
    // Up to the most ranges a header holds, with gaps in both file offsets
    // and addresses that are now small, now wide.
    const auto random_layout = [&] {
      std::vector<LoadedRange> layout;
      const size_t count = 1 + rng() % kMaxLoadedRanges;
      const uint64_t wide = rng() % 2 ? uint64_t{1} << (20 + rng() % 20) : 64;
      uint64_t file = rng() % 64, address = 0x10000 + rng() % 4096;
      for (size_t i = 0; i < count && file < size; ++i) {
        const uint64_t length = 1 + rng() % (2 * size / count);
        layout.push_back({file, address, length});
        file += length + (rng() % 3 == 0 ? rng() % 64 : 0);
        address += length + (rng() % 3 == 0 ? rng() % wide : 0);
      }
      return layout;
    };
    const CompactHeader header = predicting(kKnownPredictions, random_layout(), random_layout());
    // Long adds with short copies and inserts between them.
    Bytes ops;
    std::pair<Bytes, Bytes> chunk;
    uint64_t cursor = 0;
    while (ops.size() < 2000) {
      const int64_t to = static_cast<int64_t>(rng() % old_length);
      put_varint(ops, seek(to - static_cast<int64_t>(cursor)));
      cursor = static_cast<uint64_t>(to);
      const uint64_t room = old_length - cursor;
      if (rng() % 3 == 0) {
        const uint64_t n = std::min<uint64_t>(room, rng() % 8);
        put_varint(ops, op(OP_COPY, n));
        cursor += n;
      } else if (rng() % 4 == 0) {
        const uint64_t n = std::min<uint64_t>(room, rng() % 90000);
        put_varint(ops, op(OP_ADD, n));
        for (uint64_t j = 0; j < n; ++j) chunk.first.push_back(static_cast<uint8_t>(rng() % 50 ? 0 : rng()));
        cursor += n;
      } else {
        put_varint(ops, op(OP_INSERT, 1));
        chunk.second.push_back(static_cast<uint8_t>(rng()));
      }
      if (chunk.first.size() + chunk.second.size() > 300000) break;
    }
    uint32_t written = 0;
    for (size_t c = 0; c < ops.size();) {
      const uint64_t v = *get_varint(ops, c);
      if ((v & 3) != OP_SEEK) written += static_cast<uint32_t>(v >> 2);
    }
    const Bytes content = script(ops, {chunk});
    const Outcome o = both(old_image, old_length, written, header, content);
    EXPECT_FALSE(o.damaged);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(CompactPrediction, TheMapPutsEachOldPositionWhereTheFirstPieceHoldingItSays) {
  struct Case {
    const char* name;
    std::vector<MovedPiece> pieces;  // {old, new, length}
    std::vector<std::pair<uint64_t, int64_t>> places;  // old position, new one (-1: none)
  } cases[] = {
      {"one piece", {{10, 100, 5}}, {{9, -1}, {10, 100}, {14, 104}, {15, -1}}},
      {"the one that begins first", {{20, 500, 10}, {10, 100, 15}}, {{19, 109}, {24, 114}, {25, 505}, {29, 509}}},
      {"at one start the longer", {{10, 100, 5}, {10, 300, 8}}, {{10, 300}, {17, 307}}},
      {"at one start and length the first in the new image", {{10, 300, 5}, {10, 100, 5}}, {{12, 102}}},
      {"a move split in two is one piece", {{10, 100, 5}, {15, 105, 5}, {12, 300, 20}}, {{16, 106}, {20, 308}}},
  };
  for (const Case& c : cases) {
    // Gathered as a script's operations give them.
    std::vector<MovedPiece> pieces;
    for (const MovedPiece& p : c.pieces) AddressMap::append(pieces, p);
    const AddressMap map(pieces);
    for (const auto& [t, want] : c.places) {
      uint64_t to = 0;
      const bool found = map.place(t, to);
      EXPECT_EQ(found, want >= 0) << c.name << " at " << t;
      if (found) {
        EXPECT_EQ(static_cast<int64_t>(to), want) << c.name << " at " << t;
      }
    }
  }
}

// Maps of many pieces, crowded (a few bytes each, a few apart, so that
// many end in one bucket) and long, overlapping at random: every old
// position goes where the rule says, as a plain search over the pieces
// finds it.
TEST(CompactPrediction, ACrowdedMapAgreesWithAPlainSearch) {
  std::mt19937 rng(1661);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<MovedPiece> given;
    uint32_t new_pos = 0;
    const uint32_t size = 2000 + static_cast<uint32_t>(rng() % 60000);
    for (int i = static_cast<int>(rng() % 1500); i > 0; --i) {
      uint32_t old_pos = static_cast<uint32_t>(rng() % size);
      const uint32_t length = rng() % 16 == 0 ? 1 + static_cast<uint32_t>(rng() % 3000) : 1 + static_cast<uint32_t>(rng() % 4);
      if (rng() % 2 && !given.empty()) old_pos = given.back().old_pos + given.back().length + static_cast<uint32_t>(rng() % 4);
      // A gap in the new image: no piece continues the one before.
      given.push_back({old_pos, new_pos, length});
      new_pos += length + 1;
    }
    std::vector<MovedPiece> pieces;
    for (const MovedPiece& p : given) AddressMap::append(pieces, p);
    ASSERT_EQ(pieces.size(), given.size());
    const AddressMap map(pieces);
    for (uint64_t t = 0; t < size + 4000; ++t) {
      const MovedPiece* best = nullptr;
      for (const MovedPiece& p : given) {
        if (t < p.old_pos || t - p.old_pos >= p.length) continue;
        if (!best || p.old_pos < best->old_pos ||
            (p.old_pos == best->old_pos && (p.length > best->length || (p.length == best->length && p.new_pos < best->new_pos))))
          best = &p;
      }
      uint64_t to = 0;
      const bool found = map.place(t, to);
      ASSERT_EQ(found, best != nullptr) << t;
      if (best) {
        ASSERT_EQ(to, best->new_pos + (t - best->old_pos)) << t;
      }
    }
  }
}

}  // namespace
}  // namespace brindlex::testing
