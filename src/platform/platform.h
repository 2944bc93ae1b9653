// The platform layer: the only code that talks to the operating system.
//
// It offers the services the rest of Brindlex was written against: console
// output, buffered binary streams with an error indicator, file lengths,
// dates and times, renames that never replace, removal, existence tests,
// scratch files and unique names. Positions inside the layer are 64-bit;
// callers check them against the format's 32-bit lengths.
//
// Operations report failure as a value and print nothing (report_error is the
// one exception: printing is its job). On failure errno holds the reason, so
// that a later report_error can name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex {

// ---------------------------------------------------------------- console

// Writes the bytes as they stand, unbuffered, to the standard error handle.
void write_err_text(std::string_view text);
// Writes a value in decimal, no sign, no leading zeros or blanks.
void write_err_number(uint32_t value);
// A progress line: the value as write_err_number writes it, then the text,
// in one write (a progress line comes every few KiB; two writes each cost
// the checksum pass of a 10 MB file some 2,000 system calls).
void write_err_progress(uint32_t value, std::string_view text);
// A value in decimal with at least width characters, zeros put between the
// sign and the digits, as "%0*d" writes it.
std::string decimal_text(int64_t value, size_t width = 0);
// Writes the bytes as they stand to the standard output (the help text).
void write_out_text(std::string_view text);
// Writes text, ": ", the system's text for errno and "\n"; for an empty text
// only the system's text and "\n".
void report_error(std::string_view text);
// The text report_error gives for an error number: the same words whichever
// C library or host the program runs on.
std::string error_text(int number);

// Test seam: while set, console output is appended to these strings instead
// of going to the file descriptors. Pass nullptr to restore.
void capture_console(std::string* err, std::string* out);
// The strings capture_console set (nullptr: none), so that a capture can be
// nested and the outer one restored.
std::pair<std::string*, std::string*> console_capture();

// ---------------------------------------------------------------- arguments

// The program's arguments as UTF-8, argument 0 first. POSIX hosts take argv
// as the shell split it; Windows splits its command line as its own
// programs do (CommandLineToArgvW) and gives the program's own path as
// argument 0.
std::vector<std::string> program_arguments(int argc, char** argv);

// ---------------------------------------------------------------- faults

// Test seam for fault injection. Before each operation of these kinds the
// hook (when set) is asked; when it answers true the operation fails as the
// system would (ENOSPC for Write, Flush and Sync, EIO otherwise, or the
// errno the hook set) without doing anything.
enum class FaultPoint {
  Create,   // a stream opened with create (work file, target of a copy)
  Write,    // one write(2) of buffered data
  Flush,    // an explicit flush_stream
  Sync,     // fsync of a file or a directory
  Rename,   // rename_file
  Remove,   // remove_file
  Scratch,  // open_scratch_file
};
using FaultHook = std::function<bool(FaultPoint, std::string_view path)>;
void set_fault_hook(FaultHook hook);

// ---------------------------------------------------------------- streams

// A buffered binary stream over a file, a scratch file or memory.
// The fields are public only for the inline fast paths below; everything
// else goes through the functions.
struct Stream {
  int fd = -1;                // -1 for a memory stream
  bool memory = false;        // a memory stream: buf is the whole content
  bool can_read = false;
  bool can_write = false;
  bool error = false;         // sticky error indicator, like ferror
  bool at_end = false;        // a read met the end of the data
  std::string path;           // host path as opened (empty for scratch/memory)

  std::vector<uint8_t> buf;   // the buffer (or, for memory, the content)
  size_t buf_size = 5000;     // buffering granularity for file streams
  uint64_t buf_origin = 0;    // file offset of buf[0]
  size_t rpos = 0;            // next byte to read from buf
  size_t rend = 0;            // end of readable bytes in buf
  size_t wpos = 0;            // next byte to write into buf
  size_t wend = 0;            // writes may go up to here without the slow path
  size_t dirty_begin = 0;     // buf[dirty_begin, dirty_end) awaits writing
  size_t dirty_end = 0;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();  // flushes (errors ignored) and closes
};
using StreamPtr = std::unique_ptr<Stream>;

// Opening yields no stream on failure (errno set). A path names a regular
// file; a directory or other special file is refused (EISDIR or EINVAL).
// Paths go through the host conversion: '\' becomes '/', and a component that
// does not exist as written resolves to the one entry of its directory whose
// name equals it with ASCII case ignored (an exact spelling wins; several
// candidates without one count as not found).
StreamPtr open_read(std::string_view path);            // existing, read only
StreamPtr open_update(std::string_view path);          // existing, read and write
StreamPtr open_create(std::string_view path);          // created or truncated, read and write
StreamPtr open_create_write(std::string_view path);    // created or truncated, write only
// Created, read and write, only when no entry of that name exists (a link
// included, which is never followed): in one step, so that of two programs
// racing for a name exactly one gets it. EEXIST when it is taken.
StreamPtr open_create_new(std::string_view path);
// A new empty read-write stream that vanishes when closed (or when the
// program dies).
StreamPtr open_scratch_file();
// A memory stream holding a copy of data, readable and writable, positioned
// at 0. Writes past the end grow it.
StreamPtr open_memory(std::span<const uint8_t> data = {});
// The content of a memory stream (after pending writes).
const std::vector<uint8_t>& memory_contents(Stream& s);

// Closes the stream; false when pending data could not be written or the
// close failed.
bool close_stream(StreamPtr& s);

// Sets the buffer size (the streams of a rebuild use 5000 bytes). Flushes
// first.
void set_buffer(Stream& s, size_t size);

int stream_get_slow(Stream& s);
void stream_put_slow(Stream& s, uint8_t byte);

// One byte, or -1 at the end of the data or on error.
inline int stream_get(Stream& s) {
  if (s.rpos < s.rend) return s.buf[s.rpos++];
  return stream_get_slow(s);
}
// One byte; a failure sets the error indicator.
inline void stream_put(Stream& s, uint8_t byte) {
  if (s.wpos < s.wend) {
    s.buf[s.wpos++] = byte;
    if (s.wpos > s.dirty_end) s.dirty_end = s.wpos;
    return;
  }
  stream_put_slow(s, byte);
}

// Reads up to n bytes; returns how many were read (short at the end).
size_t read_block(Stream& s, void* data, size_t n);
// Writes n bytes; returns how many were accepted. A failure sets the error
// indicator (it may show only at the next flush).
size_t write_block(Stream& s, const void* data, size_t n);

bool seek_stream(Stream& s, uint64_t offset);          // from the start
bool seek_relative(Stream& s, int64_t delta);          // from the current position
uint64_t tell_stream(const Stream& s);
void rewind_stream(Stream& s);                          // seek to 0, clear error and end
bool flush_stream(Stream& s);                           // false and error set when a write failed
inline bool stream_error(const Stream& s) { return s.error; }
void clear_stream_error(Stream& s);

// Length of the open file (pending writes included).
std::optional<uint64_t> file_length(Stream& s);
// Cuts the file or extends it with zero bytes.
bool set_file_length(Stream& s, uint64_t length);
// Writes buffered data and fsyncs the file.
bool sync_stream(Stream& s);

// ---------------------------------------------------------------- mapped images

// A read-only view of the first bytes of an open stream: a mapping of its
// file, or the content of a memory stream. It stays valid while the record
// lives and the stream stays open and unchanged.
struct MappedImage {
  std::span<const uint8_t> bytes;
  void* base = nullptr;  // the host's mapping (none for a memory stream or no bytes)
  size_t mapped = 0;

  MappedImage() = default;
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;
  ~MappedImage();  // unmaps
};

// Maps the first length bytes of the stream (fewer when it is shorter),
// after writing out what its buffer holds. False (errno set) when the file
// cannot be mapped.
bool map_image(Stream& s, uint64_t length, MappedImage& image);

// ---------------------------------------------------------------- scratch memory

// A fresh buffer of size bytes that its user fills whole. A large one is
// allocated with its pages present: a fault on each page as it is first
// written costs more than making them all present in one call.
struct ScratchBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t mapped = 0;  // the host's mapping (0: allocated on the heap)

  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();  // frees it
};

// False when the memory cannot be had.
bool make_scratch_buffer(size_t size, ScratchBuffer& buffer);

// ---------------------------------------------------------------- dates

// DOS packed date in the high 16 bits, packed time in the low 16 bits:
// date = (year - 1980) << 9 | month << 5 | day,
// time = hour << 11 | minute << 5 | second / 2, in local time.
using FileDateTime = uint32_t;
inline uint16_t dos_date(FileDateTime t) { return static_cast<uint16_t>(t >> 16); }
inline uint16_t dos_time(FileDateTime t) { return static_cast<uint16_t>(t & 0xFFFF); }
inline FileDateTime make_file_date_time(uint16_t date, uint16_t time) {
  return (static_cast<uint32_t>(date) << 16) | time;
}
// The file's modification time; none when DOS cannot represent it (before
// 1980 or after 2107) or the query fails.
std::optional<FileDateTime> get_file_time(Stream& s);
// Sets the modification time (access time untouched). Flushes buffered data
// first, so that closing cannot move the time again.
bool set_file_time(Stream& s, FileDateTime when);
// The same for a path (for files that are not open).
std::optional<FileDateTime> get_path_time(std::string_view path);
// Whether the packed fields name a date and a time of day (a month 1 to 12,
// a day that month has, ...): a patch may store zeros, or worse.
bool is_file_date_time(FileDateTime when);

// ---------------------------------------------------------------- names

// Renames; never replaces an existing file (RENAME_NOREPLACE, or link then
// unlink where the file system lacks it). Both names resolve by the case
// rule; a new name keeps the spelling given.
bool rename_file(std::string_view from, std::string_view to);
// Gives an existing file a second name; never replaces. Counts as a Rename
// for the fault hook.
bool link_file(std::string_view existing, std::string_view new_name);
// Swaps the files of two existing names in one step (RENAME_EXCHANGE), so
// that neither name is ever missing. False with EINVAL where the file system
// cannot. Counts as a Rename for the fault hook.
bool exchange_files(std::string_view a, std::string_view b);
bool remove_file(std::string_view path);
bool file_exists(std::string_view path);  // any entry, a link that leads nowhere included
bool is_directory(std::string_view path);
// True when path names a regular file, symbolic links followed. Else false
// with errno: EISDIR for a directory, EINVAL for a device, FIFO or socket,
// or the reason the system gave for not finding it.
bool is_regular_file(std::string_view path);
// True when the entry path names is itself a symbolic link.
bool is_link(std::string_view path);
// The file that the symbolic link at path leads to, every link on the way
// followed, as an absolute path; empty when path is not a symbolic link or
// its chain leads nowhere.
std::string link_destination(std::string_view path);

// Gives the file at path (a new file the run made) the permission bits of
// model_path. Without apply_umask model_path is the file that path replaces:
// path also takes its owner and group where the caller may set them, and
// where it cannot, the set-user-id and set-group-id bits are dropped. With
// apply_umask path is a new file made from the source model_path, as cp
// makes one: the caller's, with the source's bits less the umask and no
// set-id bits.
bool copy_permissions(std::string_view model_path, std::string_view path, bool apply_umask);
// fsync of the directory that holds path, so that a rename in it is durable.
bool sync_parent_directory(std::string_view path);

// dir_prefix followed by "_T_NNNNN.TMP", NNNNN a run-wide counter that grows
// by one before every try (the first try ends in 00001); existing names are
// skipped. Empty when the 99999 names are used up. Only a candidate: another
// program may take the name before it is created, so it is created with
// open_create_new, and on EEXIST the next name is tried.
std::string make_unique_name(std::string_view dir_prefix);
void reset_unique_name_counter();  // tests only

// The path handed to the operating system for a program path: '\' turned
// into '/', components resolved by the case rule where they exist.
std::string host_path(std::string_view path);

// The program's own executable: /proc/self/exe, falling back to argv0.
std::string own_executable_path(std::string_view argv0);

// Local time zone rules changed (tests set TZ and call this).
void reload_time_zone();

// ---------------------------------------------------------------- directory trees

// A directory held open, in which the files of a directory tree are found
// by name. Names given with a Directory are single components taken as
// spelled (no case rule, no '\' conversion); a symbolic link among them is
// never followed, so nothing reached through a Directory lies outside the
// tree it was opened from.
struct Directory {
  int fd = -1;
  std::string path;  // as opened, then the components below: for messages and the fault hook

  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();
};
using DirectoryPtr = std::unique_ptr<Directory>;

// The path of an entry of dir, as messages and the fault hook name it.
inline std::string path_in(const Directory& dir, std::string_view name) {
  std::string path = dir.path;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// A tree run holds a handle on every directory it works in until its files
// are swapped in; this raises the process's limit on open files as far as
// the system allows (the soft limit to the hard one), so that a tree of more
// directories than the usual limit of 1024 is not refused half-way.
void allow_many_open_files();

// The directory at path, a path typed by the user (the host conversion and
// the case rule apply, and a link in it is followed: the user chose it).
DirectoryPtr open_directory(std::string_view path);
// The directory at relative beneath base, '/'-separated components each
// opened relative to the one before it and none followed when it is a
// symbolic link (ELOOP; ENOTDIR for another file that is no directory). An
// empty relative gives base's directory again. With made, a component that
// does not exist is created (permission bits 0777 less the umask; a Create
// for the fault hook) and its path relative to base appended to made.
DirectoryPtr open_directory_beneath(Directory& base, std::string_view relative,
                                    std::vector<std::string>* made = nullptr);
// A regular file in dir; a symbolic link is refused (ELOOP).
StreamPtr open_read_in(Directory& dir, std::string_view name);
StreamPtr open_update_in(Directory& dir, std::string_view name);
// A file that is to be replaced or removed, opened for reading. What would
// keep the system from replacing or deleting it later is met now, before any
// work is done: on Windows its read-only attribute, and another process that
// holds it open without letting it be deleted.
StreamPtr open_replaceable_in(Directory& dir, std::string_view name);
// A new regular file in dir, for reading and writing, with the permission
// bits mode less the umask; never an existing name, a link included
// (EEXIST).
StreamPtr create_in(Directory& dir, std::string_view name, unsigned mode);
// Whether dir holds an entry of that name (a symbolic link counts, whatever
// it leads to).
bool exists_in(Directory& dir, std::string_view name);
// Renames within dir, never replacing an existing entry.
bool rename_in(Directory& dir, std::string_view from, std::string_view to);
// Swaps two entries of dir in one step; EINVAL where the file system cannot.
bool exchange_in(Directory& dir, std::string_view a, std::string_view b);
// Removes a file (or a link: never what it leads to).
bool remove_in(Directory& dir, std::string_view name);
// Removes an empty directory.
bool remove_directory_in(Directory& dir, std::string_view name);
// Writes dir's entries out to the disk, so that renames in it are durable.
bool sync_directory(Directory& dir);
// A name "_T_NNNNN.TMP" that dir does not hold, from the counter that
// make_unique_name uses; empty when they are used up.
std::string unique_name_in(Directory& dir);
// The permission bits of an open file, and setting them (chmod as the
// system gives it: no umask).
std::optional<unsigned> file_mode(Stream& s);
bool set_stream_mode(Stream& s, unsigned mode);
// Gives the file open as s the owner and group of the file open as model,
// as far as the caller may (root may; a user may keep a group of their own).
// False when either could not be kept: the caller then drops the set-id
// bits. Changing the owner clears them, so the bits are set after this.
bool copy_owner(Stream& model, Stream& s);

// ---------------------------------------------------------------- interruption

// SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and a closed console on
// other hosts) end the run, but first every file registered below is
// deleted; the process then ends as the signal ends it. Installed once at
// the start of a run.
void install_interrupt_cleanup();
// Registers a file the run made and must not leave behind (a work file, a
// copy beside a target, a backup link). remove_file and rename_file drop a
// name from the list themselves; keep_on_interrupt drops a file that is to
// stay.
void remove_on_interrupt(std::string_view path);
void keep_on_interrupt(std::string_view path);
// While one lives, the interrupting signals wait and are acted on when it
// ends: a swap's renames are never cut in two.
struct InterruptHold {
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

// ---------------------------------------------------------------- patch maker

// What only brindlex-make needs from the host.

// Names of the entries of a directory ("." and ".." left out), sorted; none
// when it cannot be read.
std::optional<std::vector<std::string>> list_directory(std::string_view path);
// Renames from to to, replacing a file that to already names: the maker puts
// a finished output in place this way.
bool replace_file(std::string_view from, std::string_view to);
// Sets the permission bits (0755 for a self-contained patch program).
bool set_file_mode(std::string_view path, unsigned mode);
// True when the standard error handle is a terminal.
bool stderr_is_terminal();
// Large blocks (1 MiB and more) go back to the host when they are freed,
// whichever thread freed them, so that the buffers of one stage do not stay
// resident through the next.
void return_large_blocks();


// The path's modification time; a time before 1980 or after 2107, which DOS
// cannot hold, is moved to the nearest one it can (1980-01-01 00:00:00 or
// 2107-12-31 23:59:58) and moved set. None when the query fails.
std::optional<FileDateTime> get_path_time_nearest(std::string_view path, bool& moved);

// A new file, created exclusively (an existing name, a link included, is
// never opened) and opened for writing, under a name no other process takes:
// dir_prefix + stem + ".PID.N.tmp", N counting up past names that exist.
// name receives it. No stream (errno set) when it cannot be created.
StreamPtr create_unique_file(std::string_view dir_prefix, std::string_view stem, std::string& name);

// What a path names. A final link is not followed unless follow_links.
enum class PathKind { Missing, Regular, Directory, Link, Other };
struct PathIdentity {
  PathKind kind = PathKind::Missing;
  uint64_t device = 0;  // with inode: equal for two names of the same file
  uint64_t inode = 0;
};
// Missing when nothing has the name; none (errno set) when it cannot be
// told, e.g. a directory on the way cannot be searched.
std::optional<PathIdentity> path_identity(std::string_view path, bool follow_links);
// The permission bits of what path names (a link followed); none (errno
// set) when it cannot be told.
std::optional<unsigned> path_mode(std::string_view path);
// The absolute path with every link resolved; none (errno set) when some
// component does not exist.
std::optional<std::string> resolved_path(std::string_view path);

}  // namespace brindlex
