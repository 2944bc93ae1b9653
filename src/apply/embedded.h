// Embedded-block entries: an entry whose block_id is not 0 patches one block
// of a file's block chain. The driver finds the block (a missing block is
// reported there); this module takes its body out as the old image, puts
// the new body in the block's place with the blocks behind it moved to
// follow it, and dates the file again at the end of the run.
//
// The file is never rewritten in place: the whole rewritten file (prefix,
// new body, trailer, tail) is built as a work file in the target's
// directory, written out to the disk, and swapped in by the same renames as
// a whole-file patch. Whatever fails on the way, the target keeps every byte
// it had and no work file is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "container/records.h"
#include "files/entry_files.h"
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
  NoScratch,     // the body's scratch file could not be made ("can't create work file name")
  ReadFailed,    // the block could not be read out of the target (report_error, target's path)
  NoWorkName,    // no free name for the rewritten file ("can't create work file name")
  TooLarge,      // the rewritten file would be 4 GiB or larger, past the format's lengths
  CreateFailed,  // the rewritten file could not be created (report_error, its path)
  WriteFailed,   // reading or writing failed while it was built ("error writing", its path)
  SwapFailed,    // the renames failed; swap tells how, as for a whole-file patch
};

struct WriteBackResult {
  EmbeddedStatus status = EmbeddedStatus::Done;
  int error = 0;               // errno of the failing operation, for report_error
  std::string rewritten_path;  // the work file in the target's directory, once named
  ReplaceResult swap;          // SwapFailed: the renames' result
};

// Copies the block's body into a new scratch file (body, rewound), which
// becomes the entry's old image. The target is only read.
EmbeddedStatus extract_block(Stream& target, const EmbeddedBlock& block, uint8_t* buffer,
                             size_t buffer_size, StreamPtr& body);

// Puts the new body, which the completed work file holds from offset 0
// (new_length bytes followed by the carried tail: the whole blocks that
// ended the old body), in the block's place. The trailer keeps every field
// but its length, which counts the new body, its carried tail and the
// trailer's own 14 bytes; the blocks that followed the old block follow the
// new one. The rewritten file takes the target's name by the renames of a
// whole-file patch (paths.backup sets the old file aside), keeps its
// permission bits and gets the date and time the target had; the restamp
// record then names it.
//
// The target stream is closed before the swap; the work file is closed and
// deleted whatever the result. On failure the target is as it was and the
// rewritten file is gone (SwapFailed as for replace_target: the old file is
// back under its name unless swap.old_file_back says otherwise).
WriteBackResult write_back_block(StreamPtr& target, const EmbeddedBlock& block, StreamPtr& work,
                                 const PatchEntry& entry, uint32_t carried_tail,
                                 const EntryPaths& paths, uint8_t* buffer, size_t buffer_size,
                                 RestampRecord& restamp);

// Dates the recorded file again; nothing happens when it cannot be opened.
void restamp_at_end(const RestampRecord& record);

}  // namespace brindlex
