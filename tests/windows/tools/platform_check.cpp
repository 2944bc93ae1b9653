// platform-check DIR: the Windows side of the platform layer on an empty
// scratch directory, checked against what platform.h promises. Prints one
// line per failed check and exits 1 when any failed, else 0.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using namespace brindlex;

// Shared by all the groups below and turned into the exit status by main. A failed check does not
// end the run, so code after one has to cope with a null stream or directory itself.
int failures = 0;

// The errno printed is whatever the last call to set it left behind, so it only means something
// when the failed check involved such a call.
void check(bool ok, const char* what) {
  if (ok) return;
  std::printf("failed: %s (errno %d)\n", what, errno);
  ++failures;
}

// Rewinds first, so it also works on a stream that was just written. It returns at most 64 bytes,
// enough for the short texts used here, and leaves the position moved.
std::string text_of(Stream& s) {
  std::string out(64, '\0');
  seek_stream(s, 0);
  out.resize(read_block(s, out.data(), out.size()));
  return out;
}

// The result of the close counts too: a file whose close fails is not taken as made.
bool put(const std::string& path, const std::string& text) {
  StreamPtr s = open_create(path);
  return s && write_block(*s, text.data(), text.size()) == text.size() && close_stream(s);
}

std::string got(const std::string& path) {
  StreamPtr s = open_read(path);
  return s ? text_of(*s) : std::string("(none)");
}

// The names in dir, by the system's own listing.
std::vector<std::string> entries(const std::string& dir) {
  // Stays empty when the listing cannot start, the same answer as for an empty directory.
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return names;
}

// One path uses a backslash and the other a slash, so both separators are exercised. The steps
// depend on each other: after the exchange Alpha.TXT holds "beta", and the later checks need both
// files in place.
void names(const std::string& dir) {
  const std::string a = dir + "\\Alpha.TXT", b = dir + "/beta.txt";
  check(put(a, "alpha") && put(b, "beta"), "files made");
  check(file_exists(dir + "\\ALPHA.txt"), "a name is found in another case");
  check(host_path(dir + "\\ALPHA.txt") == dir + "\\Alpha.TXT", "host_path gives the spelling on disk");
  check(!rename_file(a, b) && errno == EEXIST, "a rename never replaces");
  check(exchange_files(a, b) && got(a) == "beta" && got(b) == "alpha", "exchange swaps the files");
  check(entries(dir).size() == 2, "the exchange leaves no third name");
  check(!open_create_new(a) && errno == EEXIST, "open_create_new refuses an existing name");
  StreamPtr fresh = open_create_new(dir + "\\new.bin");
  check(fresh != nullptr, "open_create_new makes a new name");
  // Closed before the removal below, as an open handle can keep Windows from deleting a file.
  close_stream(fresh);
  check(remove_file(dir + "\\NEW.BIN") && !file_exists(dir + "\\new.bin"), "remove in another case");
  check(is_directory(dir) && !is_directory(a), "is_directory");
  check(!open_read(dir) && errno == EISDIR, "a directory is no file");
  check(!open_read("NUL") && errno == EINVAL, "a device is no file");
  check(remove_file(a) && remove_file(b), "files removed");
}

// A DOS date packs year minus 1980, month and day as 7, 4 and 5 bits; a time packs hour, minute
// and seconds halved as 5, 6 and 5. So 44, 3, 14 is 2024-03-14, and a last field of 7 means 14
// seconds. Only even seconds fit, which is why the times can be compared exactly.
void dates(const std::string& dir) {
  const std::string f = dir + "\\dated";
  check(put(f, "x"), "dated file made");
  StreamPtr s = open_read(f);
  // 2024-03-14 10:30:14 and the last second DOS can hold.
  for (FileDateTime when : {make_file_date_time((44 << 9) | (3 << 5) | 14, (10 << 11) | (30 << 5) | 7),
                            make_file_date_time((127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29)}) {
    check(s && set_file_time(*s, when), "set_file_time");
    check(s && get_file_time(*s) == when, "get_file_time gives back what was set");
    // Asked by path while the stream is still open, so the new time must be visible before the
    // close.
    check(get_path_time(f) == when, "get_path_time too");
  }
  // Day 30 fits the five bits, and 2024 is a leap year whose February ends on the 29th, so only a
  // check against the month's real length refuses it.
  check(s && !set_file_time(*s, make_file_date_time((44 << 9) | (2 << 5) | 30, 0)) && errno == EINVAL,
        "the 30th of February is refused");
  close_stream(s);
  check(remove_file(f), "dated file removed");
}

void streams(const std::string& dir) {
  const std::string f = dir + "\\image";
  std::string big(100000, 'b');
  // A distinct last byte shows that the view reaches the true end of the file.
  big[99999] = 'e';
  check(put(f, big), "image made");
  StreamPtr s = open_update(f);
  check(s && file_length(*s) == big.size(), "file_length");
  {
    // Windows lets no mapped file change its length: the view goes first.
    MappedImage image;
    // Asks for 200000 bytes of a 100000-byte file; the view must stop at the file's own length.
    check(s && map_image(*s, 200000, image) && image.bytes.size() == big.size() &&
              image.bytes[99999] == 'e',
          "map_image maps what the file holds");
  }
  check(s && set_file_length(*s, 10) && file_length(*s) == 10u, "set_file_length cuts");
  close_stream(s);
  // Scratch files live in the temporary directory while open, and are gone
  // when closed.
  char temp[MAX_PATH + 1];
  // GetTempPathA returns the length without the terminating NUL, which is just the count the
  // string needs.
  const std::string temp_dir(temp, GetTempPathA(sizeof temp, temp));
  // The process id keeps scratch files of other running processes out of the count.
  const std::string own = "brindlex-" + std::to_string(GetCurrentProcessId()) + "-";
  auto scratch_names = [&] {
    size_t n = 0;
    for (const std::string& name : entries(temp_dir)) n += name.starts_with(own);
    return n;
  };
  StreamPtr scratch = open_scratch_file();
  check(scratch && write_block(*scratch, "tmp", 3) == 3 && text_of(*scratch) == "tmp", "scratch file");
  check(scratch_names() == 1, "the scratch file is in the temporary directory");
  close_stream(scratch);
  check(scratch_names() == 0, "a closed scratch file is gone");
  check(remove_file(f), "image removed");
}

void trees(const std::string& dir) {
  DirectoryPtr root = open_directory(dir);
  check(root != nullptr, "open_directory");
  // Everything below dereferences root.
  if (!root) return;
  std::vector<std::string> made;
  DirectoryPtr deep = open_directory_beneath(*root, "a/b", &made);
  check(deep && made == std::vector<std::string>{"a", "a/b"}, "open_directory_beneath makes what is missing");
  // The directory a exists by now, so the refusal must come from the ".." and not from a missing
  // part.
  check(!open_directory_beneath(*root, "a/../b") && errno == EINVAL, "'..' is refused");
  check(!open_directory_beneath(*root, "c") && errno == ENOENT, "a missing directory without made");
  if (!deep) return;
  StreamPtr s = create_in(*deep, "F.TXT", 0644);
  check(s && write_block(*s, "tree", 4) == 4 && close_stream(s), "create_in");
  check(!create_in(*deep, "F.TXT", 0644) && errno == EEXIST, "create_in never takes an existing name");
  check(!create_in(*deep, "x\\y", 0644) && errno == EINVAL, "a name with a separator is refused");
  check(exists_in(*deep, "F.TXT") && !exists_in(*deep, "G.TXT"), "exists_in");
  StreamPtr r = open_read_in(*deep, "F.TXT");
  check(r && text_of(*r) == "tree", "open_read_in");
  close_stream(r);
  StreamPtr other = create_in(*deep, "G.TXT", 0644);
  check(other && write_block(*other, "gee", 3) == 3 && close_stream(other), "second file");
  check(!rename_in(*deep, "F.TXT", "G.TXT") && errno == EEXIST, "rename_in never replaces");
  check(exchange_in(*deep, "F.TXT", "G.TXT"), "exchange_in");
  // F.TXT was written as "tree"; reading "gee" through its name proves the swap.
  StreamPtr f = open_update_in(*deep, "F.TXT");
  check(f && text_of(*f) == "gee", "exchange_in swapped the files");
  // The file was created with 0644, yet 0666 is the mode expected back here.
  check(f && file_mode(*f) == 0666u && set_stream_mode(*f, 0755), "modes");
  close_stream(f);
  const std::string tail = unique_name_in(*deep);
  check(tail.starts_with("_T_") && rename_in(*deep, "G.TXT", tail) && exists_in(*deep, tail),
        "unique_name_in and rename_in");
  check(sync_directory(*deep), "sync_directory");
  check(remove_in(*deep, "F.TXT") && remove_in(*deep, tail), "remove_in");
  // The handle on a/b is released before b is removed, and the one on a before a is; Windows can
  // keep a directory in place while a handle to it is open. The order is innermost first, because
  // only an empty directory can be removed.
  deep.reset();
  DirectoryPtr a = open_directory_beneath(*root, "a");
  check(a && remove_directory_in(*a, "b"), "remove_directory_in");
  a.reset();
  check(remove_directory_in(*root, "a"), "remove_directory_in, the top");
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count gets its own status, distinct from the 1 for failed checks.
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  names(dir);
  dates(dir);
  streams(dir);
  trees(dir);
  // Each group removes what it made, so anything left over shows up here.
  check(entries(dir).empty(), "the directory is empty again");
  std::vector<std::string> args = program_arguments(argc, argv);
  check(args.size() == 2 && args[1] == dir && own_executable_path("") == args[0], "program_arguments");
  return failures == 0 ? 0 : 1;
}
