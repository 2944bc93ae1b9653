// Embedded-block entries: an entry whose block_id is not 0 patches one block
// of a file's block chain in place. The driver finds the block (a missing
// block is reported there); this module takes its body out as the old
// image, writes the new body back with the blocks behind it moved to follow
// it, and dates the file again at the end of the run.
//
// NOT YET SUPPORTED: the functions below are placeholders that refuse every
// embedded-block entry before anything is written. The write-back arrives
// with its own work, which replaces these inline stubs by a source file of
// brindlex_apply and keeps the declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

// The block an embedded-block entry patches, as the driver found it.
struct EmbeddedBlock {
  uint32_t offset = 0;                     // first byte (the block id) in the target file
  BlockTrailer trailer;                    // as read; written back with the new length
  std::optional<FileDateTime> date_time;   // the target's, read before anything changed
};

// The last file whose block was rewritten, dated once more at the end of the
// run, after every other file is closed.
struct RestampRecord {
  bool set = false;
  std::string path;
  FileDateTime date_time = 0;
};

enum class EmbeddedStatus {
  Done,
  NoScratch,     // a scratch file could not be made ("can't create work file name")
  NotSupported,  // placeholder: embedded-block entries are not handled yet
};

// Copies the block's body into a new scratch file (body, rewound), which
// becomes the entry's old image.
inline EmbeddedStatus extract_block(Stream& /*target*/, const EmbeddedBlock& /*block*/,
                                    uint8_t* /*buffer*/, size_t /*buffer_size*/,
                                    StreamPtr& /*body*/) {
  return EmbeddedStatus::NotSupported;  // STUB
}

// Writes the new body from the completed work file back into the target in
// the block's place, moves the blocks behind it, rewrites the trailer,
// restores the target's date and time, deletes the work file and sets the
// restamp record.
inline EmbeddedStatus write_back_block(Stream& /*target*/, const EmbeddedBlock& /*block*/,
                                       StreamPtr& /*work*/, const PatchEntry& /*entry*/,
                                       std::string_view /*work_path*/,
                                       std::string_view /*source_path*/, uint8_t* /*buffer*/,
                                       size_t /*buffer_size*/, RestampRecord& /*restamp*/) {
  return EmbeddedStatus::NotSupported;  // STUB
}

// Dates the recorded file again; nothing happens when it cannot be opened.
inline void restamp_at_end(const RestampRecord& /*record*/) {}  // STUB: nothing is ever recorded

}  // namespace brindlex
