#include "apply/compact_writer.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <new>
#include <thread>

#include "apply/compact_rebuild.h"
#include "container/compact.h"
#include "verify/crc32.h"

namespace brindlex {
namespace {

constexpr uint64_t kMaxImage = 0xFFFFFFFF;
// A chunk's control bytes and new bytes, at most: together well below the
// kMaxChunk that a reader allows.
constexpr size_t kMaxControl = 1 << 20;
constexpr uint32_t kMaxChunkOutput = 2 << 20;
// Operations that go in a frame of their own, at least: below it the second
// frame's head costs more than the literal bytes' code gains.
constexpr uint64_t kLeastOpsApart = 512;
// zstd's jobs when a frame is coded on several threads.
constexpr int kJobSize = 2 << 20;
constexpr unsigned kJobWindowLog = 22;
constexpr int kJobTableLog = 20;

// The three parts of the chunk being written, and the finished chunks.
// A predicting script keeps every operation in front of the chunks, which
// then hold only differences and literal bytes.
class ScriptBuilder {
 public:
  ScriptBuilder(std::vector<uint8_t>& content, uint32_t chunk_output, uint32_t chunk_least,
                bool ops_first)
      : content_(content), chunk_output_(chunk_output), chunk_least_(chunk_least),
        ops_first_(ops_first) {}

  void op(CompactOp kind, uint64_t n) {
    put_varint(control_, n << 2 | kind);
    if (ops_first_) ++totals.control;
  }

  // Room for n more new bytes in this chunk (at least one; the caller then
  // starts a new chunk when there is none).
  uint64_t room() {
    if ((covered_ >= chunk_output_ && held() >= chunk_least_) ||
        (!ops_first_ && control_.size() >= kMaxControl))
      end_chunk();
    return covered_ < chunk_output_ ? chunk_output_ - covered_ : chunk_output_;
  }

  // The content: with the operations first, they go in front.
  void finish() {
    end_chunk();
    if (!ops_first_) return;
    std::vector<uint8_t> head;
    put_varint(head, control_.size());
    head.insert(head.end(), control_.begin(), control_.end());
    content_.insert(content_.begin(), head.begin(), head.end());
    totals.control = control_.size();
  }

  uint64_t operations() const { return ops_first_ ? control_.size() : 0; }
  void covered(uint64_t n) { covered_ += n; }

  std::vector<uint8_t> diff;
  std::vector<uint8_t> literal;
  CompactSizes totals;

  size_t chunks() const { return chunks_; }
  // Where the first chunk's operations end in the content.
  size_t first_ops_end() const { return first_ops_end_; }

  uint64_t held() const {
    return (ops_first_ ? 0 : control_.size()) + diff.size() + literal.size();
  }

  void end_chunk() {
    // A chunk of copies alone needs no bytes: with the operations first it
    // is not written.
    if (diff.empty() && literal.empty() && (ops_first_ || control_.empty())) {
      covered_ = 0;
      return;
    }
    if (!ops_first_) put_varint(content_, control_.size());
    put_varint(content_, diff.size());
    put_varint(content_, literal.size());
    if (!ops_first_) content_.insert(content_.end(), control_.begin(), control_.end());
    if (chunks_++ == 0) first_ops_end_ = content_.size();
    content_.insert(content_.end(), diff.begin(), diff.end());
    content_.insert(content_.end(), literal.begin(), literal.end());
    if (!ops_first_) {
      totals.control += control_.size();
      control_.clear();
    }
    totals.diff += diff.size();
    totals.literal += literal.size();
    diff.clear();
    literal.clear();
    covered_ = 0;
  }

 private:
  std::vector<uint8_t>& content_;
  uint32_t chunk_output_;
  uint32_t chunk_least_;
  bool ops_first_;
  std::vector<uint8_t> control_;
  uint64_t covered_ = 0;
  size_t chunks_ = 0;
  size_t first_ops_end_ = 0;
};

class Coder {
 public:
  Coder(std::span<const uint8_t> old_image, std::span<const uint8_t> new_image,
        const CompactCoding& coding, const AddressMap& map, ScriptBuilder& out)
      : old_(old_image), new_(new_image), coding_(coding), map_(map), out_(out) {}

  void insert(uint64_t np, uint64_t n) {
    while (n != 0) {
      const uint64_t take = std::min(n, out_.room());
      out_.op(OP_INSERT, take);
      out_.literal.insert(out_.literal.end(), new_.begin() + static_cast<std::ptrdiff_t>(np),
                          new_.begin() + static_cast<std::ptrdiff_t>(np + take));
      out_.covered(take);
      np += take;
      n -= take;
    }
  }

  // A move: copies where long runs agree, differences elsewhere.
  void move(uint64_t np, uint64_t op, uint64_t n) {
    if (op != old_pos_) out_.op(OP_SEEK, zigzag(static_cast<int64_t>(op - old_pos_)));
    old_pos_ = op + n;
    const uint64_t end = np + n;
    uint64_t add_from = np;  // start of the pending ADD run
    uint64_t i = np;
    while (i < end) {
      if (new_[i] != old_[op + (i - np)]) {
        ++i;
        continue;
      }
      uint64_t j = i;
      while (j < end && new_[j] == old_[op + (j - np)]) ++j;
      if (j - i >= coding_.copy_min || (i == add_from && j == end)) {
        add(add_from, op + (add_from - np), i - add_from);
        copy(j - i);
        add_from = j;
      }
      i = j;
    }
    add(add_from, op + (add_from - np), end - add_from);
  }

 private:
  // A copy holds no bytes of the chunk, so it is never cut: one copy spans
  // the stretch between two changes however long it is.
  void copy(uint64_t n) {
    if (n == 0) return;
    out_.room();
    out_.op(OP_COPY, n);
    out_.covered(n);
  }

  void add(uint64_t np, uint64_t op, uint64_t n) {
    while (n != 0) {
      const uint64_t take = std::min(n, out_.room());
      out_.op(OP_ADD, take);
      base_.assign(old_.begin() + static_cast<std::ptrdiff_t>(op),
                   old_.begin() + static_cast<std::ptrdiff_t>(op + take));
      if (coding_.predicts)
        AddPredictor(old_, map_, coding_.prediction, op, np, take).next(base_.data(), take);
      unsigned carry = 0;
      for (uint64_t i = 0; i < take; ++i) {
        const unsigned o = base_[i];
        const uint8_t d = static_cast<uint8_t>(new_[np + i] - o - carry);
        out_.diff.push_back(d);
        if (coding_.carry) carry = (o + d + carry) >> 8;
      }
      out_.covered(take);
      np += take;
      op += take;
      n -= take;
    }
  }

  std::span<const uint8_t> old_;
  std::span<const uint8_t> new_;
  const CompactCoding& coding_;
  const AddressMap& map_;
  ScriptBuilder& out_;
  uint64_t old_pos_ = 0;
  std::vector<uint8_t> base_;  // what an add's differences are taken against
};

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct CDictFree {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct ParamsFree {
  void operator()(ZSTD_CCtx_params* p) const { ZSTD_freeCCtxParams(p); }
};

// The fields every frame of an entry's script leaves out of its header:
// the magic number (flags kMagicless), the checksum (the new release has
// its CRC), the content size (the entry's header gives it) and the
// dictionary id.
bool set_frame_fields(ZSTD_CCtx* c) {
  return !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_format, ZSTD_f_zstd1_magicless)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0)) &&
         !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0));
}

// The binary tree (chainLog) of the levels that parse optimally finds the
// matches; a hash table of more heads than an eighth of the window's
// positions gains nothing (the text pairs code to the same bytes with 2^18
// to 2^21 heads, an executable with 2^22 heads 0.05 to 0.2 % smaller than
// with 2^21) and takes 4 bytes a head. The old image's table for frames in
// parts serves only the old image (each part's coder has its own): 2^20
// heads there instead of 2^22 make 10 MB executables 0.005 % larger and
// take 12 MiB less. 0: the level's own.
unsigned table_heads(int level, uint64_t content_size, uint64_t old_size, unsigned window_log,
                     unsigned positions_per_head_log) {
  const ZSTD_compressionParameters p = ZSTD_getCParams(level, content_size, old_size);
  const unsigned heads =
      std::max<unsigned>(window_log - std::min(window_log, positions_per_head_log), ZSTD_HASHLOG_MIN);
  return p.strategy >= ZSTD_btopt && p.hashLog > heads ? heads : 0;
}

// A script of a few hundred bytes against a large old image (a fix or two
// in a large file) is searched with zstd's lazy matcher, whose table of the
// old image takes one hash a position, instead of the level's binary tree,
// whose sorted insertion of every old position is nearly all of the
// coding's time, and whose optimal parse can gain at most some tens of
// bytes on such a script. typescript.js one fix apart (237 bytes of script
// against 8.9 MB): 186 bytes in 3.8 s and 99 MiB for the whole maker with
// the tree, 192 in 1.1 s and 58 MiB with the lazy matcher. Larger scripts
// keep the tree: tsc.js on typescript.js's new release, 2,046 bytes of
// script against 15 MB, codes 160 bytes (6.5 %) larger with the lazy
// matcher, and scripts a minor version apart 20 to 30 %. Against an old
// image below 8 MiB a 1 KiB script keeps the tree too: there the tree's
// time is small, and the bytes it saves are not.
constexpr uint64_t kLightScript = 1024;
constexpr unsigned kLightShareLog = 13;
bool light_search(const CompactCoding& coding, uint64_t content_size, uint64_t old_size) {
  if (!coding.old_prefix || content_size > kLightScript || content_size > (old_size >> kLightShareLog))
    return false;
  return ZSTD_getCParams(coding.level, content_size, old_size).strategy > ZSTD_lazy2;
}

// How deep the final coding of one frame against the old image searches
// zstd's binary tree (0: as deep as the level does). Text whose changes
// are new sentences and names (message catalogues, renamed functions) has
// many short matches among equally long candidates: 2^12 searches instead
// of level 19's 2^7 code typescript's catalogues 2 % smaller a minor
// version apart, and its 9 MB script 0.3 %, in about the same time, as the
// old image's indexing dominates it.
constexpr unsigned kPrefixSearchLog = 12;

unsigned search_depth(const CompactCoding& coding, uint64_t content_size, uint64_t old_size) {
  if (!coding.old_prefix || old_size == 0 || light_search(coding, content_size, old_size)) return 0;
  const ZSTD_compressionParameters p = ZSTD_getCParams(coding.level, content_size, old_size);
  return p.strategy >= ZSTD_btultra && p.searchLog < kPrefixSearchLog ? kPrefixSearchLog : 0;
}

// Content coded against the old image on several threads: the old image is
// indexed once, in a table of its own that every part's coder reads (zstd's
// attached dictionary), and each part of part_size content becomes a frame
// of its own whose window is the old image and the part. The parts depend
// on the content's size alone. On 10 MB executables the frames come out
// 2 % smaller than one frame over the whole content: the content's own
// positions no longer push the old image's out of the tree (one part, as
// one frame, comes out 3 % smaller; cutting it costs the rest). Each thread
// holds tables sized to a part, a few MB for parts of 128 KiB.
bool compress_parts(std::span<const uint8_t> content, std::span<const uint8_t> old_image,
                    const CompactCoding& coding, unsigned window_log,
                    std::vector<uint8_t>& frame) {
  std::unique_ptr<ZSTD_CCtx_params, ParamsFree> params(ZSTD_createCCtxParams());
  if (!params || ZSTD_isError(ZSTD_CCtxParams_init(params.get(), coding.level)) ||
      ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_windowLog,
                                                static_cast<int>(window_log))))
    return false;
  const unsigned heads = table_heads(coding.level, content.size(), old_image.size(), window_log, 5);
  if ((heads != 0 && ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_hashLog,
                                                               static_cast<int>(heads)))) ||
      (coding.chain_log != 0 &&
       ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_chainLog,
                                                 static_cast<int>(coding.chain_log)))))
    return false;
  const std::unique_ptr<ZSTD_CDict, CDictFree> table(
      ZSTD_createCDict_advanced2(old_image.data(), old_image.size(), ZSTD_dlm_byRef,
                                 ZSTD_dct_rawContent, params.get(), ZSTD_defaultCMem));
  if (!table) return false;
  const size_t part = coding.part_size;
  const size_t parts = (content.size() + part - 1) / part;
  std::vector<std::vector<uint8_t>> frames(parts);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto code_parts = [&] {
    try {
      std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
      std::unique_ptr<uint8_t[]> room(new uint8_t[ZSTD_compressBound(part)]);
      ZSTD_CCtx* c = cctx.get();
      if (!c) failed = true;
      for (size_t k; !failed && (k = next++) < parts;) {
        const std::span<const uint8_t> piece = content.subspan(k * part, std::min(part, content.size() - k * part));
        ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
        if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, coding.level)) ||
            ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(window_log))) ||
            !set_frame_fields(c) ||
            ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_forceAttachDict, ZSTD_dictForceAttach)) ||
            ZSTD_isError(ZSTD_CCtx_refCDict(c, table.get()))) {
          failed = true;
          break;
        }
        const size_t n = ZSTD_compress2(c, room.get(), ZSTD_compressBound(part), piece.data(), piece.size());
        if (ZSTD_isError(n)) {
          failed = true;
          break;
        }
        frames[k].assign(room.get(), room.get() + n);
      }
    } catch (...) {
      failed = true;  // out of memory: no section
    }
  };
  std::vector<std::thread> threads;
  const unsigned helpers = static_cast<unsigned>(std::min<size_t>(coding.workers, parts)) - 1;
  try {
    for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(code_parts);
  } catch (...) {
    failed = true;
  }
  code_parts();
  for (std::thread& t : threads) t.join();
  if (failed) return false;
  frame.clear();
  for (const std::vector<uint8_t>& f : frames) frame.insert(frame.end(), f.begin(), f.end());
  return true;
}

// Whether compress() codes the content as frames in parts. Short content
// (text with few changes) gains little time from parts and codes a little
// smaller as one frame: the old image as the frame's own prefix serves
// prettier's 1 MB plugin 0.9 % better than the attached table.
constexpr uint64_t kFewestParts = 8;
bool codes_in_parts(std::span<const uint8_t> content, std::span<const uint8_t> old_image,
                    const CompactCoding& coding) {
  return coding.old_prefix && !old_image.empty() && coding.workers != 0 && coding.part_size != 0 &&
         content.size() > kFewestParts * coding.part_size;
}

bool compress(std::span<const uint8_t> content, std::span<const uint8_t> old_image,
              const CompactCoding& coding, unsigned most_window_log, std::vector<uint8_t>& frame) {
  const uint64_t reach = (coding.old_prefix ? old_image.size() : 0) + content.size();
  const unsigned window_log =
      std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(reach)), ZSTD_WINDOWLOG_MIN,
                           most_window_log);
  if (codes_in_parts(content, old_image, coding))
    return compress_parts(content, old_image, coding, window_log, frame);
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return false;
  ZSTD_CCtx* c = cctx.get();
  if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, coding.level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(window_log))) ||
      !set_frame_fields(c) ||
      // The frame must not depend on where the two buffers lie in memory.
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_deterministicRefPrefix, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching,
                                          coding.long_matches ? 1 : 0)))
    return false;
  const bool jobs = !coding.old_prefix && coding.workers != 0 &&
                    !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers,
                                                         static_cast<int>(coding.workers)));
  if (jobs) {
    // Jobs of 2 MiB, each reading back 1/32 of a 4 MiB window into the job
    // before it, with tables for that: 0.1 to 0.3 % larger frames than one
    // thread's on 10 MB executables, in a third of the time.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, kJobSize)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, 5)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                                            static_cast<int>(std::min(window_log, kJobWindowLog)))) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, kJobTableLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, kJobTableLog)))
      return false;
  } else {
    if (coding.chain_log != 0 &&
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, static_cast<int>(coding.chain_log))))
      return false;
    const unsigned heads = table_heads(coding.level, content.size(),
                                       reach - content.size(), window_log, 3);
    if (heads != 0 && ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, static_cast<int>(heads))))
      return false;
    const unsigned search = search_depth(coding, content.size(), reach - content.size());
    if (search != 0 &&
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_searchLog, static_cast<int>(search))))
      return false;
    if (light_search(coding, content.size(), reach - content.size()) &&
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_strategy, ZSTD_lazy2)))
      return false;
  }
  if (coding.old_prefix && !old_image.empty() &&
      ZSTD_isError(ZSTD_CCtx_refPrefix(c, old_image.data(), old_image.size())))
    return false;
  // Room for the worst case, left untouched (and so not resident) beyond
  // what zstd writes; the frame is usually a small part of it.
  const size_t bound = ZSTD_compressBound(content.size());
  std::unique_ptr<uint8_t[]> room(new (std::nothrow) uint8_t[bound]);
  if (!room) return false;
  const size_t n = ZSTD_compress2(c, room.get(), bound, content.data(), content.size());
  if (ZSTD_isError(n)) return false;
  frame.assign(room.get(), room.get() + n);
  return true;
}

}  // namespace

std::vector<uint8_t> write_compact_section(std::span<const uint8_t> old_image,
                                           std::span<const uint8_t> new_image,
                                           const std::vector<CompactMove>& moves,
                                           const CompactCoding& coding, const PatchEntry& fields,
                                           CompactSizes* sizes, const CompactTarget& target) {
  if (old_image.size() > kMaxImage || new_image.size() > kMaxImage) return {};
  const uint32_t base_length = target.has_base ? target.base_length : 0;
  if (base_length > old_image.size()) return {};
  const bool renamed = !target.rename_table.empty();
  if (renamed && (target.has_base || coding.predicts || target.rename_table.size() > kMaxRenameTable))
    return {};
  std::vector<uint8_t> content;
  ScriptBuilder script(content, std::clamp<uint32_t>(coding.chunk_output, 1, kMaxChunkOutput),
                       std::min(coding.chunk_least, kMostChunkLeast), coding.predicts);
  // The moves as they fit the images.
  std::vector<MovedPiece> pieces;
  uint64_t np = 0;
  for (const CompactMove& m : moves) {
    if (m.new_pos < np || m.new_pos >= new_image.size() || m.old_pos >= old_image.size()) continue;
    const uint64_t n = std::min<uint64_t>({m.length, new_image.size() - m.new_pos,
                                           old_image.size() - m.old_pos});
    if (n == 0) continue;
    AddressMap::append(pieces, {m.old_pos, m.new_pos, static_cast<uint32_t>(n)});
    np = m.new_pos + n;
  }
  if (coding.predicts && pieces.size() > kMaxMovedPieces) return {};
  const AddressMap map(coding.predicts ? pieces : std::vector<MovedPiece>{});
  Coder coder(old_image, new_image, coding, map, script);
  np = 0;
  for (const MovedPiece& m : pieces) {
    coder.insert(np, m.new_pos - np);
    coder.move(m.new_pos, m.old_pos, m.length);
    np = uint64_t{m.new_pos} + m.length;
  }
  coder.insert(np, new_image.size() - np);
  if (script.operations() > kMaxOperations) return {};
  script.finish();

  PatchEntry entry = fields;
  entry.id = kCompactEntryId;
  entry.old_length = static_cast<uint32_t>(old_image.size() - base_length);
  entry.new_length = static_cast<uint32_t>(new_image.size());
  entry.control_size = 0;
  entry.decode_count = 0;
  entry.control_counter = 0;
  entry.delta_counter = 0;
  entry.escape_threshold = 0;

  // The frame reaches over the old image the script reads: the renamed one.
  PatchEntry reach = entry;
  std::vector<uint8_t> table_frame;
  if (renamed) {
    entry.old_length = target.old_file_length;
    table_frame.resize(ZSTD_compressBound(target.rename_table.size()));
    const size_t n = ZSTD_compress(table_frame.data(), table_frame.size(), target.rename_table.data(),
                                   target.rename_table.size(), 19);
    if (ZSTD_isError(n) || n > kMaxRenameFrame) return {};
    table_frame.resize(n);
  }
  std::vector<uint8_t> frame;
  const unsigned window_log = compact_window_log(reach, base_length);
  const bool in_parts = codes_in_parts(content, old_image, coding);
  const bool ops_apart = !coding.predicts && coding.old_prefix && !old_image.empty() && !in_parts &&
                         script.chunks() == 1 &&
                         script.totals.control >= kLeastOpsApart;
  if (ops_apart) {
    // The chunk's head and operations in a frame of their own, without the
    // old image, and its differences and literal bytes in a second frame
    // with it (flags bit 5): the operations' varints then take no part in
    // the literal bytes' code, which text fits.
    const size_t ops_end = script.first_ops_end();
    CompactCoding ops_coding = coding;
    ops_coding.old_prefix = false;
    ops_coding.workers = 0;
    std::vector<uint8_t> rest;
    if (!compress(std::span(content).first(ops_end), old_image, ops_coding, window_log, frame) ||
        !compress(std::span(content).subspan(ops_end), old_image, coding, window_log, rest))
      return {};
    frame.insert(frame.end(), rest.begin(), rest.end());
  } else if (!compress(content, old_image, coding, window_log, frame)) {
    return {};
  }
  CompactHeader header;
  header.operation = target.operation;
  header.path = target.path;
  header.mode = target.mode;
  header.flags = (coding.old_prefix && !old_image.empty() ? kFrameUsesOld : 0) |
                 (ops_apart || in_parts ? kFramesInParts : 0) |
                 (coding.carry ? kAddCarries : 0) | (coding.predicts ? kPredicts : 0) |
                 (target.has_base ? kHasBase : 0) |
                 (target.has_base && target.base_is_removed ? kBaseIsRemoved : 0) |
                 (renamed ? kRenamed : 0) | kMagicless;
  if (renamed) {
    header.renamed_length = old_image.size();
    header.table_size = target.rename_table.size();
    header.table_frame_size = table_frame.size();
  }
  if (coding.predicts) {
    header.prediction = coding.prediction.kinds;
    header.old_layout = coding.prediction.old_layout.ranges();
    header.new_layout = coding.prediction.new_layout.ranges();
  }
  header.content_size = content.size();
  header.base_entry = target.base_entry;
  const std::vector<uint8_t> head = write_compact_header(header);

  const uint64_t section_size = kEntrySize + head.size() + table_frame.size() + frame.size();
  if (section_size > kMaxImage) return {};
  entry.section_size = static_cast<uint32_t>(section_size);
  std::vector<uint8_t> section(kEntrySize);
  write_entry(entry, section.data());
  section.insert(section.end(), head.begin(), head.end());
  section.insert(section.end(), table_frame.begin(), table_frame.end());
  section.insert(section.end(), frame.begin(), frame.end());
  if (sizes) {
    *sizes = script.totals;
    sizes->content = content.size();
    sizes->frame = frame.size();
    sizes->header = head.size();
    sizes->table_frame = table_frame.size();
  }
  return section;
}

namespace {

// A section of a compact entry that has no frame: the record, with the
// classic entries' fields zero, and the header.
std::vector<uint8_t> frameless_section(PatchEntry entry, const CompactHeader& header) {
  entry.id = kCompactEntryId;
  entry.new_length = 0;
  entry.control_size = entry.decode_count = entry.control_counter = entry.delta_counter = 0;
  entry.escape_threshold = 0;
  entry.flags = 0;
  entry.new_stamp_offset = 0;
  const std::vector<uint8_t> head = write_compact_header(header);
  entry.section_size = static_cast<uint32_t>(kEntrySize + head.size());
  std::vector<uint8_t> section(kEntrySize);
  write_entry(entry, section.data());
  section.insert(section.end(), head.begin(), head.end());
  return section;
}

}  // namespace

std::vector<uint8_t> write_remove_section(std::span<const uint8_t> old_image,
                                          const PatchEntry& fields, const std::string& path) {
  if (old_image.size() > kMaxImage) return {};
  PatchEntry entry = fields;
  entry.old_length = static_cast<uint32_t>(old_image.size());
  set_entry_new_crc(entry, crc32_update(0, old_image.data(), old_image.size()));
  CompactHeader header;
  header.operation = kCompactRemove;
  header.path = path;
  return frameless_section(entry, header);
}

std::vector<uint8_t> write_directory_section(const PatchEntry& fields, const std::string& path,
                                             uint64_t operation, uint64_t mode) {
  PatchEntry entry = fields;
  entry.old_length = 0;
  entry.old_checksum = 0;
  set_entry_new_crc(entry, 0);
  CompactHeader header;
  header.operation = operation;
  header.path = path;
  header.mode = mode;
  return frameless_section(entry, header);
}

}  // namespace brindlex
