// The entry table: every PatchEntry record of a patch source, read before
// any file is touched.
#pragma once

#include <string_view>
#include <vector>

#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

enum class TableStatus {
  Ok,
  InvalidId,       // a record whose id is no entry kind the reading accepts and that is
                   // not the block's trailer
  TooManyHeaders,  // a 100th record; with a compact record among them, a 65,536th
  CutShort,        // a record cut short by the end of the file
  ReadError,
};

// The message the driver writes for a bad table ("" for Ok).
std::string_view table_status_message(TableStatus status);

// Which entry kinds a reading accepts. An applier that knows only classic
// entries reads as ClassicOnly does, so a patch with any compact entry is
// refused as a whole before a file is touched.
enum class EntryKinds { ClassicOnly, All };

// Reads the records from the stream's current position (the first section):
// at most 99 entries, or 65,535 once a compact record is among them (which
// a classic-only reading refuses anyway). On return the stream is back at that position.
TableStatus read_entry_table(Stream& source, std::vector<PatchEntry>& table,
                             EntryKinds kinds = EntryKinds::All);

}  // namespace brindlex
