#include "driver/driver.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "apply/compact_rebuild.h"
#include "apply/embedded.h"
#include "apply/packed.h"
#include "apply/rebuild.h"
#include "container/chain.h"
#include "container/compact.h"
#include "container/entry_table.h"
#include "container/records.h"
#include "driver/applier_mark.h"
#include "driver/messages.h"
#include "driver/options.h"
#include "driver/tree_run.h"
#include "files/entry_files.h"
#include "files/paths.h"
#include "files/templates.h"
#include "platform/platform.h"
#include "verify/checks.h"
#include "verify/checksum.h"

namespace brindlex {
namespace {

constexpr std::string_view kBanner = "Brindlex V1.2\r\n\n";
constexpr std::string_view kBannerLine = kBanner.substr(0, kBanner.size() - 1);
constexpr std::string_view kUsage =
    "usage:  Brindlex [-i[s]][-wdir] patchfile [file[;source]]*\r\n";
constexpr std::string_view kNoPatchName = "Please specify patch file name as 1st argument\n";
constexpr std::string_view kNoFileArgument = "File to apply patches to must be specified.\r\n";
constexpr std::string_view kNoWorkName = "Brindlex: can't create work file name\r\n";
constexpr std::string_view kDefaultPatchExt = ".bdf";
constexpr std::string_view kCheckOption = "--check";  // check only, change nothing

constexpr size_t kPatchBufferSize = 5000;  // the patch source's buffering
constexpr size_t kCopyBufferSize = 10000;  // the checksum pass, range copies, the target copy

// How an entry ends; the rule for the run follows from it.
enum class Outcome {
  Applied,
  Skipped,       // silently: no matching argument, or a namesake may fit
  Failed,        // message written, exit status 1, next entry
  RunStopped,    // exit status 1, no later entry
  ProgramEnded,  // exit status 1 at once
};

// In a check, the new release that an entry would have made, for a later
// entry of the same name that patches it further: that entry is checked
// against this image and date instead of the file on disk.
struct Rehearsed {
  StreamPtr image;     // a scratch file
  FileDateTime time = 0;
};

// Everything a run keeps from the start to the end.
struct Run {
  bool check_only = false;              // --check: every entry's verdict, no file changed
  std::map<std::string, Rehearsed> rehearsed;  // by target path; check only
  bool ignore_time = false;             // option i
  bool ignore_checksum = false;         // options i and s together
  std::optional<std::string> work_dir;  // option w's text, when given
  std::vector<std::string> file_args;
  StreamPtr patch;                      // the patch source
  std::vector<PatchEntry> table;
  ZeroBitTable zero_bits{};
  DecoderSlots slots;                   // the two decoder states, kept for the whole run
  std::vector<uint8_t> copy_buffer = std::vector<uint8_t>(kCopyBufferSize);
  std::vector<uint8_t> target_buffer = std::vector<uint8_t>(kCopyBufferSize);
  RestampRecord restamp;
  // A tree patch's packed entries: each pack where it lies in the patch, and
  // the content of the one last decoded (members come in order, so each
  // pack is decoded once for the headers and once for the rebuilds).
  struct Pack {
    uint64_t section_pos = 0;
    PatchEntry record;
    CompactHeader header;
    size_t header_size = 0;
  };
  std::vector<Pack> packs;
  std::optional<size_t> decoded_pack;
  StreamPtr pack_content;
};

// An entry's work file, deleted on every way out of the entry unless
// something took it over.
struct WorkFileGuard {
  std::string path;
  StreamPtr stream;
  bool armed = true;
  ~WorkFileGuard() {
    if (armed) discard_work_file(stream, path);
  }
};

// The target holds the entry's new release already: the entry counts as
// applied and nothing is touched.
Outcome already_new(std::string_view path) {
  say({"Brindlex: ", path, " is already the new release\r\n"});
  return Outcome::Applied;
}

// A pre-check failed: in a run the check's own message, in a check which
// check it was. Both fail the entry.
Outcome not_the_old_release(const Run& run, std::string_view path, std::string_view run_message,
                            std::string_view which) {
  if (run.check_only)
    say({"Brindlex: ", path, " is not the old release: ", which, "\r\n"});
  else
    say({run_message});
  return Outcome::Failed;
}

// The file an entry reads its old release from: the file on disk, or in a
// check the image an earlier entry would have made of it.
struct SourceFile {
  StreamPtr owned;
  Stream* stream = nullptr;
  std::optional<FileDateTime> rehearsed_time;
};

SourceFile open_source(Run& run, const std::string& path, bool whole_file = true) {
  SourceFile f;
  if (run.check_only && whole_file) {
    auto it = run.rehearsed.find(path);
    if (it != run.rehearsed.end()) {
      rewind_stream(*it->second.image);
      f.stream = it->second.image.get();
      f.rehearsed_time = it->second.time;
      return f;
    }
  }
  f.owned = open_update(path);
  f.stream = f.owned.get();
  return f;
}

// Whether the file at path (or, in a check, the image an earlier entry would
// have made there) is the entry's new release.
bool holds_new_release(Run& run, const std::string& path, const PatchEntry& entry) {
  if (!entry_has_new_crc(entry)) return false;
  SourceFile f = open_source(run, path);
  return f.stream && is_new_release(*f.stream, entry, run.copy_buffer.data(), run.copy_buffer.size());
}

// Removes --check from the options at the front of the arguments; true
// when it was there.
bool take_check_option(std::vector<std::string>& args) {
  bool found = false;
  for (size_t i = 1; i < args.size() && args[i].starts_with('-');) {
    if (args[i] == kCheckOption) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

// A later entry with the same 12-character name may fit the file, so a
// time or length mismatch of this one is passed over silently.
bool has_namesake(const std::vector<PatchEntry>& table, size_t index) {
  const std::string name = entry_name(table[index]);
  for (size_t j = index + 1; j < table.size(); ++j)
    if (entry_name(table[j]) == name) return true;
  return false;
}

// The patch file argument with ".bdf" added when it has no extension,
// lower-cased as a whole (letters A to Z only).
std::string patch_file_path(std::string_view argument) {
  PathParts parts;
  if (!(split_path(argument, parts) & SPLIT_EXT)) parts.ext = kDefaultPatchExt;
  std::string path = merge_path(parts);
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return path;
}

// Reads the stamp block (up to its 43 bytes, fewer where the image ends).
std::vector<uint8_t> read_stamp(Stream& old_image, uint32_t stamp_offset) {
  std::vector<uint8_t> stamp(kStampSize);
  size_t got = 0;
  if (seek_stream(old_image, stamp_offset)) got = read_block(old_image, stamp.data(), stamp.size());
  stamp.resize(got);
  return stamp;
}

// The new release is in place, but a file that should be gone is not.
void report_not_removed(const ReplaceResult& r) {
  for (const auto& [path, error] : r.not_removed)
    report_saved_error(error, "Brindlex: could not delete " + path);
}

Outcome report_replace(const ReplaceResult& r, const EntryPaths& paths) {
  report_not_removed(r);
  const std::string& backup = r.backup.empty() ? paths.backup : r.backup;
  switch (r.status) {
    case ReplaceStatus::Renamed:
      if (same_file(paths)) say({"new ", paths.target, " created\r\n"});
      else say({paths.target, " created\r\n"});
      return Outcome::Applied;
    case ReplaceStatus::Copied:
      return Outcome::Applied;
    case ReplaceStatus::SetAsideFailed:
      say({"\r\nBrindlex: error renaming ", paths.source, " to ", backup, "\r\n"});
      return Outcome::Failed;
    case ReplaceStatus::RenameFailed:
      say({"\r\nBrindlex: error on renaming ", paths.work, " to ", paths.target, "\r\n"});
      if (!r.old_file_back)
        say({"Brindlex: the old release of ", paths.source, " is kept in ", backup, "\r\n"});
      return Outcome::Failed;
    case ReplaceStatus::Failed:
      report_saved_error(r.error, r.error_path);
      return Outcome::Failed;
    case ReplaceStatus::CopyFailed:
      report_saved_error(r.error, r.error_path);
      say({"Brindlex: ", paths.target, " is incomplete; the new release is kept in ", paths.work,
           "\r\n"});
      return Outcome::Failed;
  }
  return Outcome::Failed;
}

// The write-back of an embedded block: no "created" line, the announcement
// named the file. A failed swap reads as that of a whole-file patch, with
// the rewritten file as the work file.
Outcome report_write_back(const WriteBackResult& r, const EntryPaths& paths) {
  switch (r.status) {
    case EmbeddedStatus::Done:
      report_not_removed(r.swap);
      return Outcome::Applied;
    case EmbeddedStatus::NoScratch:
    case EmbeddedStatus::NoWorkName: write_err_text(kNoWorkName); return Outcome::Failed;
    case EmbeddedStatus::ReadFailed:
      report_saved_error(r.error, paths.source);
      return Outcome::Failed;
    case EmbeddedStatus::TooLarge:
      say({"Brindlex: ", paths.source, " would be 4 GiB or larger; it cannot be patched\r\n"});
      return Outcome::Failed;
    case EmbeddedStatus::CreateFailed:
      report_saved_error(r.error, r.rewritten_path);
      return Outcome::Failed;
    case EmbeddedStatus::WriteFailed:
      report_saved_error(r.error, "");
      say({"Brindlex: error writing ", r.rewritten_path, "\r\n"});
      return Outcome::Failed;
    case EmbeddedStatus::SwapFailed: {
      EntryPaths swap = paths;
      swap.work = r.rewritten_path;
      return report_replace(r.swap, swap);
    }
  }
  return Outcome::Failed;
}

// One entry through its fixed sequence of steps. Every file opened here is
// closed when the function returns; the work file is deleted unless the
// swap kept it.
Outcome handle_entry(Run& run, size_t index, uint64_t section_pos) {
  const PatchEntry& entry = run.table[index];
  const bool namesake = has_namesake(run.table, index);

  // Argument selection: an entry that no file argument matches is passed over.
  std::optional<size_t> selected;
  if (entry.block_id == 0 && !run.file_args.empty()) {
    selected = select_argument(entry, run.file_args);
    if (!selected) return Outcome::Skipped;
  }

  EntryPaths paths;
  switch (make_entry_paths(entry, selected, run.file_args, run.work_dir, paths)) {
    case PathsStatus::Ok: break;
    case PathsStatus::NoFileArgument: write_err_text(kNoFileArgument); return Outcome::ProgramEnded;
    case PathsStatus::NoBackupName:
    case PathsStatus::NoWorkName: write_err_text(kNoWorkName); return Outcome::Failed;
  }

  // A separate target that exists already: the new release made earlier,
  // or in a check a file that the rename would not replace.
  const bool separate_target = entry.block_id == 0 && !same_file(paths);
  // Only regular files are replaced: an existing separate target must be
  // one, or a link to one (the link itself is then replaced).
  if (separate_target && file_exists(paths.target) && !is_regular_file(paths.target) &&
      errno != ENOENT) {
    report_error(paths.target);
    return Outcome::Failed;
  }
  if (separate_target && (file_exists(paths.target) || run.rehearsed.contains(paths.target))) {
    if (holds_new_release(run, paths.target, entry)) return already_new(paths.target);
    if (run.check_only && !run.work_dir) {
      say({"Brindlex: ", paths.target, " exists and is not the new release\r\n"});
      return Outcome::Failed;
    }
  }

  SourceFile source_file = open_source(run, paths.source, entry.block_id == 0);
  if (!source_file.stream) {
    if (run.check_only && errno == ENOENT) {
      say({"Brindlex: ", paths.source, " is missing\r\n"});
      return Outcome::Failed;
    }
    report_error(paths.source);
    return Outcome::Failed;
  }
  StreamPtr& source = source_file.owned;
  // The format's 32-bit lengths cannot describe a file of 4 GiB or more.
  const std::optional<uint64_t> source_length = file_length(*source_file.stream);
  if (!source_length) {
    report_error(paths.source);
    return Outcome::Failed;
  }
  if (!fits_format(*source_length)) {
    say({"Brindlex: ", paths.source, " is 4 GiB or larger; it cannot be patched\r\n"});
    return Outcome::Failed;
  }
  const std::optional<FileDateTime> source_time =
      source_file.rehearsed_time ? source_file.rehearsed_time : get_file_time(*source_file.stream);

  // The old image: the source file, or the body of the block an
  // embedded-block entry patches.
  Stream* old_image = source_file.stream;
  StreamPtr block_body;
  EmbeddedBlock block;
  if (entry.block_id != 0) {
    block.date_time = source_time;
    block.offset = find_block_by_id(*source, block.trailer, entry.block_id);
    if (block.offset == 0) {
      say({entry.block_id == kExecutableBlockId ? "Hollimar" : "Drevonne", " not installed\r\n"});
      return Outcome::Failed;
    }
    switch (extract_block(*source, block, run.copy_buffer.data(), run.copy_buffer.size(),
                          block_body)) {
      case EmbeddedStatus::Done: break;
      case EmbeddedStatus::NoScratch: write_err_text(kNoWorkName); return Outcome::Failed;
      default: report_error(paths.source); return Outcome::Failed;  // the body could not be read
    }
    old_image = block_body.get();
  }

  // Where the old image is also where the new release goes, a file that is
  // not the old release may be the new one: a run that was made before.
  const bool in_place = !separate_target;
  const auto is_new = [&] {
    return in_place &&
           is_new_release(*old_image, entry, run.copy_buffer.data(), run.copy_buffer.size());
  };

  if (entry.block_id == 0 &&
      compare_time(entry, source_time, run.ignore_time) == TimeVerdict::Differs) {
    if (namesake) return Outcome::Skipped;
    if (is_new()) return already_new(paths.source);
    return not_the_old_release(run, paths.source,
                               "Brindlex: " + paths.source + ": time comparison error\r\n",
                               "its date and time differ");
  }

  const LengthVerdict length = check_length(*old_image, entry.old_length);
  if (!length.passed) {
    if (namesake) return Outcome::Skipped;
    if (is_new()) return already_new(paths.source);
    return not_the_old_release(run, paths.source,
                               "Brindlex: bad source file length '" + paths.source + "'\r\n",
                               "its length differs");
  }

  // Without the checksum pass no stamp offset exists for the entry.
  uint32_t stamp_offset = 0;
  if (checksum_wanted(run.ignore_time, run.ignore_checksum)) {
    const ChecksumVerdict sum =
        compare_checksum(*old_image, entry, run.copy_buffer.data(), run.copy_buffer.size());
    if (!sum.matches) {
      // The new release of the same length: a later entry of the name may
      // take it further.
      if (is_new()) return namesake ? Outcome::Skipped : already_new(paths.source);
      not_the_old_release(run, paths.source,
                          "Brindlex: Checksum mismatch '" + paths.source + "'\r\n",
                          "its checksum differs");
      // A check goes on to tell every entry's verdict.
      return run.check_only ? Outcome::Failed : Outcome::RunStopped;
    }
    stamp_offset = sum.stamp_offset;
  } else if (entry.new_length == entry.old_length && !namesake && is_new()) {
    // Without the checksum any file of the right length passes, the new
    // release too; it is not rebuilt from itself.
    return already_new(paths.source);
  }
  std::vector<uint8_t> stamp;
  if ((entry.flags & kFlagCarryStamp) && stamp_offset != 0)
    stamp = read_stamp(*old_image, stamp_offset);
  rewind_stream(*old_image);

  if (run.check_only) {
    if (same_file(paths)) say({"Brindlex: ", paths.target, " would be patched\r\n"});
    else say({"Brindlex: ", paths.target, " would be made from ", paths.source, "\r\n"});
    // A later entry of the name is checked against the new release this one
    // would make, which is built in a scratch file.
    if (!namesake || entry.block_id != 0) return Outcome::Applied;
  } else {
    say({paths.source, " -> ", same_file(paths) ? "new " : "", paths.target, "\r\n"});
  }

  // A check builds into a scratch file; the work name may move on when
  // another program took it meanwhile.
  StreamPtr work_stream = run.check_only ? open_scratch_file() : create_work_file(paths.work);
  WorkFileGuard work{run.check_only ? "" : paths.work, std::move(work_stream)};
  if (!work.stream) {
    report_error(run.check_only ? "Brindlex" : paths.work);
    return Outcome::RunStopped;
  }

  RebuildOutput rebuilt;
  seek_stream(*run.patch, section_pos);
  // An entry that carries the check of the new release has it computed
  // while the rebuild writes; one without it is applied unchecked.
  // A compact entry always carries it.
  const bool checked = entry_has_new_crc(entry) || is_compact(entry);
  const RebuildStatus rebuild =
      is_compact(entry)
          ? rebuild_compact_entry(*run.patch, *old_image, *work.stream, entry, rebuilt)
          : rebuild_entry(*run.patch, *old_image, *work.stream, entry, run.zero_bits, run.slots,
                          checked, rebuilt);
  switch (rebuild) {
    case RebuildStatus::Done: break;
    case RebuildStatus::OldUnreadable: report_error(paths.source); return Outcome::Failed;
    case RebuildStatus::Unsupported:
      say({"Brindlex: '", paths.source,
           "' needs the compact decoder, which this build lacks; nothing was changed\r\n"});
      return Outcome::Failed;
    case RebuildStatus::NoScratch: report_error("Brindlex"); return Outcome::RunStopped;
    case RebuildStatus::NoMemory:
      errno = ENOMEM;
      report_error("calloc");
      return Outcome::ProgramEnded;
    case RebuildStatus::Damaged:
      // The target is untouched; the half-built work file goes.
      say({"Brindlex: damaged patch data for '", paths.source, "'\r\n"});
      return Outcome::Failed;
  }
  if (checked && rebuilt.crc != entry_new_crc(entry)) {
    // Nothing has touched the target yet; the wrong image goes with the work file.
    say({"Brindlex: new release of '", paths.source, "' does not match the patch; nothing was changed\r\n"});
    return Outcome::Failed;
  }

  // The swap gives the work file the permission bits it takes over; given
  // here as well, they reach the disk with the work file's own sync, where a
  // file system without a journal would not write them out with the
  // directory's.
  if (!run.work_dir && entry.block_id == 0 && !run.check_only)
    copy_permissions(paths.source, paths.work, !same_file(paths));
  if (!complete_work_file(*work.stream, *old_image, entry, length.carried_tail, stamp,
                          run.copy_buffer.data(), run.copy_buffer.size())) {
    report_error("");
    discard_work_file(work.stream, work.path);
    work.armed = false;
    say({"Brindlex: error writing ", paths.work, "\r\n"});
    return Outcome::RunStopped;
  }
  close_stream(rebuilt.delta_scratch);

  if (run.check_only) {
    work.armed = false;
    run.rehearsed[paths.target] = {std::move(work.stream),
                                   make_file_date_time(entry.new_date, entry.new_time)};
    return Outcome::Applied;
  }

  if (entry.block_id != 0) {
    close_stream(block_body);
    work.armed = false;  // write_back_block deletes it
    return report_write_back(write_back_block(source, block, work.stream, entry,
                                              length.carried_tail, paths, run.copy_buffer.data(),
                                              run.copy_buffer.size(), run.restamp),
                             paths);
  }

  // The source is closed before it is renamed.
  close_stream(source);
  work.armed = false;  // replace_target deletes or keeps it from here on
  const ReplaceResult replaced = replace_target(work.stream, paths, entry, run.work_dir.has_value(),
                                                run.target_buffer.data(), run.target_buffer.size());
  return report_replace(replaced, paths);
}

// The entry loop. Returns the exit status, and whether the run reached its
// end (also when stopped) rather than the program ending at once.
std::pair<int, bool> run_entries(Run& run, uint64_t first_section) {
  int status = 0;
  // 64-bit, so that huge section sizes cannot wrap back into earlier sections.
  uint64_t section_pos = first_section;
  for (size_t i = 0; i < run.table.size(); ++i) {
    switch (handle_entry(run, i, section_pos)) {
      case Outcome::Applied:
      case Outcome::Skipped: break;
      case Outcome::Failed: status = 1; break;
      case Outcome::RunStopped: return {1, true};
      case Outcome::ProgramEnded: return {1, false};
    }
    // Skipped and failed entries advance too, so every later entry finds
    // its own section.
    section_pos += run.table[i].section_size;
  }
  return {status, true};
}

enum class TreeKind {
  Classic,  // entry by entry, as every patch before trees
  Tree,     // a path, a new or a removed file somewhere: all or nothing
  Invalid,  // an operation this applier does not know (message written)
};

// The content of pack k, decoded now unless it was the last one decoded
// (members, when given, then holds its members); none (with the message
// written) when it cannot be read.
Stream* pack_content(Run& run, size_t k, std::vector<PackedMember>* members = nullptr) {
  if (run.decoded_pack == k && !members) return run.pack_content.get();
  run.decoded_pack.reset();
  run.pack_content.reset();
  const Run::Pack& pack = run.packs[k];
  std::vector<uint8_t> content;
  std::vector<PackedMember> found;
  switch (read_pack(*run.patch, pack.section_pos, pack.record, pack.header, pack.header_size,
                    content, members ? *members : found)) {
    case PackStatus::Ok: break;
    case PackStatus::Damaged:
      say({"Brindlex: damaged patch data in packed entries; nothing was changed\r\n"});
      return nullptr;
    case PackStatus::ReadError:
      write_err_text(table_status_message(TableStatus::ReadError));
      return nullptr;
    case PackStatus::NoMemory: throw std::bad_alloc();
    case PackStatus::Unsupported:
      say({"Brindlex: this program cannot read packed entries; nothing was changed\r\n"});
      return nullptr;
  }
  run.pack_content = open_memory(content);
  run.decoded_pack = k;
  return run.pack_content.get();
}

// Adds the entry whose record is e and whose section begins at section_pos
// in source (the patch, or a pack's content) to tree. A pack's members are
// added in its place, in order; a pack inside a pack is refused.
TreeKind add_tree_entry(Run& run, Stream& source, const PatchEntry& e, uint64_t section_pos,
                        std::optional<size_t> pack, bool& is_tree, std::vector<TreeEntry>& tree) {
  TreeEntry t;
  t.record = e;
  t.section_pos = section_pos;
  t.path = entry_name(e);
  t.pack = pack;
  if (is_compact(e)) {
    // A header that cannot be read fails its entry in the rebuild, when the
    // record names the entry's file (packed or not: a pack changes nothing
    // that its entries do); where the header was to give the path, no file
    // can be named for the entry, and the patch is refused before anything
    // is done.
    size_t header_size = 0;
    const std::optional<CompactHeader> header = read_header_at(source, t.section_pos, e, &header_size);
    if (!header && t.path.empty()) {
      say({"Brindlex: damaged patch data: the header of an entry cannot be read (a newer Brindlex "
           "may have made the patch); nothing was changed\r\n"});
      return TreeKind::Invalid;
    }
    if (header && header->operation == kCompactPack) {
      if (pack) {
        say({"Brindlex: the patch is invalid: packed entries hold packed entries; nothing was "
             "changed\r\n"});
        return TreeKind::Invalid;
      }
      is_tree = true;
      const size_t k = run.packs.size();
      run.packs.push_back({section_pos, e, *header, header_size});
      std::vector<PackedMember> members;
      Stream* content = pack_content(run, k, &members);
      if (!content) return TreeKind::Invalid;
      for (const PackedMember& m : members) {
        const TreeKind kind = add_tree_entry(run, *content, m.record, m.pos, k, is_tree, tree);
        if (kind == TreeKind::Invalid) return kind;
      }
      return TreeKind::Tree;
    }
    if (header) {
      if (!header->path.empty()) t.path = header->path;
      t.mode = static_cast<unsigned>(header->mode & 07777);
      switch (header->operation) {
        case kCompactPatch: t.op = TreeOp::Patch; break;
        case kCompactCreate: t.op = TreeOp::Create; break;
        case kCompactRemove: t.op = TreeOp::Remove; break;
        case kCompactMakeDir: t.op = TreeOp::MakeDir; break;
        case kCompactRemoveDir: t.op = TreeOp::RemoveDir; break;
        default:
          say({"Brindlex: the patch is invalid: an entry for '", entry_name(e),
               "' asks for an operation this program does not know; nothing was changed\r\n"});
          return TreeKind::Invalid;
      }
      t.has_base = (header->flags & kHasBase) != 0;
      t.base = header->base_entry;
      t.base_is_removed = (header->flags & kBaseIsRemoved) != 0;
      // An entry built on another is applied only with it, all or nothing.
      is_tree = is_tree || !header->path.empty() || t.op != TreeOp::Patch || t.has_base;
    }
  }
  if (tree.size() == kMaxCompactPatchEntries) {
    write_err_text(table_status_message(TableStatus::TooManyHeaders));
    return TreeKind::Invalid;
  }
  tree.push_back(std::move(t));
  return TreeKind::Classic;
}

// Reads the compact entries' headers: a patch whose entries carry paths, new
// or removed files, bases or packed entries is a tree patch, and then every
// entry is described in tree (a compact one without a path, and a classic
// one, by its name).
TreeKind tree_entries(Run& run, uint64_t first_section, std::vector<TreeEntry>& tree) {
  bool is_tree = false;
  uint64_t section_pos = first_section;
  for (const PatchEntry& e : run.table) {
    if (add_tree_entry(run, *run.patch, e, section_pos, std::nullopt, is_tree, tree) ==
        TreeKind::Invalid)
      return TreeKind::Invalid;
    section_pos += e.section_size;
  }
  for (TreeEntry& t : tree)
    if (t.has_base && t.base < tree.size()) {
      const PatchEntry& base = tree[static_cast<size_t>(t.base)].record;
      t.base_length = t.base_is_removed ? base.old_length : base.new_length;
    }
  return is_tree ? TreeKind::Tree : TreeKind::Classic;
}

int run_tree_patch(Run& run, const std::vector<TreeEntry>& tree) {
  if (run.work_dir) write_err_text("Brindlex warning: -w has no effect on a tree patch\r\n");
  TreeRunSettings settings;
  settings.ignore_time = run.ignore_time;
  settings.ignore_checksum = run.ignore_checksum;
  settings.check_only = run.check_only;
  settings.file_args = run.file_args;
  settings.rebuild = [&run](const TreeEntry& e, Stream& old_image, Stream* base, Stream& work,
                            RebuildOutput& out) {
    Stream* source = run.patch.get();
    if (e.pack && !(source = pack_content(run, *e.pack))) return RebuildStatus::Damaged;
    seek_stream(*source, e.section_pos);
    if (is_compact(e.record))
      return rebuild_compact_entry(*source, old_image, work, e.record, out, base, e.base_length);
    return rebuild_entry(*source, old_image, work, e.record, run.zero_bits, run.slots,
                         entry_has_new_crc(e.record), out);
  };
  const int status = run_tree(tree, settings);
  close_stream(run.patch);
  return status;
}

int run(std::vector<std::string> args, const std::string* own_executable) {
  // An interrupted run deletes its work files and copies before it ends.
  install_interrupt_cleanup();
  write_err_text(kBanner);

  if (args.empty()) args.emplace_back();
  const bool check_only = take_check_option(args);
  OptionTable options = make_option_table();
  switch (parse_options(args, options)) {
    case ParseOutcome::parsed: break;
    case ParseOutcome::help_shown: return 1;
    case ParseOutcome::version_asked:
      // On standard output, where a script asking for the version looks.
      write_out_text(kBannerLine);
      return 0;
  }

  Run run;
  run.check_only = check_only;
  run.ignore_time = options[OPTION_I].seen;
  run.ignore_checksum = options[OPTION_I].seen && options[OPTION_S].seen;
  if (options[OPTION_W].seen) run.work_dir = options[OPTION_W].value.value_or("");

  // A patch appended to the program's own file makes it self-contained.
  if (!args[0].empty()) {
    const std::string own = own_executable ? *own_executable : own_executable_path(args[0]);
    StreamPtr self = open_read(own);
    if (!self) {
      report_error("Cannot open .exe");
      return 1;
    }
    if (seek_last_block(*self)) run.patch = std::move(self);
  }

  const bool appended = run.patch != nullptr;
  if (!appended && args.size() < 2) {
    write_err_text(args[0].empty() ? kNoPatchName : kUsage);
    return 1;
  }
  run.file_args.assign(args.begin() + (appended ? 1 : 2), args.end());
  run.zero_bits = make_zero_bit_table();

  if (!appended) {
    const std::string path = patch_file_path(args[1]);
    run.patch = open_read(path);
    if (!run.patch) {
      report_error(path);
      return 1;
    }
  }
  set_buffer(*run.patch, kPatchBufferSize);

  const TableStatus table = read_entry_table(*run.patch, run.table);
  if (table != TableStatus::Ok) {
    write_err_text(table_status_message(table));
    return 1;
  }

  const uint64_t first_section = tell_stream(*run.patch);
  std::vector<TreeEntry> tree;
  switch (tree_entries(run, first_section, tree)) {
    case TreeKind::Classic: break;
    case TreeKind::Invalid: return 1;
    case TreeKind::Tree: return run_tree_patch(run, tree);
  }
  const auto [status, run_ended] = run_entries(run, first_section);
  // End of the run: every file is closed (the entries closed theirs), then
  // the last file whose block was rewritten is dated once more.
  close_stream(run.patch);
  if (run_ended) restamp_at_end(run.restamp);
  return status;
}

// Out of memory anywhere in the run ends it as a failed allocation of a
// decoder state does; the work file of the entry in hand was deleted on
// the way out.
int run_guarded(std::vector<std::string> args, const std::string* own_executable) {
  keep_applier_mark();
  try {
    return run(std::move(args), own_executable);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    report_error("calloc");
    return 1;
  }
}

}  // namespace

int run_brindlex(std::vector<std::string> args) { return run_guarded(std::move(args), nullptr); }

int run_brindlex(std::vector<std::string> args, std::string_view own_executable) {
  const std::string own(own_executable);
  return run_guarded(std::move(args), &own);
}

}  // namespace brindlex
