// A plain model of the compact rebuild, written for clarity rather than
// speed: what the script in a frame's content makes of an old image, or
// that it is damaged. The tests and the fuzz target hold the real rebuild
// against it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "container/compact.h"

namespace brindlex::testing {

struct CompactModelResult {
  bool damaged = false;
  std::vector<uint8_t> image;  // the new image when not damaged
};

// old is the old file as it lies on disk; the entry describes old_length
// bytes of it and a new image of new_length bytes. With base (the new
// release of the entry's base), the old image is the old file's old_length
// bytes and then base's bytes; an old file shorter than that is damage.
CompactModelResult compact_model(const std::vector<uint8_t>& old, uint32_t old_length,
                                 uint32_t new_length, bool carry,
                                 const std::vector<uint8_t>& content,
                                 const std::vector<uint8_t>* base = nullptr);

// The same for an entry whose header is header (its flags: kAddCarries,
// kPredicts with the prediction fields, kRenamed with renamed_length and
// table, the rename table's decoded bytes; content_size and the table's
// sizes are not looked at).
CompactModelResult compact_model(const std::vector<uint8_t>& old, uint32_t old_length,
                                 uint32_t new_length, const CompactHeader& header,
                                 const std::vector<uint8_t>& content,
                                 const std::vector<uint8_t>* base = nullptr,
                                 const std::vector<uint8_t>* table = nullptr);

// The old image renamed through a rename table's bytes, by the rules
// written out byte by byte; none when the table breaks one.
std::optional<std::vector<uint8_t>> renamed_model(const std::vector<uint8_t>& old,
                                                  const std::vector<uint8_t>& table);

// A compact section that holds content in its frame (compressed without
// the old image as prefix) and the CRC of crc_of as its check; with
// base_entry, the header names it as the base.
std::vector<uint8_t> section_of_content(const std::vector<uint8_t>& content, uint32_t old_length,
                                        uint32_t new_length, bool carry,
                                        const std::vector<uint8_t>& crc_of,
                                        std::optional<uint64_t> base_entry = std::nullopt);
// The same with the header given (its flags and fields; content_size is
// set here). With a table, its frame follows the header and the header gets
// kRenamed and the table's sizes (renamed_length as given).
std::vector<uint8_t> section_of_content(const std::vector<uint8_t>& content, uint32_t old_length,
                                        uint32_t new_length, CompactHeader header,
                                        const std::vector<uint8_t>& crc_of,
                                        const std::vector<uint8_t>* table = nullptr);

}  // namespace brindlex::testing
