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
//   count old names, each a length byte (1 to 255) and the name's bytes,
//     in strictly ascending byte order,
//   count new names in the same way, the i-th replacing the i-th old name
//     (in any order; two old names may get the same new name),
// and nothing after them. Every name is a word.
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

inline bool is_word_byte(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '$';
}
inline bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// Whether bytes are one word: 1 to 255 word bytes, the first no digit.
bool is_word(std::span<const uint8_t> bytes);

struct RenameTable {
  std::vector<std::span<const uint8_t>> old_names;  // ascending; views into the table's bytes
  std::vector<std::span<const uint8_t>> new_names;
};

// The table in bytes; none when they break any rule above.
std::optional<RenameTable> read_rename_table(std::span<const uint8_t> bytes);

// The old image with every word that is an old name of the table replaced
// by its new name, written to out when out is not null; returns its length
// either way. out must hold that many bytes.
uint64_t rename_image(std::span<const uint8_t> old_image, const RenameTable& table, uint8_t* out);

// The bytes of a table of pairs (old name, new name); the pairs are sorted
// here. Empty when a pair breaks a rule (a name that is no word, an old name
// twice) or there are none or too many.
std::vector<uint8_t> write_rename_table(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace brindlex
