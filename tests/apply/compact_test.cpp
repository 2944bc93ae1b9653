// Compact entries: the writer against the rebuild (round trips under random
// moves and edits), the header, and sections that are damaged on purpose.
#include "apply/compact_rebuild.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_format
#include <zstd.h>

#include <random>

#include "apply/compact_writer.h"
#include "apply_support.h"
#include "compact_model.h"
#include "container/compact.h"
#include "platform/platform.h"
#include "verify/crc32.h"

namespace brindlex::testing {
namespace {

PatchEntry checked_fields(const Bytes& new_image) {
  PatchEntry fields;
  set_entry_new_crc(fields, crc32_update(0, new_image.data(), new_image.size()));
  return fields;
}

Bytes compact_section(const Bytes& old_image, const Bytes& new_image,
                      const std::vector<CompactMove>& moves, const CompactCoding& coding = {}) {
  return write_compact_section(old_image, new_image, moves, coding, checked_fields(new_image));
}

TEST(CompactRebuild, SmallHandMadeMoves) {
  const Bytes old_image = to_bytes("The quick brown fox jumps over the lazy dog, again and again.");
  const Bytes new_image = to_bytes("again and again: the quick brown cat jumps over the lazy dog!");
  // "again and again" from the end (backwards in the old image), then the
  // sentence with a few bytes changed.
  const std::vector<CompactMove> moves = {{0, 45, 15}, {17, 1, 43}};
  for (bool carry : {false, true})
    for (bool prefix : {false, true}) {
      CompactCoding coding;
      coding.carry = carry;
      coding.old_prefix = prefix;
      coding.copy_min = 4;
      const Bytes section = compact_section(old_image, new_image, moves, coding);
      ASSERT_FALSE(section.empty());
      EXPECT_EQ(entry_of(section).id, kCompactEntryId);
      const Rebuilt r = rebuild_compact(section, old_image);
      ASSERT_EQ(r.status, RebuildStatus::Done) << carry << prefix;
      EXPECT_EQ(r.work, new_image);
      EXPECT_EQ(r.crc, crc32_update(0, new_image.data(), new_image.size()));
      EXPECT_EQ(r.console.substr(r.console.size() - 11), "100% done\r\n");
    }
}

struct Pair {
  Bytes old_image;
  Bytes new_image;
  std::vector<CompactMove> moves;
};

// A new image of moved old stretches (forwards, backwards, repeated), with
// bytes changed and addresses moved inside them, and new bytes between them.
Pair random_pair(std::mt19937& rng) {
  Pair p;
  p.old_image = executable_like(1 + rng() % 20000, rng);
  const size_t target = rng() % 25000;
  while (p.new_image.size() < target) {
    if (rng() % 4 == 0) {
      const size_t n = 1 + rng() % 200;
      for (size_t i = 0; i < n; ++i) p.new_image.push_back(static_cast<uint8_t>(rng()));
      continue;
    }
    const uint32_t from = static_cast<uint32_t>(rng() % p.old_image.size());
    const uint32_t n = static_cast<uint32_t>(
        std::min<size_t>(1 + rng() % 3000, p.old_image.size() - from));
    const size_t at = p.new_image.size();
    p.new_image.insert(p.new_image.end(), p.old_image.begin() + from, p.old_image.begin() + from + n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t roll = rng() % 100;
      if (roll < 3) p.new_image[at + i] = static_cast<uint8_t>(rng());
      if (roll == 3 && i + 4 <= n) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t{p.new_image[at + i + k]} << (8 * k);
        v += 0x1F0;
        for (int k = 0; k < 4; ++k) p.new_image[at + i + k] = static_cast<uint8_t>(v >> (8 * k));
      }
    }
    p.moves.push_back({static_cast<uint32_t>(at), from, n});
  }
  return p;
}

CompactCoding random_coding(std::mt19937& rng) {
  CompactCoding c;
  c.level = 1 + static_cast<int>(rng() % 5);
  c.old_prefix = rng() % 2;
  c.carry = rng() % 2;
  c.copy_min = 1 + rng() % 40;
  c.chunk_output = rng() % 2 ? 1 + rng() % 3000 : 1 << 20;  // small chunks: many boundaries
  c.chunk_least = rng() % 2 ? 0 : rng() % 3000;
  c.workers = rng() % 3 == 0 ? 1 + rng() % 4 : 0;
  if (rng() % 2) c.part_size = 1 + rng() % 3000;  // with the prefix and workers: frames in parts
  return c;
}

TEST(CompactRebuild, RoundTripsUnderRandomMovesAndEdits) {
  std::mt19937 rng(16);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const Pair p = random_pair(rng);
    const CompactCoding coding = random_coding(rng);
    // Moves that reach past either image are cut by the writer; the moves
    // of a round may also be left out entirely (all literal).
    const std::vector<CompactMove> moves = rng() % 10 == 0 ? std::vector<CompactMove>{} : p.moves;
    const Bytes section = compact_section(p.old_image, p.new_image, moves, coding);
    ASSERT_FALSE(section.empty());
    const Rebuilt r = rebuild_compact(section, p.old_image);
    ASSERT_EQ(r.status, RebuildStatus::Done);
    ASSERT_EQ(r.work, p.new_image);
    EXPECT_EQ(r.crc, crc32_update(0, p.new_image.data(), p.new_image.size()));
  }
}

CompactHeader header_of(const Bytes& section, size_t* frame_start = nullptr) {
  CompactHeader h;
  size_t size = 0;
  EXPECT_EQ(read_compact_header(Bytes(section.begin() + kEntrySize, section.end()), h, size),
            HeaderStatus::Ok);
  if (frame_start) *frame_start = kEntrySize + size;
  return h;
}

// The frames of a section's script from `at` on, as they stand (zstd finds
// where each ends once its magic number is put back in front, when the
// header says they lack it).
std::vector<Bytes> frames_of(const Bytes& section, size_t at) {
  const bool magicless = (header_of(section).flags & kMagicless) != 0;
  const Bytes magic = {0x28, 0xB5, 0x2F, 0xFD};
  std::vector<Bytes> frames;
  while (at < section.size()) {
    Bytes rest = magicless ? magic : Bytes{};
    rest.insert(rest.end(), section.begin() + static_cast<long>(at), section.end());
    const size_t n = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    EXPECT_FALSE(ZSTD_isError(n));
    if (ZSTD_isError(n)) break;
    const size_t stored = n - (magicless ? magic.size() : 0);
    frames.emplace_back(section.begin() + static_cast<long>(at),
                        section.begin() + static_cast<long>(at + stored));
    at += stored;
  }
  return frames;
}

// A frame coded in zstd's jobs, several of them here, is the same for any
// number of threads and rebuilds the new image; so are frames in parts
// against the old image. No threads at all: one frame with the prefix.
TEST(CompactRebuild, FramesDoNotDependOnTheThreads) {
  std::mt19937 rng(61);
  const Bytes old_image = executable_like(7 << 20, rng);
  Bytes new_image = old_image;
  for (size_t at = 1000; at + 4 <= new_image.size(); at += 1 + rng() % 3000)
    new_image[at] = static_cast<uint8_t>(new_image[at] + 0x10);
  const std::vector<CompactMove> moves = {{0, 0, static_cast<uint32_t>(old_image.size())}};
  for (bool prefix : {false, true}) {
    SCOPED_TRACE(prefix);
    std::vector<Bytes> sections;
    for (unsigned workers : {1u, 2u, 5u}) {
      CompactCoding coding;
      coding.level = 3;
      coding.copy_min = kNoCopies;
      coding.old_prefix = prefix;
      coding.workers = workers;
      sections.push_back(compact_section(old_image, new_image, moves, coding));
      ASSERT_FALSE(sections.back().empty());
    }
    EXPECT_EQ(sections[0], sections[1]);
    EXPECT_EQ(sections[0], sections[2]);
    const Rebuilt r = rebuild_compact(sections[0], old_image);
    ASSERT_EQ(r.status, RebuildStatus::Done);
    EXPECT_EQ(r.work, new_image);
    EXPECT_EQ((header_of(sections[0]).flags & kFramesInParts) != 0, prefix);
    if (prefix) {
      CompactCoding one;
      one.level = 3;
      one.copy_min = kNoCopies;
      const Bytes single = compact_section(old_image, new_image, moves, one);
      EXPECT_EQ(header_of(single).flags & kFramesInParts, 0u);
      const Rebuilt s = rebuild_compact(single, old_image);
      ASSERT_EQ(s.status, RebuildStatus::Done);
      EXPECT_EQ(s.work, new_image);
    }
  }
}

// Frames in parts: each reads the old image as its prefix (bytes found only
// there code as matches: the frames together come out far smaller than the
// bytes), the frames follow each other up to the content's end and no
// further, and only an entry that says so reads more than one frame.
TEST(CompactRebuild, FramesInPartsEachReadTheOldImage) {
  std::mt19937 rng(12);
  const Bytes old_image = random_bytes(60000, 13);
  // New bytes from all over the old image, none of them a move: the
  // literal bytes hold them.
  Bytes new_image;
  while (new_image.size() < 50000) {
    const size_t from = rng() % (old_image.size() - 600);
    new_image.insert(new_image.end(), old_image.begin() + static_cast<long>(from),
                     old_image.begin() + static_cast<long>(from + 100 + rng() % 500));
    new_image.push_back(static_cast<uint8_t>(rng()));
  }
  CompactCoding coding;
  coding.level = 5;
  coding.workers = 3;
  coding.part_size = 4096;
  const Bytes section = compact_section(old_image, new_image, {}, coding);
  ASSERT_FALSE(section.empty());
  size_t head = 0;
  const CompactHeader header = header_of(section, &head);
  ASSERT_EQ(header.flags & (kFramesInParts | kFrameUsesOld), kFramesInParts | kFrameUsesOld);
  const Rebuilt r = rebuild_compact(section, old_image);
  ASSERT_EQ(r.status, RebuildStatus::Done);
  EXPECT_EQ(r.work, new_image);

  const std::vector<Bytes> frames = frames_of(section, head);
  ASSERT_GE(frames.size(), 9u);
  EXPECT_LT(section.size() - head, new_image.size() / 4);

  auto with = [&](const Bytes& from, uint64_t flags, const std::vector<Bytes>& fs) {
    CompactHeader h = header_of(from);
    h.flags = flags;
    Bytes out(from.begin(), from.begin() + kEntrySize);
    out = concat({out, write_compact_header(h)});
    for (const Bytes& f : fs) out = concat({out, f});
    PatchEntry e = entry_of(from);
    e.section_size = static_cast<uint32_t>(out.size());
    write_entry(e, out.data());
    return out;
  };
  std::vector<Bytes> one_more = frames;
  one_more.push_back(frames.back());
  std::vector<Bytes> one_less(frames.begin(), frames.end() - 1);
  std::vector<Bytes> swapped = frames;
  std::swap(swapped[1], swapped[2]);
  struct Case {
    const char* name;
    Bytes section;
    RebuildStatus status;
  } cases[] = {
      {"as written", with(section, header.flags, frames), RebuildStatus::Done},
      {"not said to be in parts", with(section, header.flags & ~kFramesInParts, frames), RebuildStatus::Damaged},
      {"not said to lack the magic number", with(section, header.flags & ~kMagicless, frames),
       RebuildStatus::Damaged},
      {"a frame more than the content", with(section, header.flags, one_more), RebuildStatus::Damaged},
      {"the last frame missing", with(section, header.flags, one_less), RebuildStatus::Damaged},
  };
  for (const Case& c : cases) {
    const Rebuilt got = rebuild_compact(c.section, old_image);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (c.status == RebuildStatus::Done) {
      EXPECT_EQ(got.work, new_image) << c.name;
    }
  }
  // Two frames swapped decode to other content (which the new-release check
  // then refuses).
  EXPECT_NE(rebuild_compact(with(section, header.flags, swapped), old_image).work, new_image);
  // One frame said to be in parts is read as the only part.
  CompactCoding single = coding;
  single.workers = 0;
  const Bytes one = compact_section(old_image, new_image, {}, single);
  size_t one_head = 0;
  const CompactHeader one_header = header_of(one, &one_head);
  ASSERT_EQ(one_header.flags & kFramesInParts, 0u);
  const Bytes one_frame(one.begin() + static_cast<long>(one_head), one.end());
  const Rebuilt as_part = rebuild_compact(with(one, one_header.flags | kFramesInParts, {one_frame}), old_image);
  ASSERT_EQ(as_part.status, RebuildStatus::Done);
  EXPECT_EQ(as_part.work, new_image);
}

TEST(CompactRebuild, EdgeImages) {
  const Bytes some = random_bytes(5000, 3);
  struct Case {
    const char* name;
    Bytes old_image, new_image;
    std::vector<CompactMove> moves;
  } cases[] = {
      {"both empty", {}, {}, {}},
      {"old empty", {}, some, {{0, 0, 100}}},
      {"new empty", some, {}, {}},
      {"identical", some, some, {{0, 0, 5000}}},
      {"one byte each", {1}, {2}, {{0, 0, 1}}},
      {"the old image twice", some, concat({some, some}), {{0, 0, 5000}, {5000, 0, 5000}}},
  };
  for (const Case& c : cases) {
    const Bytes section = compact_section(c.old_image, c.new_image, c.moves);
    ASSERT_FALSE(section.empty()) << c.name;
    const Rebuilt r = rebuild_compact(section, c.old_image);
    EXPECT_EQ(r.status, RebuildStatus::Done) << c.name;
    EXPECT_EQ(r.work, c.new_image) << c.name;
    EXPECT_NE(r.console.find("100% done\r\n"), std::string::npos) << c.name;
  }
}

// Content written down as bytes, for scripts no writer would make.
Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) put_varint(out, v);
  return out;
}
uint64_t op(CompactOp kind, uint64_t n) { return n << 2 | kind; }
uint64_t seek(int64_t by) { return op(OP_SEEK, zigzag(by)); }
// One chunk: its three sizes, then its parts.
Bytes chunk(const Bytes& control, const Bytes& diff = {}, const Bytes& literal = {}) {
  return concat({varints({control.size(), diff.size(), literal.size()}), control, diff, literal});
}

// A frame's content, for a section coded without the old image as prefix.
Bytes content_of(const Bytes& section) {
  size_t start = 0;
  const CompactHeader h = header_of(section, &start);
  Bytes content(h.content_size);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (h.flags & kMagicless) ZSTD_DCtx_setParameter(d, ZSTD_d_format, ZSTD_f_zstd1_magicless);
  EXPECT_EQ(ZSTD_decompressDCtx(d, content.data(), content.size(), section.data() + start,
                                section.size() - start),
            content.size());
  ZSTD_freeDCtx(d);
  return content;
}

// A script with few changes is one chunk however far its copies reach; one
// whose chunks hold enough bytes ends them where they describe chunk_output
// new bytes, and cuts adds and inserts there, never copies.
TEST(CompactRebuild, ChunksEndByTheBytesTheyHold) {
  const uint32_t kMiB = 1 << 20;
  const Bytes old_image = random_bytes(5 * kMiB, 11);
  Bytes new_image = old_image;
  new_image.insert(new_image.begin() + kMiB, {'a', 'b'});
  new_image[4 * kMiB] = static_cast<uint8_t>(old_image[4 * kMiB - 2] + 1);  // the move's old byte
  const std::vector<CompactMove> moves = {{0, 0, kMiB}, {kMiB + 2, kMiB, 4 * kMiB}};
  CompactCoding coding;
  coding.old_prefix = false;
  coding.copy_min = 8;
  coding.chunk_output = kMiB / 2;
  const uint64_t after = 3 * kMiB - 2;  // the copy after the insert, up to the changed byte
  const Bytes one = compact_section(old_image, new_image, moves, coding);
  EXPECT_EQ(content_of(one),
            chunk(varints({op(OP_COPY, kMiB), op(OP_INSERT, 2), op(OP_COPY, after), op(OP_ADD, 1),
                           op(OP_COPY, kMiB + 1)}),
                  {1}, to_bytes("ab")));

  // Chunks that must end at once: the insert is cut at the chunk's end.
  coding.chunk_least = 0;
  coding.chunk_output = kMiB + 1;
  const Bytes cut = compact_section(old_image, new_image, moves, coding);
  EXPECT_EQ(content_of(cut),
            concat({chunk(varints({op(OP_COPY, kMiB), op(OP_INSERT, 1)}), {}, to_bytes("a")),
                    chunk(varints({op(OP_INSERT, 1), op(OP_COPY, after)}), {}, to_bytes("b")),
                    chunk(varints({op(OP_ADD, 1), op(OP_COPY, kMiB + 1)}), {1}, {})}));
  // Against the old image as the frame's prefix, a script this small is
  // searched with zstd's lazy matcher instead of its binary tree.
  CompactCoding prefix;
  prefix.copy_min = 8;
  const Bytes prefixed = compact_section(old_image, new_image, moves, prefix);
  EXPECT_EQ(content_of(prefixed), content_of(one));
  for (const Bytes* section : {&one, &cut, &prefixed}) {
    const Rebuilt r = rebuild_compact(*section, old_image);
    ASSERT_EQ(r.status, RebuildStatus::Done);
    EXPECT_EQ(r.work, new_image);
  }
}

// Scripts that reach outside the old image, write past the new length, end
// early or leave parts unused: the rebuild and the model agree that each is
// damaged, and the rebuild never writes more than new_length bytes.
TEST(CompactRebuild, HostileScriptsAreDamagedAsTheModelSays) {
  const Bytes old_image = random_bytes(100, 4);
  struct Case {
    const char* name;
    uint32_t new_length;
    Bytes content;
    bool damaged;
  } cases[] = {
      {"copy all", 100, chunk(varints({op(OP_COPY, 100)})), false},
      {"seek back to the start", 20,
       chunk(varints({op(OP_COPY, 10), seek(-10), op(OP_COPY, 10)})), false},
      {"copy past the old end", 101, chunk(varints({op(OP_COPY, 101)})), true},
      {"seek before the start", 10, chunk(varints({seek(-1), op(OP_COPY, 10)})), true},
      {"seek past the old end", 1, chunk(varints({seek(101), op(OP_INSERT, 1)}), {}, {7}), true},
      {"seek to the old end", 1, chunk(varints({seek(100), op(OP_INSERT, 1)}), {}, {7}), false},
      {"write past new_length", 10, chunk(varints({op(OP_COPY, 11)})), true},
      {"ends early", 10, chunk(varints({op(OP_COPY, 9)})), true},
      {"no chunk at all", 10, {}, true},
      {"more after the end", 10, concat({chunk(varints({op(OP_COPY, 10)})), {0}}), true},
      {"unused literal", 10, chunk(varints({op(OP_COPY, 10)}), {}, {9}), true},
      {"unused difference", 10, chunk(varints({op(OP_COPY, 10)}), {9}), true},
      {"insert more than the literals", 2, chunk(varints({op(OP_INSERT, 2)}), {}, {9}), true},
      {"add more than the differences", 2, chunk(varints({op(OP_ADD, 2)}), {9}), true},
      {"chunk larger than allowed", 1, varints({kMaxChunk, 1, 0}), true},
      {"chunk sizes that wrap", 1, varints({1, UINT64_MAX, 2}), true},
      {"operation cut short", 1, concat({varints({1, 0, 0}), {0x80}}), true},
      {"an overlong varint", 1, Bytes(12, 0xFF), true},
      {"a huge seek", 1, chunk(varints({op(OP_SEEK, uint64_t{1} << 60)})), true},
      {"carry through an add", 2, chunk(varints({op(OP_ADD, 2)}), {0xFF, 0}), false},
  };
  for (const Case& c : cases) {
    for (bool carry : {false, true}) {
      const CompactModelResult model = compact_model(old_image, 100, c.new_length, carry, c.content);
      EXPECT_EQ(model.damaged, c.damaged) << c.name;
      const Bytes section = section_of_content(c.content, 100, c.new_length, carry, model.image);
      const Rebuilt r = rebuild_compact(section, old_image);
      EXPECT_EQ(r.status, model.damaged ? RebuildStatus::Damaged : RebuildStatus::Done) << c.name;
      EXPECT_LE(r.work.size(), c.new_length) << c.name;
      if (!model.damaged) {
        EXPECT_EQ(r.work, model.image) << c.name;
        EXPECT_EQ(r.crc, crc32_update(0, model.image.data(), model.image.size())) << c.name;
      }
    }
  }
}

// A script of a few random chunks, mostly well-formed, some not: seeks of
// up to seek_span / 2 either way.
Bytes random_script(std::mt19937& rng, uint32_t seek_span) {
  Bytes content;
  const int chunks = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < chunks; ++k) {
    Bytes control, diff, literal;
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
      const uint64_t n = rng() % 120;
      switch (rng() % 4) {
        case OP_COPY: put_varint(control, op(OP_COPY, n)); break;
        case OP_ADD:
          put_varint(control, op(OP_ADD, n));
          for (uint64_t j = 0; j < n; ++j) diff.push_back(static_cast<uint8_t>(rng() % 3 ? 0 : rng()));
          break;
        case OP_INSERT:
          put_varint(control, op(OP_INSERT, n));
          for (uint64_t j = 0; j < n; ++j) literal.push_back(static_cast<uint8_t>(rng()));
          break;
        default:
          put_varint(control, seek(static_cast<int64_t>(rng() % seek_span) - seek_span / 2));
      }
    }
    if (rng() % 10 == 0) diff.push_back(1);
    if (rng() % 10 == 0 && !control.empty()) control.pop_back();
    put_varint(content, control.size());
    put_varint(content, diff.size());
    put_varint(content, literal.size());
    content = concat({content, control, diff, literal});
  }
  return content;
}

// Random scripts, mostly well-formed, some not: the rebuild agrees with the
// model on every one.
TEST(CompactRebuild, AgreesWithThePlainModelOnRandomScripts) {
  std::mt19937 rng(1616);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const Bytes old_image = random_bytes(rng() % 300, static_cast<uint32_t>(round));
    const uint32_t old_length = static_cast<uint32_t>(old_image.size() + (rng() % 8 == 0 ? rng() % 3 : 0));
    const uint32_t new_length = rng() % 400;
    const Bytes content = random_script(rng, 200);
    const bool carry = rng() % 2;
    const CompactModelResult model = compact_model(old_image, old_length, new_length, carry, content);
    const Bytes section = section_of_content(content, old_length, new_length, carry, model.image);
    const Rebuilt r = rebuild_compact(section, old_image);
    ASSERT_EQ(r.status, model.damaged ? RebuildStatus::Damaged : RebuildStatus::Done);
    ASSERT_LE(r.work.size(), new_length);
    if (!model.damaged) {
      ASSERT_EQ(r.work, model.image);
    }
  }
}

// Adds whose carries run a long way: through whole words of 0xFF (the
// rebuild adds eight bytes at once), out of an add's last byte (the next add
// starts without it), and across the pieces of 64 KiB in which a long add is
// worked. The model adds a byte at a time.
TEST(CompactRebuild, CarriesRunThroughWordsAndPieces) {
  constexpr uint32_t kLong = 65536 + 40;
  Bytes old_image(kLong, 0xFF);
  for (size_t i = 0; i < old_image.size(); i += 997) old_image[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    uint32_t start;   // where the add begins in the old image
    uint32_t length;  // of the add
    std::vector<std::pair<uint32_t, uint8_t>> diffs;  // non-zero differences, by offset in the add
  } cases[] = {
      {"one carry through 23 bytes of 0xFF", 1, 24, {{0, 1}}},
      {"carries in and out of every word", 1, 40, {{0, 1}, {7, 1}, {8, 0xFF}, {15, 2}, {16, 1}}},
      {"a carry out of the last byte is dropped", 1, 16, {{15, 0xFF}, {14, 1}}},
      {"tails of every length", 3, 13, {{0, 0x80}, {1, 0x80}, {12, 0xFF}}},
      {"a carry across the pieces", 0, kLong - 1, {{65530, 1}, {65535, 0xFE}}},
      {"a carry that starts in the first piece ends in the second", 0, kLong - 2,
       {{60000, 0xFF}, {60001, 0xFF}}},
  };
  for (const Case& c : cases) {
    Bytes diff(c.length, 0);
    for (auto [at, value] : c.diffs) diff[at] = value;
    // Two adds back to back: the second starts with no carry.
    const uint32_t second = std::min<uint32_t>(c.length, 20);
    Bytes diffs = concat({diff, Bytes(second, 0)});
    diffs[c.length] = 1;
    const Bytes content =
        chunk(varints({seek(c.start), op(OP_ADD, c.length), seek(-static_cast<int64_t>(c.length)),
                       op(OP_ADD, second)}),
              diffs);
    const uint32_t new_length = c.length + second;
    for (bool carry : {false, true}) {
      const CompactModelResult model =
          compact_model(old_image, kLong, new_length, carry, content);
      ASSERT_FALSE(model.damaged) << c.name;
      const Bytes section = section_of_content(content, kLong, new_length, carry, model.image);
      const Rebuilt r = rebuild_compact(section, old_image);
      ASSERT_EQ(r.status, RebuildStatus::Done) << c.name << carry;
      EXPECT_EQ(r.work, model.image) << c.name << carry;
    }
  }
}

// A section cut anywhere, or with any byte of its header or frame changed,
// is refused as damaged or rebuilds some image of at most new_length bytes
// (which the new-release check then refuses); it never reads or writes
// outside its bounds (the sanitizer build watches that).
TEST(CompactRebuild, CutAndFlippedSectionsNeverPassTheirBounds) {
  std::mt19937 rng(7);
  const Pair p = random_pair(rng);
  struct Case {
    const char* name;
    unsigned workers;
    uint32_t chunk_least;
    size_t frames;
  } cases[] = {
      {"one frame", 0, 0, 1},
      {"frames in parts", 2, 0, 0},
      // One chunk: its operations in a frame of their own, the rest in a
      // second one against the old image.
      {"operations apart", 0, kMostChunkLeast, 2},
  };
  for (const Case& c : cases) {
  SCOPED_TRACE(c.name);
  CompactCoding coding;
  coding.chunk_output = 4000;
  coding.chunk_least = c.chunk_least;
  coding.workers = c.workers;
  coding.part_size = 1000;
  const Bytes section = compact_section(p.old_image, p.new_image, p.moves, coding);
  size_t at = 0;
  ASSERT_EQ((header_of(section, &at).flags & kFramesInParts) != 0, c.frames != 1);
  if (c.frames != 0) {
    EXPECT_EQ(frames_of(section, at).size(), c.frames);
  }
  const PatchEntry e = entry_of(section);
  for (size_t cut = kEntrySize; cut < section.size(); ++cut) {
    const Bytes shorter(section.begin(), section.begin() + static_cast<long>(cut));
    const Rebuilt r = rebuild_compact(shorter, e, p.old_image);
    ASSERT_EQ(r.status, RebuildStatus::Damaged) << cut;
  }
  const uint32_t good_crc = crc32_update(0, p.new_image.data(), p.new_image.size());
  for (size_t at = kEntrySize; at < section.size(); ++at) {
    Bytes flipped = section;
    flipped[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    const Rebuilt r = rebuild_compact(flipped, e, p.old_image);
    ASSERT_LE(r.work.size(), e.new_length) << at;
    if (r.status == RebuildStatus::Done) EXPECT_TRUE(r.crc != good_crc || r.work == p.new_image) << at;
    else ASSERT_EQ(r.status, RebuildStatus::Damaged) << at;
  }
  }
}

// A frame that asks for a window beyond what the entry's lengths can use is
// refused before zstd allocates it; the same script in a frame with a
// fitting window rebuilds.
TEST(CompactRebuild, AFrameAskingForAHugeWindowIsDamaged) {
  const Bytes old_image = random_bytes(100, 8);
  const Bytes content = chunk(varints({op(OP_COPY, 10)}));
  auto frame_with_window = [&](int window_log) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);  // the window then stays as asked
    Bytes frame(ZSTD_compressBound(content.size()) + 64);
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    // Streamed, so that zstd does not know the size and keeps the window.
    ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    EXPECT_EQ(ZSTD_compressStream2(c, &out, &none, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    frame.resize(out.pos);
    return frame;
  };
  PatchEntry e;
  e.id = kCompactEntryId;
  e.old_length = 100;
  e.new_length = 10;
  set_entry_new_crc(e, crc32_update(0, old_image.data(), 10));
  ASSERT_LT(compact_window_log(e), 27u);
  for (const int window_log : {20, 27}) {
    CompactHeader header;
    header.content_size = content.size();
    const Bytes frame = frame_with_window(window_log);
    Bytes section(kEntrySize);
    section = concat({section, write_compact_header(header), frame});
    e.section_size = static_cast<uint32_t>(section.size());
    write_entry(e, section.data());
    const Rebuilt r = rebuild_compact(section, old_image);
    EXPECT_EQ(r.status, window_log == 20 ? RebuildStatus::Done : RebuildStatus::Damaged) << window_log;
  }
}

TEST(CompactRebuild, RecordsAndHeadersItCannotUseAreDamaged) {
  const Bytes old_image = random_bytes(1000, 5);
  const Bytes new_image = random_bytes(1000, 6);
  const Bytes good = compact_section(old_image, new_image, {});
  const PatchEntry e = entry_of(good);
  ASSERT_EQ(rebuild_compact(good, old_image).status, RebuildStatus::Done);

  auto with_header = [&](CompactHeader h, int64_t more_content = 0) {
    CompactHeader original;
    size_t size = 0;
    const Bytes body(good.begin() + kEntrySize, good.end());
    EXPECT_EQ(read_compact_header(body, original, size), HeaderStatus::Ok);
    h.content_size = original.content_size + static_cast<uint64_t>(more_content);
    h.flags = h.flags == 0 ? original.flags : h.flags;
    Bytes out(good.begin(), good.begin() + kEntrySize);
    const Bytes head = write_compact_header(h);
    out = concat({out, head, Bytes(body.begin() + static_cast<long>(size), body.end())});
    PatchEntry changed = e;
    changed.section_size = static_cast<uint32_t>(out.size());
    write_entry(changed, out.data());
    return out;
  };
  CompactHeader unknown_op;
  unknown_op.operation = 7;
  CompactHeader unknown_flag;
  unknown_flag.flags = 0x40;
  CompactHeader with_path;
  with_path.path = "lib/a.js";  // a path is read, and the target still named by the record
  // The content is held whole: a header that promises more than any script
  // needs is damaged before the buffer is made; one that promises more or
  // less than the frame holds, when the frame tells.
  const CompactHeader plain;
  const uint64_t reach = uint64_t{e.old_length} + 2 * uint64_t{e.new_length} + kMaxChunk;
  CompactHeader probe;
  size_t probe_size = 0;
  ASSERT_EQ(read_compact_header(Bytes(good.begin() + kEntrySize, good.end()), probe, probe_size),
            HeaderStatus::Ok);
  const int64_t past_reach = static_cast<int64_t>(reach + 1 - probe.content_size);
  const int64_t at_reach = past_reach - 1;
  const int64_t huge = (int64_t{1} << 40) - static_cast<int64_t>(probe.content_size);

  PatchEntry no_check = e;
  no_check.reserved = {};
  PatchEntry tiny = e;
  tiny.section_size = kEntrySize - 1;
  Bytes header_too_long = good;
  header_too_long[kEntrySize] = 0x7F;  // header_size 127: runs into the frame
  Bytes header_size_zero = good;
  header_size_zero[kEntrySize] = 0;
  struct Case {
    const char* name;
    Bytes section;
    PatchEntry entry;
    RebuildStatus status;
  } cases[] = {
      {"unknown operation", with_header(unknown_op), entry_of(with_header(unknown_op)), RebuildStatus::Damaged},
      {"unknown flag", with_header(unknown_flag), entry_of(with_header(unknown_flag)), RebuildStatus::Damaged},
      {"a stored path", with_header(with_path), entry_of(with_header(with_path)), RebuildStatus::Done},
      {"content past any script", with_header(plain, past_reach),
       entry_of(with_header(plain, past_reach)), RebuildStatus::Damaged},
      {"a terabyte of content", with_header(plain, huge), entry_of(with_header(plain, huge)),
       RebuildStatus::Damaged},
      {"content at the most, not in the frame", with_header(plain, at_reach),
       entry_of(with_header(plain, at_reach)), RebuildStatus::Damaged},
      {"a byte more content than the frame", with_header(plain, 1), entry_of(with_header(plain, 1)),
       RebuildStatus::Damaged},
      {"a byte less content than the frame", with_header(plain, -1),
       entry_of(with_header(plain, -1)), RebuildStatus::Damaged},
      {"the header's own content size", with_header(plain), entry_of(with_header(plain)),
       RebuildStatus::Done},
      {"no new-release check", good, no_check, RebuildStatus::Damaged},
      {"section shorter than its record", good, tiny, RebuildStatus::Damaged},
      {"header_size past the frame", header_too_long, e, RebuildStatus::Damaged},
      {"header_size 0", header_size_zero, e, RebuildStatus::Damaged},
  };
  for (const Case& c : cases) {
    const Rebuilt r = rebuild_compact(c.section, c.entry, old_image);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == RebuildStatus::Done) {
      EXPECT_EQ(r.work, new_image) << c.name;
    }
  }
}

// An entry built on a base reads the old file's old_length bytes and then
// the base's new release as one old image: moves from either part, or
// across the seam, round trip with and without the image as the frame's
// prefix; a new file built on a base reads the base alone.
TEST(CompactRebuild, ABaseFollowsTheOldFileInTheOldImage) {
  std::mt19937 rng(1717);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Pair p = random_pair(rng);
    // The pair's old image split in two: the old file and the base.
    const size_t own = round % 5 == 0 ? 0 : rng() % (p.old_image.size() + 1);
    const Bytes old_file(p.old_image.begin(), p.old_image.begin() + static_cast<long>(own));
    const Bytes base(p.old_image.begin() + static_cast<long>(own), p.old_image.end());
    CompactCoding coding = random_coding(rng);
    CompactTarget target;
    target.operation = own == 0 ? kCompactCreate : kCompactPatch;
    target.has_base = true;
    target.base_entry = round;
    target.base_length = static_cast<uint32_t>(base.size());
    const Bytes section = write_compact_section(p.old_image, p.new_image, p.moves, coding,
                                                checked_fields(p.new_image), nullptr, target);
    ASSERT_FALSE(section.empty());
    EXPECT_EQ(entry_of(section).old_length, own);
    const Rebuilt r = rebuild_compact(section, entry_of(section), old_file, &base);
    ASSERT_EQ(r.status, RebuildStatus::Done);
    EXPECT_EQ(r.work, p.new_image);
    // Without its base, or with a base the header does not name, the entry
    // is damaged; so it is when the base is shorter than its new release.
    EXPECT_EQ(rebuild_compact(section, old_file).status, RebuildStatus::Damaged);
    const Bytes plain = compact_section(p.old_image, p.new_image, p.moves, coding);
    EXPECT_EQ(rebuild_compact(plain, entry_of(plain), p.old_image, &base).status,
              RebuildStatus::Damaged);
    if (!base.empty()) {
      const Bytes cut(base.begin(), base.end() - 1);
      StreamPtr patch = open_memory(section), old_stream = open_memory(old_file),
                work = open_memory(), base_stream = open_memory(cut);
      RebuildOutput out;
      std::string quiet;
      capture_console(&quiet, nullptr);
      const RebuildStatus status =
          rebuild_compact_entry(*patch, *old_stream, *work, entry_of(section), out,
                                base_stream.get(), static_cast<uint32_t>(base.size()));
      capture_console(nullptr, nullptr);
      EXPECT_EQ(status, RebuildStatus::Damaged);
    }
  }
}

// Random scripts over an old file and a base: reads and seeks may reach the
// base's last byte and no further, as the model says.
TEST(CompactRebuild, AgreesWithThePlainModelOverABase) {
  std::mt19937 rng(1718);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const Bytes old_image = random_bytes(rng() % 150, static_cast<uint32_t>(round));
    const Bytes base = random_bytes(rng() % 150, static_cast<uint32_t>(round + 5000));
    // Now and then the old file is shorter than the entry says.
    const uint32_t old_length = static_cast<uint32_t>(old_image.size() - (rng() % 10 == 0 && !old_image.empty() ? 1 : 0));
    const Bytes on_disk = rng() % 10 == 0 ? Bytes(old_image.begin(), old_image.begin() + old_length / 2)
                                          : old_image;
    const uint32_t new_length = rng() % 400;
    const Bytes content = random_script(rng, 400);
    const bool carry = rng() % 2;
    const CompactModelResult model = compact_model(on_disk, old_length, new_length, carry, content, &base);
    const Bytes section = section_of_content(content, old_length, new_length, carry, model.image, 3);
    const Rebuilt r = rebuild_compact(section, entry_of(section), on_disk, &base);
    ASSERT_EQ(r.status, model.damaged ? RebuildStatus::Damaged : RebuildStatus::Done);
    ASSERT_LE(r.work.size(), new_length);
    if (!model.damaged) {
      ASSERT_EQ(r.work, model.image);
    }
  }
}

}  // namespace
}  // namespace brindlex::testing
