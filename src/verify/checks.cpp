#include "verify/checks.h"

#include "container/chain.h"
#include "verify/checksum.h"
#include "verify/crc32.h"

namespace brindlex {

TimeVerdict compare_time(const PatchEntry& entry, std::optional<FileDateTime> file_time,
                         bool ignore_time) {
  if (ignore_time || (entry.old_time == 0 && entry.old_date == 0)) return TimeVerdict::NotMade;
  // A file whose date cannot be read (or that DOS could not date) cannot
  // carry the date the entry recorded.
  if (!file_time) return TimeVerdict::Differs;
  return *file_time == make_file_date_time(entry.old_date, entry.old_time) ? TimeVerdict::Equal
                                                                           : TimeVerdict::Differs;
}

LengthVerdict check_length(Stream& old_image, uint32_t old_length) {
  std::optional<uint64_t> length = file_length(old_image);
  if (!length || *length < old_length || !fits_format(*length)) return {};
  if (*length == old_length) return {true, 0};
  // Extra bytes are accepted only as whole appended blocks, found by
  // walking the chain back from the end onto old_length exactly.
  if (!is_block_start(old_image, old_length)) return {};
  return {true, static_cast<uint32_t>(*length - old_length)};
}

ChecksumVerdict compare_checksum(Stream& old_image, const PatchEntry& entry, uint8_t* buffer,
                                 size_t buffer_size) {
  rewind_stream(old_image);
  // A compact rebuild maps the old image anyway: summed where it is mapped,
  // the bytes are not copied through the buffer first.
  MappedImage mapped;
  const ChecksumResult result =
      is_compact(entry) && map_image(old_image, entry.old_length, mapped)
          ? source_checksum(mapped.bytes, buffer_size, entry.old_length)
          : source_checksum(buffer, buffer_size, entry.old_length, old_image);
  rewind_stream(old_image);
  return {result.sum == entry.old_checksum, result.stamp_offset};
}

bool is_new_release(Stream& file, const PatchEntry& entry, uint8_t* buffer, size_t buffer_size) {
  const bool right_length = entry_has_new_crc(entry) && check_length(file, entry.new_length).passed;
  rewind_stream(file);
  if (!right_length) return false;
  // The installation's own stamp bytes are left out, as on the maker's side.
  NewReleaseCrc crc = start_new_release_crc(entry);
  uint32_t left = entry.new_length;
  while (left > 0) {
    const size_t want = left < buffer_size ? left : buffer_size;
    const size_t got = read_block(file, buffer, want);
    if (got == 0) break;
    feed_new_release_crc(crc, buffer, got);
    left -= static_cast<uint32_t>(got);
  }
  const bool read_all = left == 0 && !stream_error(file);
  rewind_stream(file);
  return read_all && finish_new_release_crc(crc) == entry_new_crc(entry);
}

bool has_crc(Stream& file, uint32_t length, uint32_t crc, uint8_t* buffer, size_t buffer_size) {
  const std::optional<uint64_t> size = file_length(file);
  if (!size || *size != length) return false;
  rewind_stream(file);
  uint32_t sum = 0;
  uint32_t left = length;
  while (left > 0) {
    const size_t got = read_block(file, buffer, left < buffer_size ? left : buffer_size);
    if (got == 0) break;
    sum = crc32_update(sum, buffer, got);
    left -= static_cast<uint32_t>(got);
  }
  const bool read_all = left == 0 && !stream_error(file);
  rewind_stream(file);
  return read_all && sum == crc;
}

}  // namespace brindlex
