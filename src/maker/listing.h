// What a patch file or a self-contained patch program holds, as a listing
// for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/compact.h"
#include "container/entry_table.h"
#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// The kind of program a self-contained patch carries, by its first bytes.
enum class ProgramKind { Unknown, Linux, Windows };

struct PatchListing {
  bool program = false;        // the patch is a block appended to a program
  ProgramKind kind = ProgramKind::Unknown;  // of that program
  uint64_t patch_offset = 0;   // where the first section begins
  uint64_t file_length = 0;
  TableStatus table = TableStatus::Ok;
  std::vector<PatchEntry> entries;
  // For each compact entry, its header as read (none when it cannot be read);
  // none for classic entries.
  std::vector<std::optional<CompactHeader>> headers;
  std::vector<size_t> header_sizes;
  std::vector<uint64_t> rename_pairs;  // an entry's rename table's pairs; 0: none, or unreadable
  // Where each entry's section begins: in the file, or for a packed entry
  // in its pack's content; and the pack that holds it.
  std::vector<uint64_t> offsets;
  std::vector<std::optional<size_t>> packed_in;
  struct Pack {
    uint64_t offset = 0;       // of its section in the file
    uint32_t section_size = 0;
    uint64_t content_size = 0;
    size_t entries = 0;        // its members; 0 when it cannot be read
  };
  std::vector<Pack> packs;
};

// Reads the entry records of the file: of its last block when it has one,
// else of the whole file as a patch file.
PatchListing read_patch_listing(Stream& file);

// "1995-08-29 11:39:24" from DOS packed values; "(none)" for zeros.
std::string format_dos_time(uint16_t date, uint16_t time);

// The listing text, lines ending in "\n". A file without entries (an empty
// one too) is "not a patch".
std::string format_listing(const PatchListing& listing, std::string_view file_name);

}  // namespace brindlex
