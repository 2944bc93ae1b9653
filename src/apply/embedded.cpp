#include "apply/embedded.h"

#include <cerrno>

#include "container/chain.h"
#include "files/paths.h"
#include "verify/checks.h"

namespace brindlex {
namespace {

// errno of a failure that the system did not name (a short read of a file
// that was long enough a moment ago).
int error_or_io(int error) { return error != 0 ? error : EIO; }

// Gives the file at path the date and time; a file that cannot be opened
// keeps the date it has. Opened for reading only: setting the time needs no
// more, and a read-only file can be dated as well.
void date_file(const std::string& path, FileDateTime when) {
  StreamPtr file = open_read(path);
  if (!file) return;
  set_file_time(*file, when);
  close_stream(file);
}

// Where the rewritten file lies: the layout of the target with the block's
// body replaced. All offsets fit the format's 32 bits once built.
struct Layout {
  uint32_t block_offset = 0;  // the prefix's length, unchanged
  uint32_t old_block_end = 0;  // in the target: where the tail begins
  uint32_t body_length = 0;    // new body with its carried tail
  uint32_t tail_length = 0;    // the blocks behind the patched one
};

// Builds the rewritten file: prefix and tail from the target, the new body
// from the work file, and the trailer with its new length between body and
// tail. The file is written out to the disk and closed; false on any
// failure (errno set).
bool build_rewritten(StreamPtr& out, Stream& target, Stream& work, const Layout& at,
                     BlockTrailer trailer, uint8_t* buffer, size_t buffer_size) {
  copy_range(*out, target, 0, 0, at.block_offset, buffer, buffer_size);
  if (stream_error(*out)) return false;
  copy_range(*out, work, at.block_offset, 0, at.body_length, buffer, buffer_size);
  if (stream_error(*out)) return false;

  // The trailer's length counts the new body and its own 14 bytes; every
  // other field goes back as it was read.
  trailer.length = at.body_length + static_cast<uint32_t>(kTrailerSize);
  uint8_t raw[kTrailerSize];
  write_trailer(trailer, raw);
  const uint32_t trailer_at = at.block_offset + at.body_length;
  if (!seek_stream(*out, trailer_at) || write_block(*out, raw, sizeof raw) != sizeof raw)
    return false;

  copy_range(*out, target, trailer_at + static_cast<uint32_t>(kTrailerSize), at.old_block_end,
             at.tail_length, buffer, buffer_size);
  if (stream_error(*out)) return false;
  // Written out before it takes the target's name, so that a crash leaves
  // the old file or the new one under that name, never a torn one.
  if (!flush_stream(*out) || stream_error(*out) || !sync_stream(*out)) return false;
  return close_stream(out);
}

WriteBackResult failed(EmbeddedStatus status, int error) {
  WriteBackResult r;
  r.status = status;
  r.error = error;
  return r;
}

}  // namespace

EmbeddedStatus extract_block(Stream& target, const EmbeddedBlock& block, uint8_t* buffer,
                             size_t buffer_size, StreamPtr& body) {
  body = open_scratch_file();
  if (!body) return EmbeddedStatus::NoScratch;
  // The trailer is usable (find_block_by_id checked it), so the body's
  // length cannot wrap.
  errno = 0;
  copy_range(*body, target, 0, block.offset, block.trailer.length - kTrailerSize, buffer,
             buffer_size);
  if (stream_error(*body)) {
    const int error = error_or_io(errno);
    close_stream(body);
    errno = error;
    return EmbeddedStatus::ReadFailed;
  }
  rewind_stream(*body);
  return EmbeddedStatus::Done;
}

WriteBackResult write_back_block(StreamPtr& target, const EmbeddedBlock& block, StreamPtr& work,
                                 const PatchEntry& entry, uint32_t carried_tail,
                                 const EntryPaths& paths, uint8_t* buffer, size_t buffer_size,
                                 RestampRecord& restamp) {
  // The work file holds the new body and nothing else is kept of it: it
  // goes on every way out.
  struct WorkGone {
    StreamPtr& work;
    const std::string& path;
    bool armed = true;
    ~WorkGone() {
      if (armed) discard_work_file(work, path);
    }
  } work_gone{work, paths.work};

  // The old block ends where find_block_by_id stepped back from, so within
  // the target; the tail is what follows it.
  const std::optional<uint64_t> target_length = file_length(*target);
  const uint64_t old_block_end = uint64_t{block.offset} + block.trailer.length;
  if (!target_length || *target_length < old_block_end)
    return failed(EmbeddedStatus::ReadFailed, error_or_io(target_length ? 0 : errno));
  const uint64_t tail_length = *target_length - old_block_end;
  // The new body is new_length bytes followed by the carried tail; the
  // rewritten file must stay within the format's 32-bit lengths, which then
  // also bounds the trailer's length.
  const uint64_t body_length = uint64_t{entry.new_length} + carried_tail;
  const uint64_t new_length = uint64_t{block.offset} + body_length + kTrailerSize + tail_length;
  if (!fits_format(new_length)) return failed(EmbeddedStatus::TooLarge, 0);

  const Layout at{block.offset, static_cast<uint32_t>(old_block_end),
                  static_cast<uint32_t>(body_length), static_cast<uint32_t>(tail_length)};

  // A work file in the target's own directory, so that a rename puts it in
  // place.
  PathParts target_parts;
  split_path(replaced_file(paths), target_parts);
  WriteBackResult r;
  r.rewritten_path = make_unique_name(target_parts.drive + target_parts.dir);
  if (r.rewritten_path.empty()) return failed(EmbeddedStatus::NoWorkName, 0);
  StreamPtr out = create_new_file(r.rewritten_path);
  if (!out) {
    r.status = EmbeddedStatus::CreateFailed;
    r.error = errno;
    return r;
  }
  // Its permission bits before its sync, so that they reach the disk with it
  // (the swap gives them again).
  copy_permissions(paths.source, r.rewritten_path, false);
  errno = 0;
  if (!build_rewritten(out, *target, *work, at, block.trailer, buffer, buffer_size)) {
    r.status = EmbeddedStatus::WriteFailed;
    r.error = error_or_io(errno);
    if (out) close_stream(out);
    remove_file(r.rewritten_path);
    return r;
  }

  // The target was only read; it is closed before its name moves.
  close_stream(target);
  EntryPaths swap;
  swap.source = paths.source;
  swap.target = paths.source;
  swap.work = r.rewritten_path;
  swap.backup = paths.backup;
  swap.replaced = paths.replaced;
  r.swap = rename_into_place(swap);
  if (!replaced(r.swap)) {
    r.status = EmbeddedStatus::SwapFailed;
    r.error = r.swap.error;
    return r;
  }

  // The file keeps the date and time it had, although its contents changed.
  // A date the system could not give as a DOS date cannot be given back.
  if (block.date_time) {
    date_file(paths.source, *block.date_time);
    restamp.set = true;
    restamp.path = paths.source;
    restamp.date_time = *block.date_time;
  }
  // The body's work file goes too; one that stays is named by the driver.
  work_gone.armed = false;
  if (work) close_stream(work);
  remove_or_note(paths.work, r.swap);
  return r;
}

void restamp_at_end(const RestampRecord& record) {
  if (record.set) date_file(record.path, record.date_time);
}

}  // namespace brindlex
