/*
 * Builds patch bytes from entry specs and converts file times for the tests' checks. For each spec
 * a common record is filled in first, then the compact flag and the operation pick the writer that
 * turns it into a section. Sections are joined in the caller's order, and a block can be appended
 * behind them. The file helpers throw when a system call fails, so a test never compares against a
 * made-up value.
 */
#include "patch_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "container/records.h"
#include "verify/crc32.h"

namespace brindlex::testing {

uint16_t checksum_of(const Bytes& data) {
  static const uint8_t marker[5] = {0x2D, 0x63, 0x25, 0x37, 0x40};
  uint32_t sum = 0;
  for (uint8_t b : data) sum += b;
  size_t m = 0;
  for (size_t j = 0; j < data.size(); ++j) {
    const uint8_t b = data[j];
    if (b == marker[m] || (m == 4 && b == 0x23)) {
      if (++m == 5) {
        const size_t s = j - 4;
        // Makes a marker ending in 0x23 count like one ending in 0x40: 35 + 29 = 64.
        if (b == 0x23) sum += 29;
        // Takes back the 36 bytes from s + 6 to s + 41, or fewer if the data ends sooner; the
        // marker and the byte behind it stay counted.
        for (size_t k = s + 6; k < s + 42 && k < data.size(); ++k) sum -= data[k];
        break;
      }
    } else {
      m = 0;
    }
  }
  return static_cast<uint16_t>(sum);
}

Bytes make_section(const EntrySpec& spec) {
  PatchEntry fields;
  fields.block_id = spec.block_id;
  std::memcpy(fields.name.data(), spec.name.data(), std::min(spec.name.size(), kNameSize));
  // Leaves the appended base out of the checksum: 901 joined bytes with a 601-byte base give 300.
  // The length test keeps the unsigned subtraction from wrapping.
  const size_t own = spec.target.has_base && spec.target.base_length <= spec.old_image.size()
                        ? spec.old_image.size() - spec.target.base_length
                        : spec.old_image.size();
  fields.old_checksum = checksum_of(Bytes(spec.old_image.begin(), spec.old_image.begin() + static_cast<std::ptrdiff_t>(own)));
  fields.old_date = spec.old_date;
  fields.old_time = spec.old_time;
  fields.new_date = spec.new_date;
  fields.new_time = spec.new_time;
  fields.flags = spec.flags;
  // The offset is stored complemented, so 0 becomes 0xFFFFFFFF.
  if (spec.stamp_in_new) fields.new_stamp_offset = ~*spec.stamp_in_new;
  if (spec.new_crc || spec.compact)
    set_entry_new_crc(fields, crc32_update(0, spec.new_image.data(), spec.new_image.size()));
  if (spec.compact && spec.target.operation == kCompactRemove)
    return write_remove_section(spec.old_image, fields, spec.target.path);
  if (spec.compact && (spec.target.operation == kCompactMakeDir ||
                       spec.target.operation == kCompactRemoveDir))
    return write_directory_section(fields, spec.target.path, spec.target.operation,
                                   spec.target.mode);
  if (spec.compact) {
    std::vector<CompactMove> moves = spec.moves;
    // The default move starts at 0 in both images and takes its length from the new one.
    if (moves.empty()) moves.push_back({0, 0, static_cast<uint32_t>(spec.new_image.size())});
    CompactCoding coding;
    coding.level = 3;
    return write_compact_section(spec.old_image, spec.new_image, moves, coding, fields, nullptr,
                                 spec.target);
  }
  EditScript script = spec.script;
  if (script.empty())
    script.push_back({EditKind::Align, static_cast<uint32_t>(spec.new_image.size())});
  return write_entry_section(spec.old_image, spec.new_image, script, spec.escape_threshold, fields);
}

Bytes make_patch(const std::vector<EntrySpec>& specs) {
  Bytes patch;
  // Order matters, because target.base_entry refers to other specs by their index here.
  for (const EntrySpec& s : specs) {
    const Bytes section = make_section(s);
    patch.insert(patch.end(), section.begin(), section.end());
  }
  return patch;
}

Bytes with_block(Bytes data, const Bytes& body, uint8_t kind) {
  data.insert(data.end(), body.begin(), body.end());
  BlockTrailer t;
  t.kind = kind;
  t.length = static_cast<uint32_t>(body.size() + kTrailerSize);
  uint8_t raw[kTrailerSize];
  write_trailer(t, raw);
  data.insert(data.end(), raw, raw + kTrailerSize);
  return data;
}

std::pair<uint16_t, uint16_t> dos_date_time_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  struct tm t;
  gmtime_r(&st.st_mtime, &t);
  // tm_year counts from 1900 and DOS years from 1980, so 2025 gives 125 - 80 = 45. Halving drops
  // odd seconds: 11 reads back as 10.
  const auto date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  const auto time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  return {date, time};
}

void set_dos_date_time(const std::string& path, uint16_t date, uint16_t time) {
  struct tm t {};
  t.tm_year = (date >> 9) + 80;
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  struct timespec times[2];
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = timegm(&t);
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot date " + path);
}

uint32_t mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_mode & 07777;
}

}  // namespace brindlex::testing
