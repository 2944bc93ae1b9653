// The files an entry works with: the four paths (target, source, work and
// backup), the work file in which the new release is built, and the swap
// that puts the new release in place under the target's name.
//
// Nothing here prints. Failures come back as values, with the system's
// error number where the caller reports it; the driver writes the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "container/records.h"
#include "platform/platform.h"

namespace brindlex {

struct EntryPaths {
  std::string target;  // where the new release goes
  std::string source;  // the file holding the old release
  std::string work;    // the work file, a name free in the work directory
  std::string backup;  // a free name beside the target for setting the old file aside
  // The file the swap replaces when it is not the target itself: for a file
  // patched in place through a symbolic link, the file the link leads to
  // (the link stays). Empty: the target.
  std::string replaced;
};

inline const std::string& replaced_file(const EntryPaths& paths) {
  return paths.replaced.empty() ? paths.target : paths.replaced;
}

// The source and target count as one file when their paths are the same
// text (exact comparison).
inline bool same_file(const EntryPaths& paths) { return paths.source == paths.target; }

enum class PathsStatus {
  Ok,
  NoFileArgument,  // the entry needs a file argument for its name and none was given
  NoBackupName,    // the 1000 backup names .000 to .999 all exist
  NoWorkName,      // make_unique_name found no free name
};

// Forms the four paths of an entry. selected indexes file_arguments (none:
// the entry has no selected argument); work_option is the text of option w
// when it was given. A name stored in the patch never brings a directory
// along: only its last component is used. A target patched in place that is
// a symbolic link is replaced where the link leads: the backup (and without
// a work directory the work file) go in that file's directory.
PathsStatus make_entry_paths(const PatchEntry& entry, std::optional<size_t> selected,
                             std::span<const std::string> file_arguments,
                             std::optional<std::string_view> work_option, EntryPaths& paths);

// Creates a file that no one else has: path, or when another program took
// that name meanwhile, the next name make_unique_name gives in path's
// directory (path then holds it). Read and write; none on failure (errno set).
// A name the run did not create is never written to.
StreamPtr create_new_file(std::string& path);

// Creates the work file empty for reading and writing, as create_new_file
// does (work_path may change); none on failure (errno set).
StreamPtr create_work_file(std::string& work_path);

// Closes the work file (when open) and deletes it (a scratch file, whose
// path is empty, vanishes when closed).
void discard_work_file(StreamPtr& work, std::string_view work_path);

// Brings the rebuilt work file to its final state: the stamp block (empty
// when none was read) written at the complement of new_stamp_offset, the
// carried tail copied from the old image behind the new release, the size
// cut to new_length plus the tail, and the whole written out to the disk.
// False on a write error (errno set); the work file is then still open.
bool complete_work_file(Stream& work, Stream& old_image, const PatchEntry& entry,
                        uint32_t carried_tail, std::span<const uint8_t> stamp, uint8_t* buffer,
                        size_t buffer_size);

enum class ReplaceStatus {
  Renamed,         // the work file took the target's name (the "created" line follows)
  Copied,          // with a work directory: the work file's copy took the target's name
  SetAsideFailed,  // the old file could not be renamed to the backup path
  RenameFailed,    // the work file could not take the target's name
  Failed,          // an open, a close or a permission change failed (report_error
                   // with error_path); no file changed
  CopyFailed,      // where the file system cannot exchange names the target is overwritten
                   // in place; reading or writing failed meanwhile (report_error with
                   // error_path): the target is incomplete and the new release is kept
                   // in the work file
};

struct ReplaceResult {
  ReplaceStatus status = ReplaceStatus::Renamed;
  int error = 0;           // errno of the failing operation, for report_error
  std::string error_path;  // the path report_error names
  bool old_file_back = true;  // RenameFailed: false when the old file could not be put
                              // back and is still under the backup path
  std::string backup;         // the backup path the swap used or tried last (paths.backup,
                              // or a later number when another program took that one)
  // Files that should be gone once the new release is in place (the set-aside
  // old release, the work file) but could not be deleted, with their errno:
  // the driver names them.
  std::vector<std::pair<std::string, int>> not_removed;
};

// Deletes path; when that fails while the file is still there, notes it in r.
void remove_or_note(std::string_view path, ReplaceResult& r);

inline bool replaced(const ReplaceResult& r) {
  return r.status == ReplaceStatus::Renamed || r.status == ReplaceStatus::Copied;
}

// The swap without a work directory, no date set: the work file (written out
// to the disk) takes the permission bits of the file it replaces, the old
// file (when it is the target) is set aside under the backup path, the work
// file takes the target's name, the directory is synced and the old file is
// deleted. On failure the work file is deleted and the old file put back.
// Also used for a file whose embedded block was rewritten.
// When another program took the backup name meanwhile, the next free one is
// used (ReplaceResult::backup).
ReplaceResult rename_into_place(const EntryPaths& paths);

// Puts the new release in place and gives it the entry's new date and time.
// Without a work directory: the old file (when it is the target) is set
// aside under the backup path, the work file is renamed to the target and
// the old file deleted; on failure the old file is put back under its name.
// With a work directory the work file is copied onto the target through the
// buffer. The work file is closed, and deleted unless the result is CopyFailed.
ReplaceResult replace_target(StreamPtr& work, const EntryPaths& paths, const PatchEntry& entry,
                             bool work_directory, uint8_t* buffer, size_t buffer_size);

}  // namespace brindlex
