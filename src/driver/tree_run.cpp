#include "driver/tree_run.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "driver/messages.h"
#include "files/entry_files.h"
#include "files/paths.h"
#include "files/stored_path.h"
#include "files/templates.h"
#include "files/tree_swap.h"
#include "verify/checks.h"
#include "verify/checksum.h"

namespace brindlex {
namespace {

constexpr std::string_view kNothingChanged = "Brindlex: nothing was changed\r\n";
constexpr size_t kBufferSize = 10000;  // the checksum pass, range copies
constexpr size_t kNotSelected = static_cast<size_t>(-1);

// A stored path as a message shows it: bytes that are no printable ASCII
// as \xNN.
std::string shown_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// How many directories a stored path lies below: "a/b/c" -> 2.
size_t depth_of(std::string_view path) {
  size_t n = 0;
  for (char c : path) n += c == '/';
  return n;
}

// "a/b/c" -> "a/b" and "c"; "c" -> "" and "c".
std::pair<std::string, std::string> split_stored(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The directories of the run, each opened once: the roots the file
// arguments name, and the directories beneath them.
class Directories {
 public:
  Directory* root(const std::string& text) {
    auto it = roots_.find(text);
    if (it == roots_.end()) it = roots_.emplace(text, open_directory(text.empty() ? "." : text)).first;
    if (!it->second) errno = ENOENT;
    return it->second.get();
  }
  // With made, missing directories are created and noted there.
  Directory* get(const std::string& root_text, const std::string& rel,
                 std::vector<std::string>* made = nullptr) {
    Directory* base = root(root_text);
    if (!base) return nullptr;
    if (rel.empty()) return base;
    const auto key = std::make_pair(root_text, rel);
    auto it = dirs_.find(key);
    if (it != dirs_.end()) return it->second.get();
    DirectoryPtr d = open_directory_beneath(*base, rel, made);
    if (!d) return nullptr;
    return dirs_.emplace(key, std::move(d)).first->second.get();
  }
  // Removes the directory rel beneath the root; false when it is not empty
  // or the removal failed (errno).
  bool remove(const std::string& root_text, const std::string& rel) {
    const auto [parent, name] = split_stored(rel);
    Directory* p = get(root_text, parent);
    if (!p || !remove_directory_in(*p, name)) return false;
    dirs_.erase(std::make_pair(root_text, rel));
    return true;
  }

 private:
  std::map<std::string, DirectoryPtr> roots_;
  std::map<std::pair<std::string, std::string>, DirectoryPtr> dirs_;
};

// One selected entry on its way.
struct Step {
  const TreeEntry* entry = nullptr;
  std::string root;   // the selected argument's drive and directory ("" for here)
  std::string shown;  // root and stored path, as messages name the file
  std::string dir_rel, name;
  // Where its new release lies once it is built or found already new: the
  // work file beside the target, or the target itself.
  Directory* release_dir = nullptr;
  std::string release_name;
};

// Whether the step's entry is built on the old release of a file that a
// later entry removes.
bool reads_removed(const Step& step) { return step.entry->has_base && step.entry->base_is_removed; }

enum class Verdict {
  Staged,   // its new release waits beside it (a removal: ready to go)
  Nothing,  // nothing to do: already new, already removed, or left in place
  Failed,   // message written; the tree stays as it is
};

class TreeRun {
 public:
  explicit TreeRun(const TreeRunSettings& s) : s_(s), buffer_(kBufferSize) {}

  int run(std::span<const TreeEntry> entries);

 private:
  bool select(std::span<const TreeEntry> entries);
  Verdict stage(Step& step);
  Verdict stage_patch(Step& step);
  Verdict stage_create(Step& step);
  Verdict stage_remove(Step& step);
  Verdict stage_make_dir(Step& step);
  Verdict stage_remove_dir(Step& step);
  void remove_directories();
  Verdict open_failed(const Step& step, int error);
  Verdict not_old(const Step& step, std::string_view run_message, std::string_view which);
  Verdict already_new(Step& step, Directory* dir);
  StreamPtr open_base(const Step& step);
  StreamPtr open_removed(const Step& step);
  Verdict build(Step& step, Directory& dir, Stream& old_image, uint32_t carried_tail,
                std::span<const uint8_t> stamp, unsigned create_mode,
                std::optional<unsigned> final_mode, StagedKind kind,
                Stream* owner_model = nullptr);
  void remove_made_directories();
  void remove_emptied_directories();
  void report_not_removed(const std::vector<std::pair<std::string, int>>& left);

  const TreeRunSettings& s_;
  std::vector<uint8_t> buffer_;
  std::span<const TreeEntry> entries_;
  std::vector<Step> steps_;
  std::vector<size_t> step_of_;  // entry -> its step; kNotSelected when it has none
  // Removal -> an entry the file arguments leave out that is built on the
  // file it removes (which then stays); kNotSelected for none.
  std::vector<size_t> kept_for_;
  Directories dirs_;
  std::vector<std::pair<std::string, std::string>> made_;  // root, directory made
  std::vector<StagedFile> staged_;
  std::vector<const Step*> staged_steps_;
  std::vector<const Step*> removed_before_;  // removals found already done
  std::vector<const Step*> made_dirs_;     // directories of the new tree made by the run
  std::vector<const Step*> dir_removals_;  // directories to remove at the end
  // Directories of the new tree (and those above them), which no removal
  // takes away.
  std::set<std::pair<std::string, std::string>> kept_dirs_;
};

bool TreeRun::select(std::span<const TreeEntry> entries) {
  for (const std::string& arg : s_.file_args) {
    if (source_part(arg)) {
      say({"Brindlex: a tree patch takes no ;source argument (", arg, ")\r\n"});
      return false;
    }
  }
  entries_ = entries;
  step_of_.assign(entries.size(), kNotSelected);
  for (const TreeEntry& e : entries) {
    Step step;
    step.entry = &e;
    std::tie(step.dir_rel, step.name) = split_stored(e.path);
    if (!s_.file_args.empty()) {
      // A template matches the path's last component, as it matches a name,
      // and its directory is the one the path is taken from.
      const std::string* chosen = nullptr;
      for (const std::string& arg : s_.file_args) {
        if (template_matches(step.name, arg)) {
          chosen = &arg;
          break;
        }
      }
      if (!chosen) continue;
      PathParts parts;
      split_path(template_part(*chosen), parts);
      step.root = parts.drive + parts.dir;
    }
    step.shown = step.root + shown_path(e.path);
    step_of_[static_cast<size_t>(&e - entries.data())] = steps_.size();
    steps_.push_back(std::move(step));
  }
  kept_for_.assign(entries.size(), kNotSelected);
  for (size_t j = entries.size(); j-- > 0;) {
    const TreeEntry& e = entries[j];
    if (e.has_base && e.base_is_removed && e.base < entries.size() && step_of_[j] == kNotSelected)
      kept_for_[static_cast<size_t>(e.base)] = j;
  }
  return true;
}

Verdict TreeRun::open_failed(const Step& step, int error) {
  if (error == ENOENT && s_.check_only) {
    say({"Brindlex: ", step.shown, " is missing\r\n"});
  } else if (error == ELOOP) {
    say({"Brindlex: ", step.shown, " leads through a symbolic link, which a patch never follows\r\n"});
  } else {
    report_saved_error(error, step.shown);
  }
  return Verdict::Failed;
}

Verdict TreeRun::not_old(const Step& step, std::string_view run_message, std::string_view which) {
  if (s_.check_only) say({"Brindlex: ", step.shown, " is not the old release: ", which, "\r\n"});
  else say({run_message});
  return Verdict::Failed;
}

Verdict TreeRun::already_new(Step& step, Directory* dir) {
  say({"Brindlex: ", step.shown, " is already the new release\r\n"});
  step.release_dir = dir;
  step.release_name = step.name;
  return Verdict::Nothing;
}

// The new release of the step's base entry, built earlier in this run or
// found already new (a base that the file arguments leave out is looked for
// beside the step's file, and taken only when it is the new release); null
// (message written) when there is none.
StreamPtr TreeRun::open_base(const Step& step) {
  if (step.entry->base_is_removed) return open_removed(step);
  const TreeEntry& entry = entries_[static_cast<size_t>(step.entry->base)];
  const size_t at = step_of_[static_cast<size_t>(step.entry->base)];
  if (at != kNotSelected) {
    const Step& base = steps_[at];
    if (base.release_dir) {
      StreamPtr release = open_read_in(*base.release_dir, base.release_name);
      if (!release) report_error(base.shown);
      return release;
    }
  } else {
    const auto [dir_rel, name] = split_stored(entry.path);
    Directory* dir = dirs_.get(step.root, dir_rel);
    StreamPtr there = dir ? open_read_in(*dir, name) : nullptr;
    if (there && is_new_release(*there, entry.record, buffer_.data(), buffer_.size())) return there;
  }
  say({"Brindlex: ", step.shown, " is built on the new release of ", step.root,
       shown_path(entry.path), ", which this run does not build\r\n"});
  return nullptr;
}

// The old release of the file that the step's base entry removes (a file
// moved or renamed): it is still in its place while the run builds, as every
// removal is swapped out after the entries built on it. Taken beneath the
// removal's own directory argument, or the step's when the file arguments
// leave the removal out, and only when it is that release by its length and
// CRC-32; null (message written) otherwise.
StreamPtr TreeRun::open_removed(const Step& step) {
  const TreeEntry& entry = entries_[static_cast<size_t>(step.entry->base)];
  const size_t at = step_of_[static_cast<size_t>(step.entry->base)];
  const std::string& root = at != kNotSelected ? steps_[at].root : step.root;
  const auto [dir_rel, name] = split_stored(entry.path);
  Directory* dir = dirs_.get(root, dir_rel);
  StreamPtr there = dir ? open_read_in(*dir, name) : nullptr;
  if (there && has_crc(*there, entry.record.old_length, entry_new_crc(entry.record), buffer_.data(),
                       buffer_.size()))
    return there;
  say({"Brindlex: ", step.shown, " is built on the old release of ", root, shown_path(entry.path),
       ", which is not there\r\n"});
  return nullptr;
}

Verdict TreeRun::stage(Step& step) {
  switch (step.entry->op) {
    case TreeOp::Patch: return stage_patch(step);
    case TreeOp::Create: return stage_create(step);
    case TreeOp::Remove: return stage_remove(step);
    case TreeOp::MakeDir: return stage_make_dir(step);
    case TreeOp::RemoveDir: return stage_remove_dir(step);
  }
  return Verdict::Failed;
}

Verdict TreeRun::stage_patch(Step& step) {
  const PatchEntry& rec = step.entry->record;
  Directory* dir = dirs_.get(step.root, step.dir_rel);
  if (!dir) return open_failed(step, errno);
  StreamPtr old = open_replaceable_in(*dir, step.name);
  if (!old) return open_failed(step, errno);
  const std::optional<uint64_t> length = file_length(*old);
  if (!length) return open_failed(step, errno);
  if (!fits_format(*length)) {
    say({"Brindlex: ", step.shown, " is 4 GiB or larger; it cannot be patched\r\n"});
    return Verdict::Failed;
  }
  const auto is_new = [&] { return is_new_release(*old, rec, buffer_.data(), buffer_.size()); };

  if (compare_time(rec, get_file_time(*old), s_.ignore_time) == TimeVerdict::Differs) {
    if (is_new()) return already_new(step, dir);
    return not_old(step, "Brindlex: " + step.shown + ": time comparison error\r\n",
                   "its date and time differ");
  }
  const LengthVerdict fits = check_length(*old, rec.old_length);
  if (!fits.passed) {
    if (is_new()) return already_new(step, dir);
    return not_old(step, "Brindlex: bad source file length '" + step.shown + "'\r\n",
                   "its length differs");
  }
  uint32_t stamp_offset = 0;
  if (checksum_wanted(s_.ignore_time, s_.ignore_checksum)) {
    const ChecksumVerdict sum = compare_checksum(*old, rec, buffer_.data(), buffer_.size());
    if (!sum.matches) {
      if (is_new()) return already_new(step, dir);
      return not_old(step, "Brindlex: Checksum mismatch '" + step.shown + "'\r\n",
                     "its checksum differs");
    }
    stamp_offset = sum.stamp_offset;
  } else if (rec.new_length == rec.old_length && is_new()) {
    return already_new(step, dir);
  }
  std::vector<uint8_t> stamp;
  if ((rec.flags & kFlagCarryStamp) && stamp_offset != 0 && seek_stream(*old, stamp_offset)) {
    stamp.resize(kStampSize);
    stamp.resize(read_block(*old, stamp.data(), stamp.size()));
  }
  rewind_stream(*old);

  if (s_.check_only) {
    if (reads_removed(step) && !open_removed(step)) return Verdict::Failed;
    say({"Brindlex: ", step.shown, " would be patched\r\n"});
    return Verdict::Nothing;
  }
  say({step.shown, " -> new ", step.shown, "\r\n"});
  // The new release keeps the old file's owner, group and permission bits,
  // unless the patch stores other bits for it; set-id bits are never taken
  // from a patch, and are kept only with the owner and group.
  const std::optional<unsigned> old_mode = file_mode(*old);
  if (step.entry->mode != 0)
    return build(step, *dir, *old, fits.carried_tail, stamp, step.entry->mode & 0777, std::nullopt,
                 StagedKind::Replace, old.get());
  return build(step, *dir, *old, fits.carried_tail, stamp, 0600, old_mode.value_or(0644),
               StagedKind::Replace, old.get());
}

Verdict TreeRun::stage_create(Step& step) {
  const PatchEntry& rec = step.entry->record;
  std::vector<std::string> made;
  Directory* dir = dirs_.get(step.root, step.dir_rel, s_.check_only ? nullptr : &made);
  for (const std::string& rel : made) made_.emplace_back(step.root, rel);
  // A check tells what the run would do, the old release it reads included.
  const auto would_be_created = [&] {
    if (reads_removed(step) && !open_removed(step)) return Verdict::Failed;
    say({"Brindlex: ", step.shown, " would be created\r\n"});
    return Verdict::Nothing;
  };
  if (!dir) {
    if (s_.check_only && errno == ENOENT) return would_be_created();
    return open_failed(step, errno);
  }
  if (exists_in(*dir, step.name)) {
    StreamPtr there = open_read_in(*dir, step.name);
    if (there && is_new_release(*there, rec, buffer_.data(), buffer_.size()))
      return already_new(step, dir);
    say({"Brindlex: ", step.shown, " exists and is not the new release\r\n"});
    return Verdict::Failed;
  }
  if (s_.check_only) return would_be_created();
  say({"new file ", step.shown, "\r\n"});
  StreamPtr nothing = open_memory();
  return build(step, *dir, *nothing, 0, {}, step.entry->mode != 0 ? step.entry->mode & 0777 : 0666,
               std::nullopt, StagedKind::Create);
}

Verdict TreeRun::stage_remove(Step& step) {
  const PatchEntry& rec = step.entry->record;
  Directory* dir = dirs_.get(step.root, step.dir_rel);
  StreamPtr old = dir ? open_replaceable_in(*dir, step.name) : nullptr;
  if (!old) {
    const int error = errno;
    if (error == ENOENT) {
      say({"Brindlex: ", step.shown, " is already removed\r\n"});
      // A run that stopped after the removal may have left its directory
      // behind: that is emptied at the end as if the file went now.
      if (!s_.check_only) removed_before_.push_back(&step);
      return Verdict::Nothing;
    }
    // A link where the file was: not the file the patch removes.
    if (!(dir && error == ELOOP)) return open_failed(step, error);
  }
  // Only the old release goes: length, checksum and CRC-32, whatever the
  // options say.
  bool is_old = old && has_crc(*old, rec.old_length, entry_new_crc(rec), buffer_.data(),
                               buffer_.size());
  if (is_old) is_old = compare_checksum(*old, rec, buffer_.data(), buffer_.size()).matches;
  if (!is_old) {
    say({"Brindlex: ", step.shown, " is not the release the patch removes; it ",
         s_.check_only ? "would be" : "is", " left in place\r\n"});
    return Verdict::Nothing;
  }
  // A file that an entry the file arguments leave out is built on stays
  // for that entry's run.
  const size_t kept_for = kept_for_[static_cast<size_t>(step.entry - entries_.data())];
  if (kept_for != kNotSelected) {
    say({"Brindlex: ", step.shown, " is left in place for ", step.root,
         shown_path(entries_[kept_for].path), ", which is built on it and which this run does not "
         "build\r\n"});
    return Verdict::Nothing;
  }
  if (s_.check_only) {
    say({"Brindlex: ", step.shown, " would be removed\r\n"});
    return Verdict::Nothing;
  }
  StagedFile f;
  f.kind = StagedKind::Remove;
  f.path = step.shown;
  f.dir = dir;
  f.name = step.name;
  staged_.push_back(std::move(f));
  return Verdict::Staged;
}

// A directory of the new tree: made with those above it where missing,
// and taken away again when the run fails.
Verdict TreeRun::stage_make_dir(Step& step) {
  for (std::string rel = step.entry->path; !rel.empty(); rel = split_stored(rel).first)
    kept_dirs_.emplace(step.root, rel);
  if (dirs_.get(step.root, step.entry->path)) {
    say({"Brindlex: the directory ", step.shown, " is already there\r\n"});
    return Verdict::Nothing;
  }
  if (errno != ENOENT) return open_failed(step, errno);
  if (s_.check_only) {
    say({"Brindlex: the directory ", step.shown, " would be made\r\n"});
    return Verdict::Nothing;
  }
  std::vector<std::string> made;
  Directory* dir = dirs_.get(step.root, step.entry->path, &made);
  for (const std::string& rel : made) made_.emplace_back(step.root, rel);
  if (!dir) return open_failed(step, errno);
  made_dirs_.push_back(&step);
  return Verdict::Nothing;
}

// A directory the new tree no longer has: removed at the end, when the
// run's removals have left it empty.
Verdict TreeRun::stage_remove_dir(Step& step) {
  if (!dirs_.get(step.root, step.entry->path)) {
    if (errno != ENOENT) return open_failed(step, errno);
    say({"Brindlex: the directory ", step.shown, " is already removed\r\n"});
    return Verdict::Nothing;
  }
  if (s_.check_only) say({"Brindlex: the directory ", step.shown, " would be removed when empty\r\n"});
  else dir_removals_.push_back(&step);
  return Verdict::Nothing;
}

Verdict TreeRun::build(Step& step, Directory& dir, Stream& old_image, uint32_t carried_tail,
                       std::span<const uint8_t> stamp, unsigned create_mode,
                       std::optional<unsigned> final_mode, StagedKind kind,
                       Stream* owner_model) {
  const PatchEntry& rec = step.entry->record;
  StreamPtr base;
  if (step.entry->has_base && !(base = open_base(step))) return Verdict::Failed;
  const std::string work_name = unique_name_in(dir);
  if (work_name.empty()) {
    write_err_text("Brindlex: can't create work file name\r\n");
    return Verdict::Failed;
  }
  const std::string work_path = step.root + (step.dir_rel.empty() ? "" : step.dir_rel + "/") + work_name;
  StreamPtr work = create_in(dir, work_name, create_mode);
  if (!work) {
    report_error(work_path);
    return Verdict::Failed;
  }
  const auto discard = [&] {
    close_stream(work);
    remove_in(dir, work_name);
    return Verdict::Failed;
  };

  RebuildOutput rebuilt;
  const RebuildStatus status = s_.rebuild(*step.entry, old_image, base.get(), *work, rebuilt);
  base.reset();
  switch (status) {
    case RebuildStatus::Done: break;
    case RebuildStatus::NoScratch: report_error("Brindlex"); return discard();
    case RebuildStatus::NoMemory:
      errno = ENOMEM;
      report_error("calloc");
      return discard();
    case RebuildStatus::Damaged:
      say({"Brindlex: damaged patch data for '", step.shown, "'\r\n"});
      return discard();
    default: report_error(step.shown); return discard();  // the old image could not be read
  }
  close_stream(rebuilt.delta_scratch);
  if (entry_has_new_crc(rec) && rebuilt.crc != entry_new_crc(rec)) {
    say({"Brindlex: new release of '", step.shown, "' does not match the patch\r\n"});
    return discard();
  }
  const bool complete = complete_work_file(*work, old_image, rec, carried_tail, stamp,
                                           buffer_.data(), buffer_.size());
  // Its owner, permission bits and date before the last sync, so that they
  // are on the disk with it.
  if (owner_model) {
    const bool owned = copy_owner(*owner_model, *work);
    if (!final_mode) final_mode = file_mode(*work);  // the bits it was made with, less the umask
    if (final_mode && !owned) *final_mode &= ~06000u;
  }
  // A stored date that names no day (zeros, a 13th month) is passed over,
  // as a classic run's dating of its target is: the file keeps the time it
  // was written at.
  const FileDateTime when = make_file_date_time(rec.new_date, rec.new_time);
  if (!complete || (final_mode && !set_stream_mode(*work, *final_mode)) ||
      (is_file_date_time(when) && !set_file_time(*work, when)) ||
      !sync_stream(*work)) {
    report_error("");
    say({"Brindlex: error writing ", work_path, "\r\n"});
    return discard();
  }
  if (!close_stream(work)) {
    report_error(work_path);
    remove_in(dir, work_name);
    return Verdict::Failed;
  }
  StagedFile f;
  f.kind = kind;
  f.path = step.shown;
  f.dir = &dir;
  f.name = step.name;
  f.work = work_name;
  staged_.push_back(std::move(f));
  step.release_dir = &dir;
  step.release_name = work_name;
  return Verdict::Staged;
}

void TreeRun::report_not_removed(const std::vector<std::pair<std::string, int>>& left) {
  for (const auto& [path, error] : left) report_saved_error(error, "Brindlex: could not delete " + path);
}

void TreeRun::remove_made_directories() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) dirs_.remove(it->first, it->second);
  made_.clear();
}

// Directories that removed files have left empty go too, up to the root,
// but never one the new tree has. So do those of files an earlier run
// removed: a run stopped between a removal and its directory's leaves it
// for the next one.
void TreeRun::remove_emptied_directories() {
  std::set<std::pair<std::string, std::string>> tried;
  std::vector<const Step*> removals = removed_before_;
  for (const Step* step : staged_steps_)
    if (step->entry->op == TreeOp::Remove) removals.push_back(step);
  for (const Step* step : removals) {
    std::string rel = step->dir_rel;
    while (!rel.empty() && !kept_dirs_.count({step->root, rel}) &&
           tried.emplace(step->root, rel).second) {
      // One already gone (by an earlier run) may have a parent left empty.
      if (!dirs_.remove(step->root, rel) && errno != ENOENT) {
        if (errno != ENOTEMPTY && errno != EEXIST)
          report_saved_error(errno, "Brindlex: could not delete " + step->root + rel);
        break;
      }
      rel = split_stored(rel).first;
    }
  }
}

// The directories the new tree no longer has, deepest first; one that is
// not empty (files of the user's own) is left in place.
void TreeRun::remove_directories() {
  size_t deepest = 0;
  for (const Step* step : dir_removals_) deepest = std::max(deepest, depth_of(step->entry->path));
  for (size_t depth = deepest + 1; depth-- > 0;) {
    for (const Step* step : dir_removals_) {
      if (depth_of(step->entry->path) != depth || kept_dirs_.count({step->root, step->entry->path}))
        continue;
      if (dirs_.remove(step->root, step->entry->path)) {
        say({"directory ", step->shown, " removed\r\n"});
      } else if (errno == ENOTEMPTY || errno == EEXIST) {
        say({"Brindlex: the directory ", step->shown, " is not empty; it is left in place\r\n"});
      } else if (errno != ENOENT) {
        report_saved_error(errno, "Brindlex: could not delete " + step->shown);
      }
    }
  }
}

int TreeRun::run(std::span<const TreeEntry> entries) {
  if (!select(entries)) return 1;
  bool failed = false;
  for (Step& step : steps_) {
    const size_t before = staged_.size();
    const Verdict v = stage(step);
    if (staged_.size() > before) staged_steps_.push_back(&step);
    if (v == Verdict::Failed) {
      failed = true;
      // A check tells every entry's verdict; a run stops at the first failure.
      if (!s_.check_only) break;
    }
  }
  if (s_.check_only) return failed ? 1 : 0;
  if (failed) {
    report_not_removed(discard_staged(staged_));
    remove_made_directories();
    write_err_text(kNothingChanged);
    return 1;
  }
  TreeSwapResult swapped;
  swapped.done = true;  // nothing to swap: only directories made or to remove
  if (!staged_.empty()) swapped = swap_tree(staged_);
  if (!swapped.done) {
    report_saved_error(swapped.error,
                       "Brindlex: " + staged_[swapped.failed].path + " could not be put in place");
    for (const std::string& path : swapped.not_restored)
      say({"Brindlex: ", path, " could not be put back\r\n"});
    report_not_removed(swapped.not_removed);
    remove_made_directories();
    if (swapped.not_restored.empty())
      write_err_text("Brindlex: every file was put back; nothing was changed\r\n");
    return 1;
  }
  for (const Step* step : made_dirs_) say({"directory ", step->shown, " made\r\n"});
  for (const StagedFile& f : staged_) {
    switch (f.kind) {
      case StagedKind::Replace: say({"new ", f.path, " created\r\n"}); break;
      case StagedKind::Create: say({f.path, " created\r\n"}); break;
      case StagedKind::Remove: say({f.path, " removed\r\n"}); break;
    }
  }
  if (!staged_.empty()) report_not_removed(commit_tree(staged_));
  remove_emptied_directories();
  remove_directories();
  return 0;
}

}  // namespace

bool check_tree_paths(std::span<const TreeEntry> entries) {
  std::set<std::string> seen;
  for (const TreeEntry& e : entries) {
    const StoredPathVerdict v = check_stored_path(e.path);
    if (v != StoredPathVerdict::Ok) {
      say({"Brindlex: the patch is invalid: the stored path '", shown_path(e.path), "' is refused (",
           stored_path_problem(v), "); nothing was changed\r\n"});
      return false;
    }
    if (!seen.insert(e.path).second) {
      say({"Brindlex: the patch is invalid: two entries name '", shown_path(e.path),
           "'; nothing was changed\r\n"});
      return false;
    }
    if (e.record.block_id != 0) {
      say({"Brindlex: the patch is invalid: '", shown_path(e.path),
           "' patches an appended block, which a tree patch cannot; nothing was changed\r\n"});
      return false;
    }
    // A base is an earlier entry that builds a new release, for an entry
    // that builds one: so every base is built before the entries on it. The
    // old release of a removed file serves only an entry before the
    // removal, which is swapped in first: a run stopped between the two has
    // the entry new already.
    const size_t index = static_cast<size_t>(&e - entries.data());
    const auto builds = [](TreeOp op) { return op == TreeOp::Patch || op == TreeOp::Create; };
    const bool held = e.base < entries.size();
    const TreeOp base_op = held ? entries[static_cast<size_t>(e.base)].op : TreeOp::Patch;
    const bool base_fits = held && (e.base_is_removed ? e.base > index && base_op == TreeOp::Remove
                                                      : e.base < index && builds(base_op));
    if (e.has_base && (!builds(e.op) || !base_fits)) {
      say({"Brindlex: the patch is invalid: the entry for '", shown_path(e.path), "' is built on ",
           held ? "'" : "", held ? shown_path(entries[static_cast<size_t>(e.base)].path) : "",
           held ? "'" : "an entry the patch does not hold", ", which is no ",
           e.base_is_removed ? "later entry that removes a file" : "earlier entry with a new release",
           "; nothing was changed\r\n"});
      return false;
    }
    const bool directory = e.op == TreeOp::MakeDir || e.op == TreeOp::RemoveDir;
    const bool damaged = (e.op == TreeOp::Create && e.record.old_length != 0) ||
                         (e.op == TreeOp::Remove && !entry_has_new_crc(e.record)) ||
                         (directory && (e.record.old_length != 0 || e.record.new_length != 0 ||
                                        !is_compact(e.record)));
    if (damaged) {
      say({"Brindlex: damaged patch data for '", shown_path(e.path), "'; nothing was changed\r\n"});
      return false;
    }
  }
  return true;
}

int run_tree(std::span<const TreeEntry> entries, const TreeRunSettings& settings) {
  if (!check_tree_paths(entries)) return 1;
  allow_many_open_files();
  TreeRun run(settings);
  return run.run(entries);
}

}  // namespace brindlex
