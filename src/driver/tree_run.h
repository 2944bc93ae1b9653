// The run of a tree patch: one that carries stored paths, new files or
// removed files. Unlike a classic patch, which is applied entry by entry, a
// tree patch is applied all or nothing: every entry is checked and every new
// release built beside its target before any file changes; then all of
// them are swapped in, and if any step fails every file is put back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apply/rebuild.h"
#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

enum class TreeOp {
  Patch,   // the file exists at the old release and is rebuilt
  Create,  // the file does not exist yet; the new release is built from nothing
  Remove,  // the file is deleted when it is the old release
  MakeDir,    // the directory is made where it is missing (an empty one of the new tree)
  RemoveDir,  // the directory is removed at the end, when the run has left it empty
};

struct TreeEntry {
  TreeOp op = TreeOp::Patch;
  std::string path;    // stored path (relative, '/'-separated), or the record's name
  unsigned mode = 0;   // permission bits stored for the new file; 0: none stored
  PatchEntry record;   // a removal's check tag holds the CRC of the old release
  uint64_t section_pos = 0;
  // A compact entry may be built on the new release of an earlier entry
  // (its base, counted from 0): the old image is then the old file followed
  // by base_length bytes of the base's new release.
  bool has_base = false;
  uint64_t base = 0;
  uint32_t base_length = 0;
  // The base is the old release of the file that the later entry base
  // removes (base_length its old_length), not a new release.
  bool base_is_removed = false;
  // A member of packed entries: the index of its pack (the caller's), and
  // section_pos counts from the first byte of the pack's content.
  std::optional<size_t> pack;
};

// Rebuilds the entry's new release from the old image (positioned at 0)
// into the empty work file, as rebuild_entry does; base is the base entry's
// new release (at 0) for an entry that has one, else null.
using TreeRebuild = std::function<RebuildStatus(const TreeEntry&, Stream& old_image, Stream* base,
                                                Stream& work, RebuildOutput&)>;

struct TreeRunSettings {
  bool ignore_time = false;      // option i
  bool ignore_checksum = false;  // options i and s
  bool check_only = false;       // --check
  std::span<const std::string> file_args;
  TreeRebuild rebuild;
};

// Checks that every stored path obeys the rules, that no path appears
// twice and that every base is an earlier entry that builds a new release
// for an entry that builds one too; on the first that does not, writes why
// and returns false. Nothing is touched.
bool check_tree_paths(std::span<const TreeEntry> entries);

// The whole run of a tree patch; returns the exit status.
int run_tree(std::span<const TreeEntry> entries, const TreeRunSettings& settings);

}  // namespace brindlex
