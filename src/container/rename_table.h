// The rename table of a compact entry whose old image is renamed: pairs of
// an old name and the name that replaces it wherever it stands as a word in
// the old image. The script then reads the renamed image.
//
// A word is a maximal run of the bytes A-Z, a-z, 0-9, '_' and '$' whose
// first byte is not a digit; a run that begins with a digit (a number, or
// the tail of one such as 0x1f) holds no word at all.
//
// The table's bytes (what its zstd frame decodes to):
//   varint count (1 to kMaxRenamePairs),
//   count length bytes (1 to 255) of the old names, then count of the new
//     names,
//   the old names' bytes by columns: the first byte of every old name, in
//     order, then the second byte of every old name that has one, and so
//     on; then the new names' bytes in the same way,
// and nothing after them. The old names are in strictly ascending byte
// order; the i-th new name replaces the i-th old name (two old names may
// get the same new name). Every name is a word. (By columns, the runs of
// equal first bytes that the sorted old names have, and the few letters
// and digits of every column, code in about half the bytes that the names
// one after the other do.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brindlex {

constexpr uint64_t kMaxRenamePairs = 65536;
constexpr size_t kMaxRenameTable = 4 << 20;                  // the table's decoded bytes, at most
constexpr size_t kMaxRenameFrame = kMaxRenameTable + 65536;  // its coded bytes, at most
constexpr uint64_t kMaxRenamedImage = 0xFFFFFFFF;

// A renamed old image is at most a quarter and 64 KiB longer than the old
// file (minifiers' names keep their lengths, give or take a byte), so that a
// table of long new names cannot blow the applier's memory up.
inline uint64_t most_renamed_length(uint64_t old_length) { return old_length + old_length / 4 + 65536; }

// Each byte's class: 0 no word byte, 1 a word byte, 2 a digit (a word byte
// that begins no word).
struct WordBytes {
  uint8_t kind[256] = {};
  constexpr WordBytes() {
    for (int b = 0; b < 256; ++b)
      kind[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == '$' ? 1
                : b >= '0' && b <= '9'                                                ? 2
                                                                                      : 0;
  }
};
inline constexpr WordBytes kWordBytes;

inline bool is_word_byte(uint8_t b) { return kWordBytes.kind[b] != 0; }
inline bool is_digit(uint8_t b) { return kWordBytes.kind[b] == 2; }

// Whether bytes are one word: 1 to 255 word bytes, the first no digit.
bool is_word(std::span<const uint8_t> bytes);

struct RenameTable {
  RenameTable() = default;
  RenameTable(RenameTable&&) = default;
  RenameTable& operator=(RenameTable&&) = default;
  RenameTable(const RenameTable&) = delete;  // the names are views into names_bytes

  std::vector<uint8_t> names_bytes;                 // every name, one after the other
  std::vector<std::span<const uint8_t>> old_names;  // ascending
  std::vector<std::span<const uint8_t>> new_names;
};

// The table in bytes; none when they break any rule above.
std::optional<RenameTable> read_rename_table(std::span<const uint8_t> bytes);

// The old image with every word that is an old name of the table replaced
// by its new name, written to out when out is not null; returns its length
// either way. Of the renamed image, out receives the first room bytes at
// most, so that one pass both fills a buffer of the length a patch promises
// and tells whether the image has that length.
uint64_t rename_image(std::span<const uint8_t> old_image, const RenameTable& table, uint8_t* out,
                      uint64_t room = UINT64_MAX);

// The bytes of a table of pairs (old name, new name); the pairs are sorted
// here. Empty when a pair breaks a rule (a name that is no word, an old name
// twice) or there are none or too many.
std::vector<uint8_t> write_rename_table(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace brindlex
