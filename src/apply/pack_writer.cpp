/*
 * Joins the members end to end, compresses them into one zstd frame and puts an entry record and a
 * compact header in front. The CRC and new_length describe the joined bytes before compression,
 * while section_size describes what is stored. Content of a refused size and zstd errors both give
 * an empty vector.
 */
#include "apply/pack_writer.h"

#include <zstd.h>

#include <memory>

#include "apply/packed.h"
#include "container/compact.h"
#include "container/records.h"
#include "verify/crc32.h"

namespace brindlex {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

std::vector<uint8_t> write_pack_section(std::span<const std::vector<uint8_t>> members, int level) {
  std::vector<uint8_t> content;
  for (const std::vector<uint8_t>& m : members) content.insert(content.end(), m.begin(), m.end());
  if (content.size() < kEntrySize || content.size() > kMaxPackContent) return {};
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  ZSTD_CCtx* c = cctx.get();
  // The frame carries no checksum, content size or dictionary id of its own: the record and header
  // hold the length, and the record the CRC.
  if (!c || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0)))
    return {};
  std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
  const size_t n = ZSTD_compress2(c, frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(n)) return {};
  frame.resize(n);

  CompactHeader header;
  header.operation = kCompactPack;
  header.content_size = content.size();
  const std::vector<uint8_t> head = write_compact_header(header);
  PatchEntry record;
  record.id = kCompactEntryId;
  // Counts the record itself, so adding it to a section's start gives the section's end.
  record.section_size = static_cast<uint32_t>(kEntrySize + head.size() + frame.size());
  record.new_length = static_cast<uint32_t>(content.size());
  set_entry_new_crc(record, crc32_update(0, content.data(), content.size()));
  std::vector<uint8_t> section(kEntrySize);
  write_entry(record, section.data());
  section.insert(section.end(), head.begin(), head.end());
  section.insert(section.end(), frame.begin(), frame.end());
  return section;
}

}  // namespace brindlex
