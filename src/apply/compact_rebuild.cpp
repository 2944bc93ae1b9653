#include "apply/compact_rebuild.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_windowLogMax's bounds, ZSTD_d_stableOutBuffer, ZSTD_d_format
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "apply/compact_predict.h"
#include "container/compact.h"
#include "container/rename_table.h"
#include "verify/crc32.h"

namespace brindlex {

namespace {
// What a compact entry's frame may reach: the old image (its prefix: with a
// base, the base's new release too) and the content, which a well-formed
// entry keeps below twice the new length and a chunk.
uint64_t content_reach(const PatchEntry& entry, uint32_t base_length) {
  return uint64_t{entry.old_length} + base_length + 2 * uint64_t{entry.new_length} + kMaxChunk;
}
}  // namespace

unsigned compact_window_log(const PatchEntry& entry, uint32_t base_length) {
  const unsigned log = static_cast<unsigned>(std::bit_width(content_reach(entry, base_length)));
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const unsigned most = std::min<unsigned>(kMaxWindowLog, static_cast<unsigned>(bounds.upperBound));
  return std::clamp(log, kMinWindowLog, most);
}

namespace {

constexpr size_t kFileBuffer = 65536;  // the work file's buffer
constexpr size_t kInput = 65536;       // frame bytes read from the patch at once
constexpr size_t kPiece = 65536;       // output produced at once
constexpr uint64_t kProgressStep = 4096;  // output between progress checks

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The frame's content, decoded straight into one buffer of the size the
// header gives (zstd then keeps no window of its own: the content before is
// the window), and handed out in order as pieces of that buffer. With
// parts, a frame that ends before the content does is followed by the next,
// which again takes the old image as its prefix.
class FrameReader {
 public:
  FrameReader(ZSTD_DCtx* dctx, Stream& patch, uint64_t frame_size, uint8_t* content,
              size_t content_size, std::span<const uint8_t> parts_prefix, bool parts)
      : dctx_(dctx), patch_(patch), frame_left_(frame_size), out_{content, content_size, 0},
        prefix_(parts_prefix), parts_(parts) {}

  // The next n bytes of content; none when the frame is damaged or holds
  // fewer than the header promised.
  const uint8_t* take(size_t n) {
    if (n > out_.size - used_ || !decode_to(used_ + n)) return nullptr;
    const uint8_t* piece = static_cast<const uint8_t*>(out_.dst) + used_;
    used_ += n;
    return piece;
  }

  bool varint(uint64_t& value) {
    uint8_t bytes[kMaxVarint];
    for (size_t i = 0; i < kMaxVarint; ++i) {
      const uint8_t* byte = take(1);
      if (!byte) return false;
      bytes[i] = *byte;
      if ((bytes[i] & 0x80) == 0) {
        size_t pos = 0;
        const auto v = get_varint(std::span<const uint8_t>(bytes, i + 1), pos);
        if (!v) return false;
        value = *v;
        return true;
      }
    }
    return false;
  }

  // The content is used up: the frame must end here, with no byte of the
  // section left over.
  bool at_end() {
    if (used_ != out_.size) return false;
    while (!ended_) {
      // More content than the buffer holds is an error of zstd's.
      if (in_.pos == in_.size && !refill()) return false;
      const size_t ret = ZSTD_decompressStream(dctx_, &out_, &in_);
      if (ZSTD_isError(ret)) return false;
      ended_ = ret == 0;
    }
    return in_.pos == in_.size && frame_left_ == 0;
  }

 private:
  // Decodes until the buffer holds end bytes.
  bool decode_to(size_t end) {
    while (out_.pos < end) {
      if (ended_ && !next_frame()) return false;                  // the frame ended early
      if (in_.pos == in_.size && !refill()) return false;         // so did the section
      const size_t ret = ZSTD_decompressStream(dctx_, &out_, &in_);
      if (ZSTD_isError(ret)) return false;
      ended_ = ret == 0;
    }
    return true;
  }

  bool next_frame() {
    if (!parts_) return false;
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    if (!prefix_.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_, prefix_.data(), prefix_.size())))
      return false;
    ended_ = false;
    return true;
  }

  bool refill() {
    if (frame_left_ == 0) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(frame_left_, kInput));
    const size_t got = read_block(patch_, input_, want);
    if (got == 0) return false;  // the patch source ends early
    frame_left_ -= got;
    in_ = ZSTD_inBuffer{input_, got, 0};
    return true;
  }

  ZSTD_DCtx* dctx_;
  Stream& patch_;
  uint64_t frame_left_;
  ZSTD_outBuffer out_;   // the content buffer, decoded up to pos
  size_t used_ = 0;      // content handed out
  bool ended_ = false;   // the frame's last block is decoded
  std::span<const uint8_t> prefix_;
  bool parts_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  uint8_t input_[kInput];
};

// The new image on its way to the work file, with its CRC and the progress
// lines.
struct NewImage {
  Stream& work;
  uint32_t new_length;
  NewReleaseCrc crc;
  uint64_t written = 0;
  uint64_t mark = 0;

  // Claims n more bytes; false when they would pass new_length.
  bool claim(uint64_t n) const { return n <= new_length - written; }

  void put(const uint8_t* bytes, size_t n) {
    write_block(work, bytes, n);
    feed_new_release_crc(crc, bytes, n);
    const uint64_t before = written;
    written += n;
    // Checked every kProgressStep bytes, as the classic rebuild checks
    // every 32 control bytes.
    if (written / kProgressStep != before / kProgressStep && written >= mark) progress();
  }

  void progress() {
    const uint64_t percent = new_length == 0 ? 0 : written * 100 / new_length;
    write_err_progress(static_cast<uint32_t>(percent), "% done\r");
    mark = (percent + 1) * new_length / 100;
  }
};

struct OldCursor {
  std::span<const uint8_t> bytes;  // the old image, at most old_length bytes
  uint64_t old_length;
  uint64_t pos = 0;

  // n bytes from the cursor on lie in the image.
  bool has(uint64_t n) const { return pos <= bytes.size() && n <= bytes.size() - pos; }
};

// sums = o + x over n bytes, the carry of each byte going into the next
// (carry in, 0 or 1; gives the carry out): with carries an add is the
// addition of two little-endian numbers, so eight bytes go at once as one
// 64-bit addition where the processor keeps its words little-endian.
unsigned add_with_carry(const uint8_t* o, const uint8_t* x, size_t n, unsigned carry,
                        uint8_t* sums) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - i >= 8; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, o + i, 8);
      std::memcpy(&b, x + i, 8);
      const uint64_t partial = a + b;
      const uint64_t sum = partial + carry;
      carry = (partial < a) | (sum < partial);
      std::memcpy(sums + i, &sum, 8);
    }
  }
  for (; i < n; ++i) {
    const unsigned s = unsigned{o[i]} + x[i] + carry;
    sums[i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  return carry;
}

// sums = o + x byte by byte, no carries: in blocks of a fixed length, which
// the compiler adds as vectors.
void add_bytes(const uint8_t* o, const uint8_t* x, size_t n, uint8_t* sums) {
  constexpr size_t kBlock = 64;
  size_t i = 0;
  for (; n - i >= kBlock; i += kBlock)
    for (size_t j = i; j < i + kBlock; ++j) sums[j] = static_cast<uint8_t>(o[j] + x[j]);
  for (; i < n; ++i) sums[i] = static_cast<uint8_t>(o[i] + x[i]);
}

// The bytes the operations take: one chunk's differences and literal bytes.
struct Parts {
  std::span<const uint8_t> diff;
  std::span<const uint8_t> literal;
  size_t d = 0;
  size_t l = 0;

  bool used_up() const { return d == diff.size() && l == literal.size(); }
};

// An entry's address prediction: where the script puts old positions.
struct Prediction {
  AddressMap map;
  PredictRule rule;
};

// Runs one operation v; false when it is damaged.
bool run_op(uint64_t v, Parts& parts, bool carries, const Prediction* predict, OldCursor& old,
            NewImage& out) {
  const uint64_t n = v >> 2;
  switch (static_cast<CompactOp>(v & 3)) {
    case OP_SEEK: {
      const int64_t by = unzigzag(n);
      const uint64_t to = old.pos + static_cast<uint64_t>(by);  // wraps below 0: refused below
      if ((by < 0 && static_cast<uint64_t>(-(by + 1)) >= old.pos) || to > old.old_length)
        return false;
      old.pos = to;
      return true;
    }
    case OP_COPY:
      if (!out.claim(n) || !old.has(n)) return false;
      for (uint64_t left = n; left != 0;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
        out.put(old.bytes.data() + old.pos, take);
        old.pos += take;
        left -= take;
      }
      return true;
    case OP_ADD: {
      if (!out.claim(n) || !old.has(n) || n > parts.diff.size() - parts.d) return false;
      std::optional<AddPredictor> predictor;
      if (predict) predictor.emplace(old.bytes, predict->map, predict->rule, old.pos, out.written, n);
      uint8_t sums[kPiece];
      uint8_t base[kPiece];
      unsigned carry = 0;
      for (uint64_t left = n; left != 0;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
        const uint8_t* o = old.bytes.data() + old.pos;
        if (predictor) {
          predictor->next(base, take);
          o = base;
        }
        const uint8_t* x = parts.diff.data() + parts.d;
        if (carries) carry = add_with_carry(o, x, take, carry, sums);
        else add_bytes(o, x, take, sums);
        out.put(sums, take);
        old.pos += take;
        parts.d += take;
        left -= take;
      }
      return true;
    }
    case OP_INSERT:
      if (!out.claim(n) || n > parts.literal.size() - parts.l) return false;
      for (uint64_t left = n; left != 0;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
        out.put(parts.literal.data() + parts.l, take);
        parts.l += take;
        left -= take;
      }
      return true;
  }
  return false;
}

// Runs the operations. With a reader, each add or insert of at least one
// byte takes the next chunk from it when the last is used up; without one
// they take the one chunk's parts. Every part must be used up at the end.
bool run_ops(std::span<const uint8_t> ops, Parts& parts, FrameReader* reader, bool carries,
             const Prediction* predict, OldCursor& old, NewImage& out) {
  for (size_t c = 0; c < ops.size();) {
    const std::optional<uint64_t> v = get_varint(ops, c);
    if (!v) return false;
    const bool takes_bytes = ((*v & 3) == OP_ADD || (*v & 3) == OP_INSERT) && *v >> 2 != 0;
    if (reader && takes_bytes && parts.used_up()) {
      uint64_t d, l;
      if (!reader->varint(d) || !reader->varint(l) || d > kMaxChunk || l > kMaxChunk - d) return false;
      const uint8_t* chunk = reader->take(static_cast<size_t>(d + l));
      if (!chunk) return false;
      parts = {{chunk, static_cast<size_t>(d)}, {chunk + d, static_cast<size_t>(l)}, 0, 0};
    }
    if (!run_op(*v, parts, carries, predict, old, out)) return false;
  }
  return parts.used_up();
}

// The stretches that a predicting script's operations read from the old
// image, in their order, and whether every operation stays inside both
// images and the pieces within kMaxMovedPieces.
bool moved_pieces(std::span<const uint8_t> ops, uint64_t old_length, uint64_t new_length,
                  std::vector<MovedPiece>& pieces) {
  uint64_t cursor = 0;
  uint64_t written = 0;
  for (size_t c = 0; c < ops.size();) {
    const std::optional<uint64_t> v = get_varint(ops, c);
    if (!v) return false;
    const uint64_t n = *v >> 2;
    const CompactOp kind = static_cast<CompactOp>(*v & 3);
    if (kind == OP_SEEK) {
      const int64_t by = unzigzag(n);
      if ((by < 0 && static_cast<uint64_t>(-(by + 1)) >= cursor) ||
          (by >= 0 && static_cast<uint64_t>(by) > old_length - cursor))
        return false;
      cursor += static_cast<uint64_t>(by);
      continue;
    }
    if (n > new_length - written) return false;
    if (kind != OP_INSERT) {
      if (n > old_length - cursor) return false;
      AddressMap::append(pieces, {static_cast<uint32_t>(cursor), static_cast<uint32_t>(written),
                                  static_cast<uint32_t>(n)});
      if (pieces.size() > kMaxMovedPieces) return false;
      cursor += n;
    }
    written += n;
  }
  return true;
}

// The old image with its words renamed through the table whose frame lies at
// the patch's position (header.table_frame_size bytes), in renamed (of
// header.renamed_length bytes). Damaged: the frame or the table is damaged
// or the renamed image is not of the header's length. NoMemory: no room
// for the renamed image. The table lives only while the image is renamed.
RebuildStatus rename_old_image(Stream& patch, const CompactHeader& header, std::span<const uint8_t> old,
                               std::unique_ptr<uint8_t[]>& renamed) {
  const size_t frame_size = static_cast<size_t>(header.table_frame_size);
  const size_t table_size = static_cast<size_t>(header.table_size);
  std::vector<uint8_t> frame(frame_size);
  if (read_block(patch, frame.data(), frame_size) != frame_size) return RebuildStatus::Damaged;
  std::vector<uint8_t> bytes(table_size);
  switch (decode_whole_frame(frame, bytes)) {
    case WholeFrame::Decoded: break;
    case WholeFrame::Damaged: return RebuildStatus::Damaged;
    case WholeFrame::NoMemory: return RebuildStatus::NoMemory;
  }
  frame = {};
  const std::optional<RenameTable> table = read_rename_table(bytes);
  if (!table) return RebuildStatus::Damaged;
  // The header's length is bounded by the old file's (most_renamed_length),
  // so the buffer is taken before the image is known to have that length.
  renamed.reset(new (std::nothrow) uint8_t[static_cast<size_t>(header.renamed_length)]);
  if (!renamed) return RebuildStatus::NoMemory;
  if (rename_image(old, *table, renamed.get(), header.renamed_length) != header.renamed_length) {
    renamed.reset();
    return RebuildStatus::Damaged;
  }
  return RebuildStatus::Done;
}

}  // namespace

WholeFrame decode_whole_frame(std::span<const uint8_t> frame, std::span<uint8_t> out) {
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    return WholeFrame::Damaged;
  // Decoded straight into out: zstd keeps no window of its own.
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return WholeFrame::NoMemory;
  const size_t got = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.data(), frame.size());
  return !ZSTD_isError(got) && got == out.size() ? WholeFrame::Decoded : WholeFrame::Damaged;
}

namespace {

// A predicting script: every operation first, then chunks of differences
// and literal bytes.
bool run_predicting(FrameReader& reader, const CompactHeader& header, bool carries, OldCursor& old,
                    NewImage& image) {
  uint64_t ops_length;
  if (!reader.varint(ops_length) || ops_length > kMaxOperations) return false;
  const uint8_t* op_bytes = reader.take(static_cast<size_t>(ops_length));
  if (!op_bytes) return false;
  const std::span<const uint8_t> ops(op_bytes, static_cast<size_t>(ops_length));
  std::vector<MovedPiece> pieces;
  if (!moved_pieces(ops, old.old_length, image.new_length, pieces)) return false;
  const Prediction predict{AddressMap(std::move(pieces)),
                           {header.prediction, Layout(header.old_layout), Layout(header.new_layout)}};
  Parts parts;
  return run_ops(ops, parts, &reader, carries, &predict, old, image) &&
         image.written == image.new_length;
}

}  // namespace

RebuildStatus rebuild_compact_entry(Stream& patch, Stream& old_image, Stream& work,
                                    const PatchEntry& entry, RebuildOutput& out, Stream* base,
                                    uint32_t base_length) {
  set_buffer(work, kFileBuffer);
  if (!entry_has_new_crc(entry) || entry.section_size < kEntrySize) return RebuildStatus::Damaged;
  const uint64_t section_pos = tell_stream(patch);
  const uint64_t body_size = entry.section_size - kEntrySize;
  size_t header_size = 0;
  const std::optional<CompactHeader> header = read_header_at(patch, section_pos, entry, &header_size);
  // A new file is built from nothing; a removal has nothing to build.
  const bool buildable = header && (header->operation == kCompactPatch ||
                                    (header->operation == kCompactCreate && entry.old_length == 0));
  if (!buildable || ((header->flags & kHasBase) != 0) != (base != nullptr))
    return RebuildStatus::Damaged;
  if (!base) base_length = 0;
  // The frame follows the header.
  seek_stream(patch, section_pos + kEntrySize + header_size);

  // The old image: the old file, and behind it the base's new release. Each
  // alone is read where it is mapped; both together are copied into one
  // buffer, which the script and the frame's prefix see as one image.
  MappedImage mapped;
  MappedImage base_mapped;
  if (!map_image(old_image, entry.old_length, mapped)) return RebuildStatus::OldUnreadable;
  std::span<const uint8_t> old_bytes = mapped.bytes;
  std::vector<uint8_t> joined;
  if (base) {
    if (!map_image(*base, base_length, base_mapped)) return RebuildStatus::OldUnreadable;
    if (base_mapped.bytes.size() != base_length || old_bytes.size() != entry.old_length)
      return RebuildStatus::Damaged;
    if (entry.old_length == 0) {
      old_bytes = base_mapped.bytes;
    } else if (base_length != 0) {
      joined.reserve(old_bytes.size() + base_length);
      joined.assign(old_bytes.begin(), old_bytes.end());
      joined.insert(joined.end(), base_mapped.bytes.begin(), base_mapped.bytes.end());
      old_bytes = joined;
    }
  }
  // A renamed entry's script and prefix read the renamed old image, which
  // takes the mapping's place; the checks before were on the old file.
  PatchEntry reach = entry;
  std::unique_ptr<uint8_t[]> renamed;
  uint64_t table_frame = 0;
  if (header->flags & kRenamed) {
    table_frame = header->table_frame_size;
    if (header->operation != kCompactPatch || table_frame > body_size - header_size ||
        header->renamed_length > most_renamed_length(entry.old_length) ||
        header->renamed_length > SIZE_MAX || old_bytes.size() != entry.old_length)
      return RebuildStatus::Damaged;
    const RebuildStatus status = rename_old_image(patch, *header, old_bytes, renamed);
    if (status != RebuildStatus::Done) return status;
    old_bytes = {renamed.get(), static_cast<size_t>(header->renamed_length)};
    reach.old_length = static_cast<uint32_t>(header->renamed_length);
  }

  // A well-formed script is shorter than twice the new image and a chunk;
  // the content is held whole, so a header that promises more is damaged
  // before anything is allocated.
  if (header->content_size > content_reach(reach, base_length) || header->content_size > SIZE_MAX)
    return RebuildStatus::Damaged;
  const size_t content_size = static_cast<size_t>(header->content_size);
  ScratchBuffer content;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!make_scratch_buffer(content_size, content) || !dctx) return RebuildStatus::NoMemory;
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax,
                         static_cast<int>(compact_window_log(reach, base_length)));
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
  if (header->flags & kMagicless)
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_format, ZSTD_f_zstd1_magicless);
  const std::span<const uint8_t> prefix =
      (header->flags & kFrameUsesOld) ? old_bytes : std::span<const uint8_t>{};
  if (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size())))
    return RebuildStatus::NoMemory;

  auto reader = std::make_unique<FrameReader>(dctx.get(), patch, body_size - header_size - table_frame,
                                              content.data, content_size, prefix,
                                              (header->flags & kFramesInParts) != 0);
  OldCursor old{old_bytes, uint64_t{reach.old_length} + base_length};
  NewImage image{work, entry.new_length, start_new_release_crc(entry)};
  const bool carries = (header->flags & kAddCarries) != 0;
  if ((header->flags & kPredicts) && !run_predicting(*reader, *header, carries, old, image))
    return RebuildStatus::Damaged;
  while (image.written < entry.new_length) {
    uint64_t sizes[3];
    for (uint64_t& size : sizes)
      if (!reader->varint(size)) return RebuildStatus::Damaged;
    if (sizes[0] > kMaxChunk || sizes[1] > kMaxChunk - sizes[0] ||
        sizes[2] > kMaxChunk - sizes[0] - sizes[1])
      return RebuildStatus::Damaged;
    const size_t c = static_cast<size_t>(sizes[0]);
    const size_t d = static_cast<size_t>(sizes[1]);
    const size_t l = static_cast<size_t>(sizes[2]);
    const uint8_t* chunk = reader->take(c + d + l);
    if (!chunk) return RebuildStatus::Damaged;
    Parts parts{{chunk + c, d}, {chunk + c + d, l}};
    if (!run_ops({chunk, c}, parts, nullptr, carries, nullptr, old, image))
      return RebuildStatus::Damaged;
  }
  if (!reader->at_end()) return RebuildStatus::Damaged;
  out.crc = finish_new_release_crc(image.crc);
  write_err_text("100% done\r\n");
  return RebuildStatus::Done;
}

}  // namespace brindlex
