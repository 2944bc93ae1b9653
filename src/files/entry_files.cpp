#include "files/entry_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "container/chain.h"
#include "files/paths.h"
#include "files/templates.h"

namespace brindlex {
namespace {

constexpr int kBackupNumbers = 1000;  // the extensions .000 to .999

// The drive, directory and name of parts with the extension .NNN of n.
std::string backup_name(const PathParts& parts, int n) {
  std::string ext = ".";
  ext += decimal_text(n, 3);
  return merge_path(parts.drive, parts.dir, parts.name, ext);
}

ReplaceResult failure(ReplaceStatus status, int error, std::string_view path) {
  ReplaceResult r;
  r.status = status;
  r.error = error;
  r.error_path = std::string(path);
  return r;
}

// Gives the new release the entry's date and time. A target that cannot be
// opened keeps the date it has.
void date_target(const EntryPaths& paths, const PatchEntry& entry) {
  StreamPtr target = open_read(paths.target);
  if (!target) return;
  set_file_time(*target, make_file_date_time(entry.new_date, entry.new_time));
  close_stream(target);
}

// Overwrites the target with the work file, where the file system cannot
// exchange two names. Once the target is open for writing it no longer holds
// the old release, so a failure from then on keeps the work file: it is the
// only complete copy of either release.
ReplaceResult overwrite_target(const EntryPaths& paths, const std::string& dest, uint8_t* buffer,
                               size_t buffer_size) {
  StreamPtr in = open_read(paths.work);
  if (!in) {
    ReplaceResult r = failure(ReplaceStatus::Failed, errno, paths.work);
    remove_file(paths.work);
    return r;
  }
  const bool target_is_new = !file_exists(dest);
  // A new target must still be free when it is made: a file that appeared
  // meanwhile is not this run's to overwrite.
  StreamPtr out = target_is_new ? open_create_new(dest) : open_create_write(dest);
  if (!out) {
    ReplaceResult r = failure(ReplaceStatus::Failed, errno, paths.target);
    close_stream(in);
    remove_file(paths.work);
    return r;
  }
  // A target made from a separate source gets the source's bits, as cp
  // gives them; an existing target keeps its own.
  if (target_is_new && !copy_permissions(paths.source, dest, true)) {
    ReplaceResult r = failure(ReplaceStatus::Failed, errno, paths.target);
    close_stream(in);
    close_stream(out);
    remove_file(dest);
    remove_file(paths.work);
    return r;
  }

  for (;;) {
    const size_t n = read_block(*in, buffer, buffer_size);
    if (n == 0 || write_block(*out, buffer, n) != n || stream_error(*out)) break;
  }
  std::optional<ReplaceResult> failed;
  if (stream_error(*in)) failed = failure(ReplaceStatus::CopyFailed, errno, paths.work);
  if (!failed && (!flush_stream(*out) || stream_error(*out) || !sync_stream(*out)))
    failed = failure(ReplaceStatus::CopyFailed, errno, paths.target);
  close_stream(in);
  if (!close_stream(out) && !failed) failed = failure(ReplaceStatus::CopyFailed, errno, paths.target);
  if (failed) {
    keep_on_interrupt(paths.work);  // the only complete copy of the new release
    return *failed;
  }

  ReplaceResult r;
  remove_or_note(paths.work, r);
  if (target_is_new) sync_parent_directory(dest);
  r.status = ReplaceStatus::Copied;
  return r;
}

// Copies the open work file into a new file at path, with the given
// permission bits' model, and writes it out to the disk. On failure the new
// file is gone and r names the failing file (the work file for a read, the
// target for a write, as a user knows them).
bool copy_beside(Stream& in, std::string& path, const EntryPaths& paths, bool target_is_new,
                 uint8_t* buffer, size_t buffer_size, ReplaceResult& r) {
  StreamPtr out = create_new_file(path);
  if (!out) {
    r = failure(ReplaceStatus::Failed, errno, paths.target);
    return false;
  }
  // A target made from a separate source gets the source's bits, as cp
  // gives them; an existing target keeps its own.
  bool ok = target_is_new ? copy_permissions(paths.source, path, true)
                          : copy_permissions(paths.target, path, false);
  if (!ok) r = failure(ReplaceStatus::Failed, errno, paths.target);
  while (ok) {
    const size_t n = read_block(in, buffer, buffer_size);
    if (n == 0) break;
    if (write_block(*out, buffer, n) != n || stream_error(*out)) ok = false;
  }
  if (ok && stream_error(in)) {
    r = failure(ReplaceStatus::Failed, errno, paths.work);
    ok = false;
  } else if (ok && (!flush_stream(*out) || stream_error(*out) || !sync_stream(*out))) {
    r = failure(ReplaceStatus::Failed, errno, paths.target);
    ok = false;
  } else if (!ok && r.status != ReplaceStatus::Failed) {
    r = failure(ReplaceStatus::Failed, errno, paths.target);
  }
  if (!close_stream(out) && ok) {
    r = failure(ReplaceStatus::Failed, errno, paths.target);
    ok = false;
  }
  if (!ok) remove_file(path);
  return ok;
}

// With a work directory the new release is copied from the work file into a
// file of its own beside the target, written out to the disk, and then takes
// the target's name in one step: exchanged with an existing target, renamed
// to a new one. A crash or a full disk therefore never leaves a torn file
// under the target's name, and no backup is made. The copy that the
// exchange moved aside holds the old release and is deleted.
ReplaceResult copy_onto_target(const EntryPaths& paths, uint8_t* buffer, size_t buffer_size) {
  ReplaceResult r;
  StreamPtr in = open_read(paths.work);
  if (!in) {
    r = failure(ReplaceStatus::Failed, errno, paths.work);
    remove_file(paths.work);
    return r;
  }
  // Patched in place through a link, the file the link leads to is
  // replaced, beside itself; any other target under its own name.
  const std::string& dest = replaced_file(paths);
  const bool target_is_new = !file_exists(dest);
  // A file that is patched keeps the spelling it has on disk.
  const std::string target_name = target_is_new ? dest : host_path(dest);
  PathParts where;
  split_path(dest, where);
  std::string beside = make_unique_name(where.drive + where.dir);
  if (beside.empty()) {
    r = failure(ReplaceStatus::Failed, EEXIST, paths.target);
    close_stream(in);
    remove_file(paths.work);
    return r;
  }
  const bool copied = copy_beside(*in, beside, paths, target_is_new, buffer, buffer_size, r);
  close_stream(in);
  if (!copied) {
    remove_file(paths.work);
    return r;
  }
  // An interruption waits until the names are settled.
  InterruptHold hold;
  bool swapped =
      target_is_new ? rename_file(beside, target_name) : exchange_files(beside, target_name);
  // Without the exchange a link is never written through: it is replaced
  // by the copy.
  bool link_replaced = false;
  if (!swapped && !target_is_new && errno == EINVAL && is_link(target_name)) {
    swapped = link_replaced = remove_file(target_name) && rename_file(beside, target_name);
    if (!swapped) errno = EINVAL;
  }
  if (!swapped) {
    const int error = errno;
    remove_file(beside);
    // Without the exchange the target can only be overwritten in place.
    if (!target_is_new && error == EINVAL && !is_link(target_name))
      return overwrite_target(paths, dest, buffer, buffer_size);
    r = failure(ReplaceStatus::Failed, error, paths.target);
    remove_file(paths.work);
    return r;
  }
  if (!target_is_new && !link_replaced) remove_or_note(beside, r);
  remove_or_note(paths.work, r);
  sync_parent_directory(target_name);
  r.status = ReplaceStatus::Copied;
  return r;
}

// The file systems that cannot give a file a second name answer a link so.
bool link_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS ||
         error == EXDEV;
}

// The backup name after backup's own number (.NNN) that does not exist
// yet; empty when there is none up to .999.
std::string next_backup_name(const std::string& backup) {
  PathParts parts;
  split_path(backup, parts);
  int n = parts.ext.size() == 4 ? std::atoi(parts.ext.c_str() + 1) : kBackupNumbers;
  while (++n < kBackupNumbers) {
    std::string candidate = backup_name(parts, n);
    if (!file_exists(candidate)) return candidate;
  }
  return std::string();
}

// Sets the old release aside under the backup name: a second link where the
// file system has them (linked), else a rename. Both refuse a name that
// exists, so a backup name another program took meanwhile is passed over for
// the next one. False with errno set when no backup could be made.
bool set_aside(EntryPaths& paths, const std::string& old_file, bool& linked) {
  for (;;) {
    linked = link_file(old_file, paths.backup);
    if (linked) {
      remove_on_interrupt(paths.backup);
      return true;
    }
    if (errno != EEXIST) {
      if (!link_unsupported(errno)) return false;
      // Renamed aside, the old release is back under its name before any
      // interruption is acted on (the swap holds them).
      if (rename_file(old_file, paths.backup)) {
        remove_on_interrupt(paths.backup);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    std::string next = next_backup_name(paths.backup);
    if (next.empty()) {
      errno = EEXIST;
      return false;
    }
    paths.backup = std::move(next);
  }
}

}  // namespace

StreamPtr create_new_file(std::string& path) {
  PathParts where;
  split_path(path, where);
  for (;;) {
    // Registered as it is made, so that an interruption deletes it.
    InterruptHold hold;
    StreamPtr s = open_create_new(path);
    if (s) remove_on_interrupt(path);
    if (s || errno != EEXIST) return s;
    std::string next = make_unique_name(where.drive + where.dir);
    if (next.empty()) {
      errno = EEXIST;
      return nullptr;
    }
    path = std::move(next);
  }
}

// The swap. The work file was written out to the disk when it was completed;
// here it takes the permission bits of the file it replaces (or the source's,
// less the umask, when the target is new), and the directory is synced once
// the new release holds the name.
//
// In place, the old release is set aside under the backup name as a second
// link and the new one is exchanged with it in one step, so that the target's
// name holds the old or the new release at every moment, also when the
// program is killed. Where the file system cannot link or exchange, the old
// release is renamed aside and the work file renamed into its place.
ReplaceResult rename_into_place(const EntryPaths& given) {
  // An interruption waits until the names are settled.
  InterruptHold hold;
  EntryPaths paths = given;
  const bool same = same_file(paths);
  // A file that is patched keeps the spelling it has on disk.
  // Through a link, the file it leads to is replaced and the link stays.
  const std::string target_name = same ? host_path(replaced_file(paths)) : paths.target;

  if (!copy_permissions(paths.source, paths.work, !same)) {
    ReplaceResult r = failure(ReplaceStatus::Failed, errno, paths.work);
    remove_file(paths.work);
    return r;
  }
  ReplaceResult done;
  bool linked = false;
  if (same && !set_aside(paths, target_name, linked)) {
    ReplaceResult r = failure(ReplaceStatus::SetAsideFailed, errno, paths.source);
    r.backup = paths.backup;
    remove_file(paths.work);
    return r;
  }
  done.backup = paths.backup;
  if (linked) {
    if (!exchange_files(paths.work, target_name)) {
      const int error = errno;
      // Without the exchange the old release leaves the name for a moment.
      if (error != EINVAL || !remove_file(target_name) || !rename_file(paths.work, target_name)) {
        ReplaceResult r = failure(ReplaceStatus::RenameFailed, error, paths.work);
        r.backup = paths.backup;
        remove_file(paths.work);
        if (file_exists(target_name)) {
          // The old release never left its name; drop its second link.
          remove_file(paths.backup);
          r.old_file_back = true;
        } else {
          r.old_file_back = rename_file(paths.backup, target_name);
          if (!r.old_file_back) keep_on_interrupt(paths.backup);  // the only old release
        }
        return r;
      }
    } else {
      // The work file's name now holds the old release.
      remove_or_note(paths.work, done);
    }
  } else if (!rename_file(paths.work, target_name)) {
    ReplaceResult r = failure(ReplaceStatus::RenameFailed, errno, paths.work);
    r.backup = paths.backup;
    remove_file(paths.work);
    if (same) r.old_file_back = rename_file(paths.backup, target_name);
    if (!r.old_file_back) keep_on_interrupt(paths.backup);  // the only old release
    return r;
  }
  sync_parent_directory(target_name);
  // The old release is not preserved.
  if (same) remove_or_note(paths.backup, done);
  done.status = ReplaceStatus::Renamed;
  return done;
}

void remove_or_note(std::string_view path, ReplaceResult& r) {
  if (remove_file(path)) return;
  const int error = errno;
  if (file_exists(path)) r.not_removed.emplace_back(std::string(path), error);
}

PathsStatus make_entry_paths(const PatchEntry& entry, std::optional<size_t> selected,
                             std::span<const std::string> file_arguments,
                             std::optional<std::string_view> work_option, EntryPaths& paths) {
  // The target's drive and directory come from the selected argument's
  // template; its name and extension were matched against the entry's name.
  PathParts where;
  if (selected) {
    const std::string_view pattern = template_part(file_arguments[*selected]);
    if (!pattern.empty()) {
      PathParts parts;
      split_path(pattern, parts);
      where.drive = parts.drive;
      where.dir = parts.dir;
    }
  }

  // Only the text up to the last separator names the work directory.
  std::string work_prefix = where.drive + where.dir;
  if (work_option) {
    PathParts parts;
    split_path(*work_option, parts);
    work_prefix = parts.drive + parts.dir;
  }

  PathParts name;
  const std::string stored = entry_name(entry);
  if (!stored.empty() && entry.block_id == 0) {
    split_path(name_only(stored), name);
  } else {
    if (file_arguments.empty()) return PathsStatus::NoFileArgument;
    split_path(template_part(file_arguments[0]), name);
  }

  paths.target = merge_path(where.drive, where.dir, name.name, name.ext);
  std::optional<std::string_view> source;
  if (selected) source = source_part(file_arguments[*selected]);
  paths.source = source ? std::string(*source) : paths.target;

  // A file patched in place through a symbolic link is replaced where the
  // link leads, in that file's own directory, so that the swap's names all
  // lie on its file system; the link stays.
  PathParts backup = where;
  backup.name = name.name;
  paths.replaced.clear();
  if (same_file(paths)) {
    std::string destination = link_destination(paths.target);
    if (!destination.empty()) {
      split_path(destination, backup);
      if (!work_option) work_prefix = backup.drive + backup.dir;
      paths.replaced = std::move(destination);
    }
  }

  paths.work = make_unique_name(work_prefix);
  if (paths.work.empty()) return PathsStatus::NoWorkName;

  // The backup search is made for every entry, also when the swap will not
  // use it (a work directory, or a separate source).
  for (int n = 0; n < kBackupNumbers; ++n) {
    std::string candidate = backup_name(backup, n);
    if (!file_exists(candidate)) {
      paths.backup = std::move(candidate);
      return PathsStatus::Ok;
    }
  }
  return PathsStatus::NoBackupName;
}

StreamPtr create_work_file(std::string& work_path) { return create_new_file(work_path); }

void discard_work_file(StreamPtr& work, std::string_view work_path) {
  if (work) close_stream(work);
  if (!work_path.empty()) remove_file(work_path);
}

bool complete_work_file(Stream& work, Stream& old_image, const PatchEntry& entry,
                        uint32_t carried_tail, std::span<const uint8_t> stamp, uint8_t* buffer,
                        size_t buffer_size) {
  // The stamp block goes where the entry says, over what the rebuild wrote.
  // Bytes of it at or past new_length would be overwritten by the tail or
  // cut off below, so they are not written at all: a damaged offset cannot
  // make the work file grow to gigabytes first.
  if (!stamp.empty()) {
    const uint32_t at = ~entry.new_stamp_offset;
    if (at < entry.new_length) {
      const size_t n = std::min<size_t>(stamp.size(), entry.new_length - at);
      if (!seek_stream(work, at) || write_block(work, stamp.data(), n) != n) return false;
    }
  }
  // The whole blocks that followed the old release follow the new one.
  if (carried_tail != 0)
    copy_range(work, old_image, entry.new_length, entry.old_length, carried_tail, buffer,
               buffer_size);
  if (!flush_stream(work) || stream_error(work)) return false;
  // The rebuild may have written up to 7 bytes past new_length.
  if (!set_file_length(work, uint64_t{entry.new_length} + carried_tail)) return false;
  // Written out to the disk before it takes the target's name.
  return sync_stream(work);
}

ReplaceResult replace_target(StreamPtr& work, const EntryPaths& paths, const PatchEntry& entry,
                             bool work_directory, uint8_t* buffer, size_t buffer_size) {
  if (work && !close_stream(work)) {
    ReplaceResult r = failure(ReplaceStatus::Failed, errno, paths.work);
    remove_file(paths.work);
    return r;
  }
  ReplaceResult r = work_directory ? copy_onto_target(paths, buffer, buffer_size)
                                   : rename_into_place(paths);
  if (replaced(r)) date_target(paths, entry);
  return r;
}

}  // namespace brindlex
