// The pre-patch checks: proof that the file on disk is the old release an
// entry was made from. Each check returns its verdict; the driver chooses
// the message and the outcome (the namesake rule lives there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// The format's lengths and offsets are 32-bit: a file of 4 GiB or more
// cannot be an old image or a target, and is refused before anything is
// touched rather than read with wrapped lengths.
constexpr uint64_t kFormatLimit = uint64_t{1} << 32;
inline bool fits_format(uint64_t length) { return length < kFormatLimit; }

enum class TimeVerdict {
  Equal,    // date and time are those the entry records
  NotMade,  // option i, or an entry without a recorded date and time
  Differs,  // a different date or time, or one that cannot be read
};

// Compares the source file's date and time (none when it could not be read)
// with the entry's old_date and old_time, with no tolerance.
TimeVerdict compare_time(const PatchEntry& entry, std::optional<FileDateTime> file_time,
                         bool ignore_time);

struct LengthVerdict {
  bool passed = false;
  uint32_t carried_tail = 0;  // bytes of whole appended blocks behind the old release
};

// The old image must be old_length bytes long, or old_length bytes followed
// by whole appended blocks, which are then carried behind the new release.
// Leaves the old image at an unspecified position.
LengthVerdict check_length(Stream& old_image, uint32_t old_length);

// The checksum comparison is made unless options i and s were given together.
inline bool checksum_wanted(bool option_i, bool option_s) { return !(option_i && option_s); }

struct ChecksumVerdict {
  bool matches = false;
  uint32_t stamp_offset = 0;  // where this pass found the stamp block; 0 for none
};

// Sums the first old_length bytes of the old image (positioned at 0) with
// its progress lines and compares the sum with old_checksum. The old image
// is left rewound.
ChecksumVerdict compare_checksum(Stream& old_image, const PatchEntry& entry, uint8_t* buffer,
                                 size_t buffer_size);

// Whether the file is already the entry's new release: new_length bytes (or
// new_length followed by whole appended blocks, as a rebuild carries them)
// whose CRC-32 is the one the entry stores. Only an entry that carries the
// check can tell; for one without it the answer is false. A carried stamp
// block is left out of the CRC, as the maker leaves it out. Reads through the
// buffer without progress lines and leaves the file rewound.
bool is_new_release(Stream& file, const PatchEntry& entry, uint8_t* buffer, size_t buffer_size);

// Whether the file is exactly length bytes long and their CRC-32 is crc.
// Leaves the file rewound.
bool has_crc(Stream& file, uint32_t length, uint32_t crc, uint8_t* buffer, size_t buffer_size);

}  // namespace brindlex
