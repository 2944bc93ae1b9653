// All or nothing for a tree of files: every new release is built beside its
// target first (a staged file); then all of them are swapped in, and if any
// step of that fails, every file already swapped is put back, so that the
// tree is either wholly old or wholly new. Each swap is one rename or one
// exchange, so a kill at any moment leaves every single file old or new.
//
// Nothing here prints; the driver reports.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace brindlex {

enum class StagedKind {
  Replace,  // the work file holds the new release of an existing file
  Create,   // the work file holds a file that does not exist yet
  Remove,   // the file goes; there is no work file
};

struct StagedFile {
  StagedKind kind = StagedKind::Replace;
  std::string path;           // the stored path, for messages
  Directory* dir = nullptr;   // the directory that holds the file (owned by the caller)
  std::string name;           // the file's name in dir
  std::string work;           // Replace, Create: the work file in dir, complete and synced
  // Filled in by swap_tree: after a Replace the work name holds the old
  // release; a removed file waits under this name until the commit.
  std::string aside;
  bool swapped = false;
};

struct TreeSwapResult {
  bool done = false;         // every file swapped and the swaps on the disk
  size_t failed = 0;         // !done: the index of the file whose step failed
  int error = 0;             // its errno
  // !done: the files that could not be put back (their new release or their
  // absence stays), and the work or set-aside files that could not be
  // deleted, with their errno. Both empty after a clean rollback.
  std::vector<std::string> not_restored;
  std::vector<std::pair<std::string, int>> not_removed;
};

// Swaps every staged file in, in order, and writes each directory out to
// the disk. On failure every swapped file is put back in reverse order and
// every work file deleted (the caller removes the directories it made).
TreeSwapResult swap_tree(std::vector<StagedFile>& files);

// After a successful swap: deletes the old releases (left under the work
// names) and the removed files. Returns what could not be deleted.
std::vector<std::pair<std::string, int>> commit_tree(std::vector<StagedFile>& files);

// Deletes the work files of staged files that were never swapped (a run
// that failed before the swap). Returns what could not be deleted.
std::vector<std::pair<std::string, int>> discard_staged(std::vector<StagedFile>& files);

}  // namespace brindlex
