// The patch as it goes to disk: a ".bdf" patch file holds the entry sections
// back to back; a self-contained patch program is the applier's executable
// with the sections appended as one block, closed by its trailer. Either is
// written under a temporary name in the target's directory and renamed into
// place only when complete, so that no failure leaves a partial file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "container/records.h"

namespace brindlex {

// The trailer that closes a patch block of sections_size bytes of sections.
BlockTrailer patch_block_trailer(uint64_t sections_size);

enum class OutputStatus {
  Written,
  TooLarge,     // the block would not fit the trailer's 32-bit length
  NoTempName,   // no free temporary name in the target's directory
  CreateFailed,
  WriteFailed,  // writing, syncing or closing the temporary file
  ModeFailed,
  RenameFailed,
};

// Writes stub (empty for a patch file) followed by the sections, and for a
// program the trailer, then gives it mode 0755. errno tells why a failure
// happened; nothing is left behind then.
OutputStatus write_patch_output(const std::string& path, std::span<const uint8_t> stub,
                                const std::vector<std::vector<uint8_t>>& sections, bool program);

}  // namespace brindlex
