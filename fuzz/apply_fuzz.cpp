// The whole applier run (run_brindlex, in this process) on a temporary
// directory holding the fixture's files, with the input as the patch: its
// first byte chooses the command line (fixture.h), the rest is the patch
// file, or the block appended to a self-contained patch. Patches that
// declare more than a megabyte of new bytes are passed over.
//
// After every run: the exit status is 0 or 1, no file exists but the
// fixture's files, the patch, the target a file argument names and what a
// tree patch's paths name (no work file, no backup, nothing outside the
// directory), the work directory is
// empty, no file has grown past what the patch could make, and every file
// the run opened is closed again. For a patch of one entry, every file the
// run changed or made is what the plain model (tests/model) rebuilds from a
// fixture file, so a section the model calls damaged is never applied. A
// tree patch with packed entries says and does exactly what the same
// patch does with each pack replaced by the sections it holds, and a tree
// patch of compact entries what it does with them packed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "container/chain.h"
#include "apply/pack_writer.h"
#include "apply/packed.h"
#include "container/compact.h"
#include "container/entry_table.h"
#include "container/records.h"
#include "driver/driver.h"
#include "fixture.h"
#include "platform/platform.h"
#include "plain_rebuild.h"

namespace {

using namespace brindlex;
namespace fs = std::filesystem;

fs::path g_root;  // holds run/ and nothing else

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "apply_fuzz: %s\n", what);
    std::abort();
  }
}

void write_bytes(const fs::path& path, const fuzz::Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "cannot write a fixture file");
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// 2024-03-14 10:30:14 UTC, the old releases' date.
void date_old(const fs::path& path) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 1710412214;
  times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

fuzz::Bytes read_bytes(const fs::path& path) {
  fuzz::Bytes data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  uint8_t buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) != 0;) data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  return data;
}

// Where the first entry section begins: at 0 in a patch file, at the last
// block's first byte in a self-contained patch.
std::optional<uint64_t> first_section(const fuzz::Bytes& source, bool self) {
  if (!self) return 0;
  StreamPtr s = open_memory(source);
  if (!seek_last_block(*s)) return std::nullopt;
  return tell_stream(*s);
}

// A patch of one classic whole-file entry (no stamp block to carry): every file the
// run changed or made holds what the plain model rebuilds from one of the
// fixture's files, which the model does not call damaged.
void compare_with_the_plain_model(const std::vector<PatchEntry>& table, const fuzz::Bytes& source,
                                  bool self, const fs::path& run, const std::string& patch_name) {
  if (table.size() != 1 || table[0].block_id != 0 || is_compact(table[0]) ||
      (table[0].flags & kFlagCarryStamp))
    return;
  const PatchEntry& e = table[0];
  const std::optional<uint64_t> at = first_section(source, self);
  if (!at) return;
  // Every changed or new file is some fixture's rebuild by the model.
  for (const auto& entry : fs::directory_iterator(run)) {
    const std::string name = entry.path().filename().string();
    if (name == patch_name || name == "work") continue;
    const fuzz::Bytes now = read_bytes(entry.path());
    bool explained = false;
    for (const fuzz::FixtureFile& f : fuzz::fixture_files()) {
      if (f.name == name && f.data == now) explained = true;
      if (explained || e.old_length > f.data.size()) continue;
      const model::PlainResult plain = model::plain_rebuild(
          fuzz::Bytes(source.begin() + static_cast<std::ptrdiff_t>(*at), source.end()), e, f.data);
      fuzz::Bytes expected = plain.written;
      expected.resize(e.new_length, 0);
      expected.insert(expected.end(), f.data.begin() + e.old_length, f.data.end());
      // With the check, a file made from this fixture means the model's CRC
      // matched the entry's.
      explained = !plain.damaged && now == expected &&
                  (!entry_has_new_crc(e) || plain.crc == entry_new_crc(e));
    }
    if (!explained) {
      std::fprintf(stderr, "apply_fuzz: %s is not what the plain model rebuilds\n", name.c_str());
      std::abort();
    }
  }
}

// The table as the run reads it: from the patch file, or from the last
// block of a self-contained patch (where the trailer's bytes may complete
// a record that the patch file alone would cut short).
std::vector<PatchEntry> table_of(const fuzz::Bytes& source, bool self) {
  StreamPtr s = open_memory(source);
  std::vector<PatchEntry> table;
  if (self && !seek_last_block(*s)) return table;
  if (read_entry_table(*s, table) != TableStatus::Ok) table.clear();
  return table;
}

// The new bytes the entries of a patch declare in all.
uint64_t declared_new_bytes(const std::vector<PatchEntry>& table) {
  uint64_t total = 0;
  for (const PatchEntry& e : table) total += e.new_length;
  return total;
}

// The file name an entry's stored name gives: up to its first NUL, its last
// component when it carries a directory.
std::string stored_file_name(const PatchEntry& e) {
  std::string name;
  for (uint8_t c : e.name) {
    if (c == 0) break;
    name.push_back(static_cast<char>(c));
  }
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The patch with each pack that reads back whole replaced by the sections
// it holds, when that makes a patch of tree entries (a path, an operation
// other than patching, a base) and so one whose run is all or nothing as
// the packed patch's is; none for a patch without such a pack.
std::optional<fuzz::Bytes> unpacked_tree(const fuzz::Bytes& patch) {
  StreamPtr s = open_memory(patch);
  std::vector<PatchEntry> table;
  if (read_entry_table(*s, table) != TableStatus::Ok) return std::nullopt;
  fuzz::Bytes out;
  bool any_pack = false, tree = false;
  uint64_t pos = 0;
  auto is_tree_entry = [](Stream& in, uint64_t at, const PatchEntry& e) {
    if (!is_compact(e)) return false;
    const std::optional<CompactHeader> h = read_header_at(in, at, e);
    return h && (!h->path.empty() || h->operation != kCompactPatch || (h->flags & kHasBase));
  };
  for (const PatchEntry& e : table) {
    size_t header_size = 0;
    const std::optional<CompactHeader> h =
        is_compact(e) ? read_header_at(*s, pos, e, &header_size) : std::nullopt;
    std::vector<uint8_t> content;
    std::vector<PackedMember> members;
    if (h && h->operation == kCompactPack &&
        read_pack(*s, pos, e, *h, header_size, content, members) == PackStatus::Ok) {
      any_pack = true;
      StreamPtr in = open_memory(content);
      for (const PackedMember& m : members) tree = tree || is_tree_entry(*in, m.pos, m.record);
      out.insert(out.end(), content.begin(), content.end());
    } else {
      tree = tree || is_tree_entry(*s, pos, e);
      const auto at = [&](uint64_t p) {
        return patch.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(p, patch.size()));
      };
      out.insert(out.end(), at(pos), at(pos + e.section_size));
    }
    pos += e.section_size;
  }
  if (!any_pack || !tree) return std::nullopt;
  return out;
}

// The first component of every path that the patch's compact headers
// name, packed members' too: the names a tree patch may make in the
// directory (its new files, and the directories its directory sections
// make).
std::set<std::string> tree_top_names(const fuzz::Bytes& patch) {
  std::set<std::string> names;
  StreamPtr s = open_memory(patch);
  std::vector<PatchEntry> table;
  if (read_entry_table(*s, table) != TableStatus::Ok) return names;
  const auto add = [&](const std::optional<CompactHeader>& h) {
    if (h && !h->path.empty()) names.insert(h->path.substr(0, h->path.find('/')));
  };
  uint64_t pos = 0;
  for (const PatchEntry& e : table) {
    size_t header_size = 0;
    const std::optional<CompactHeader> h =
        is_compact(e) ? read_header_at(*s, pos, e, &header_size) : std::nullopt;
    add(h);
    std::vector<uint8_t> content;
    std::vector<PackedMember> members;
    if (h && h->operation == kCompactPack &&
        read_pack(*s, pos, e, *h, header_size, content, members) == PackStatus::Ok) {
      StreamPtr in = open_memory(content);
      for (const PackedMember& m : members)
        if (is_compact(m.record)) add(read_header_at(*in, m.pos, m.record));
    }
    pos += e.section_size;
  }
  return names;
}

// A tree patch of two or more compact entries and no pack, its sections
// packed into one; none for any other patch.
std::optional<fuzz::Bytes> packed_tree(const fuzz::Bytes& patch) {
  StreamPtr s = open_memory(patch);
  std::vector<PatchEntry> table;
  if (read_entry_table(*s, table) != TableStatus::Ok || table.size() < 2) return std::nullopt;
  std::vector<fuzz::Bytes> sections;
  bool tree = false;
  uint64_t pos = 0;
  for (const PatchEntry& e : table) {
    if (!is_compact(e) || e.section_size < kEntrySize || pos + e.section_size > patch.size())
      return std::nullopt;
    const std::optional<CompactHeader> h = read_header_at(*s, pos, e);
    if (h && h->operation == kCompactPack) return std::nullopt;
    tree = tree || (h && (!h->path.empty() || h->operation != kCompactPatch || (h->flags & kHasBase)));
    sections.emplace_back(patch.begin() + static_cast<std::ptrdiff_t>(pos),
                          patch.begin() + static_cast<std::ptrdiff_t>(pos + e.section_size));
    pos += e.section_size;
  }
  if (!tree) return std::nullopt;
  fuzz::Bytes packed = write_pack_section(sections, 1);
  if (packed.empty()) return std::nullopt;
  return packed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/brindlex-fuzz-XXXXXX";
  require(mkdtemp(templ) != nullptr, "no temporary directory");
  g_root = templ;
  fs::create_directory(g_root / "run");
  setenv("TZ", "UTC", 1);
  reload_time_zone();
  umask(022);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<fuzz::ArgSet>& sets = fuzz::arg_sets();
  const fuzz::ArgSet& set = sets[data[0] % sets.size()];
  const fuzz::Bytes patch(data + 1, data + size);
  const auto source_of = [&](const fuzz::Bytes& p) {
    if (!set.self) return p;
    fuzz::Bytes b = fuzz::pseudo_random(300, 99);
    b[0] = 'M';
    b[1] = 'Z';
    fuzz::append_block(b, p);
    return b;
  };
  const fuzz::Bytes source = source_of(patch);
  const std::vector<PatchEntry> table = table_of(source, set.self);
  if (declared_new_bytes(table) > fuzz::kNewBytesCap) return 0;
  // Packed entries count with their own new bytes.
  const std::optional<fuzz::Bytes> unpacked = unpacked_tree(patch);
  if (unpacked && declared_new_bytes(table_of(source_of(*unpacked), set.self)) > fuzz::kNewBytesCap)
    return 0;

  const fs::path run = g_root / "run";
  const std::string patch_name = set.self ? "SELF.EXE" : "p.bdf";
  struct Outcome {
    int status;
    std::string err;
    std::map<std::string, fuzz::Bytes> files;  // the run directory's, the patch left out
  };
  const auto run_patch = [&](const fuzz::Bytes& patch_source) {
    // A fresh directory: the fixture's files, dated as old releases, an empty
    // work directory and the patch.
    reset_unique_name_counter();
    for (const auto& e : fs::directory_iterator(run)) fs::remove_all(e.path());
    for (const fuzz::FixtureFile& f : fuzz::fixture_files()) {
      write_bytes(run / f.name, f.data);
      date_old(run / f.name);
    }
    fs::create_directory(run / "work");
    std::vector<std::string> args;
    write_bytes(run / patch_name, patch_source);
    args.push_back(set.self ? patch_name : "");
    args.insert(args.end(), set.args.begin(), set.args.end());

    // The run names its targets relative to the current directory; libFuzzer
    // names its files relative to the one it was started in.
    const size_t descriptors = open_descriptors();
    const int home = open(".", O_RDONLY | O_DIRECTORY);
    require(home >= 0 && chdir(run.c_str()) == 0, "cannot enter the run directory");
    std::string err, out;
    capture_console(&err, &out);
    const int status = set.self ? run_brindlex(args, patch_name) : run_brindlex(args);
    capture_console(nullptr, nullptr);
    require(fchdir(home) == 0, "cannot go back");
    close(home);
    // BRINDLEX_FUZZ_VERBOSE=1 shows each run, for reproducing a finding.
    static const bool verbose = std::getenv("BRINDLEX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "--- status %d\n%s", status, err.c_str());
    require(status == 0 || status == 1, "exit status other than 0 or 1");
    require(open_descriptors() == descriptors, "a file of the run is still open");
    Outcome o{status, err, {}};
    for (const auto& e : fs::directory_iterator(run))
      if (e.is_regular_file() && e.path().filename() != patch_name)
        o.files[e.path().filename().string()] = read_bytes(e.path());
    return o;
  };
  const Outcome outcome = run_patch(source);
  uint64_t largest = 0;
  for (const fuzz::FixtureFile& f : fuzz::fixture_files())
    largest = std::max<uint64_t>(largest, f.data.size());

  require(names_in(g_root) == std::set<std::string>{"run"}, "a file outside the directory");
  require(names_in(run / "work").empty(), "a file left in the work directory");
  // A tree patch makes what its paths name; a file argument of the form
  // file;source makes a new file, under the name an entry stores or, for an
  // entry without one, the argument's.
  std::set<std::string> allowed = {"A.EXE", "B.DAT", "c.txt", "work", patch_name};
  allowed.merge(tree_top_names(patch));
  for (const std::string& a : set.args) {
    if (a.find(';') == std::string::npos) continue;
    allowed.insert(a.substr(0, a.find(';')));
    for (const PatchEntry& e : table) allowed.insert(stored_file_name(e));
  }
  for (const std::string& name : names_in(run)) {
    if (!allowed.count(name)) {
      std::fprintf(stderr, "apply_fuzz: unexpected file %s\n", name.c_str());
      std::abort();
    }
  }
  compare_with_the_plain_model(table, source, set.self, run, patch_name);
  // A new release is at most what the patch declares plus a carried tail
  // (bytes of the old file).
  const uint64_t bound = largest + size + fuzz::kNewBytesCap;
  for (const auto& e : fs::directory_iterator(run)) {
    if (e.is_regular_file() && e.file_size() > bound) {
      std::fprintf(stderr, "apply_fuzz: %s grew to %ju bytes\n", e.path().filename().c_str(),
                   static_cast<uintmax_t>(e.file_size()));
      std::abort();
    }
  }
  // Packed entries say and do what the same entries do unpacked: the
  // input's packs opened, or a tree patch's entries packed.
  const std::optional<fuzz::Bytes> packed = unpacked ? std::nullopt : packed_tree(patch);
  if (unpacked || packed) {
    const Outcome other = run_patch(source_of(unpacked ? *unpacked : *packed));
    require(other.status == outcome.status, "packed entries end with another exit status");
    require(other.err == outcome.err, "packed entries say something else");
    require(other.files == outcome.files, "packed entries leave other files");
  }
  return 0;
}
