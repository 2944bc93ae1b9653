// brindlex.exe under wine, side by side with the Linux brindlex: the same
// installations and command lines must give the same exit status, the same
// messages byte for byte and the same files with the same dates (tree
// patches with bases and directories among them). Then what only Windows
// has: drives and backslashes, /?, the read-only attribute, a file another
// process holds open, a patch program made for Windows, and tree patches
// checked against the new tree.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "container/compact.h"
#include "container/records.h"
#include "patch_fixture.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBanner = "Brindlex V1.2\r\n\n";

struct Result {
  int status = -1;
  std::string out, err;
};

// What a directory holds: every file's bytes and DOS date, and the
// directories (an entry with directory set).
struct FileState {
  bool directory = false;
  Bytes data;
  std::pair<uint16_t, uint16_t> date;
  bool operator==(const FileState&) const = default;
};
using Tree = std::map<std::string, FileState>;

Tree snapshot(const fs::path& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      tree[name].directory = true;
    } else {
      tree[name] = FileState{false, read_file(e.path().string()), dos_date_time_of(e.path().string())};
    }
  }
  return tree;
}

std::string describe(const Tree& tree) {
  std::string text;
  for (const auto& [name, state] : tree) {
    text += name;
    if (state.directory) {
      text += "/\n";
      continue;
    }
    text += ' ';
    text += std::to_string(state.data.size());
    text += " bytes, dated ";
    text += std::to_string(state.date.first);
    text += ' ';
    text += std::to_string(state.date.second);
    text += '\n';
  }
  return text;
}

Bytes old_of(uint32_t seed, size_t n = 200) { return random_bytes(n, seed); }
Bytes new_of(const Bytes& old) {
  Bytes b = old;
  for (size_t i = 3; i < b.size(); i += 17) b[i] ^= 0x5A;
  b.push_back(0x99);
  return b;
}
EntrySpec timed(const std::string& name, const Bytes& old, const Bytes& neu) {
  return {.name = name, .old_image = old, .new_image = neu, .old_date = kOldDate, .old_time = kOldTime};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The environment of every wine start: the run's own prefix, no debug
// output, and UTF-8 names between wine and the file system.
void prepare_environment() {
  setenv("WINEPREFIX", BRINDLEX_WINE_PREFIX, 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("TZ", "UTC", 1);
  umask(022);
}

// One installation directory (run/) and the programs beside it, on one host.
class Installation {
 public:
  explicit Installation(bool windows) : windows_(windows) { fs::create_directory(dir_.path() / "run"); }

  bool windows() const { return windows_; }
  std::string at(const std::string& name) const { return dir_.file("run/" + name); }
  std::string run_dir() const { return dir_.file("run"); }

  // A file dated as an installed old release, unless told otherwise, in the
  // local time of the zone the test runs in.
  void put(const std::string& name, const Bytes& data, uint16_t date = kOldDate,
           uint16_t time = kOldTime) {
    write_file(at(name), data);
    struct tm local = {};
    local.tm_year = 80 + (date >> 9);
    local.tm_mon = ((date >> 5) & 15) - 1;
    local.tm_mday = date & 31;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 63;
    local.tm_sec = (time & 31) * 2;
    local.tm_isdst = -1;
    tzset();
    const struct timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
    utimensat(AT_FDCWD, at(name).c_str(), times, 0);
  }
  void mkdir(const std::string& name) const { fs::create_directories(at(name)); }
  void remove(const std::string& name) const { fs::remove(at(name)); }

  // A self-contained patch program beside run/: this host's applier with the
  // patch appended. Its path.
  std::string program(const std::string& name, const Bytes& patch) const {
    const std::string path = dir_.file(windows_ ? name + ".exe" : name);
    write_file(path, with_block(read_file(windows_ ? BRINDLEX_EXE : BRINDLEX_BINARY), patch));
    chmod(path.c_str(), 0755);
    return path;
  }

  // Runs the applier (or a program made by program()) in run/.
  Result run(const std::vector<std::string>& args, const std::string& program = "") const {
    std::string binary = program.empty() ? (windows_ ? BRINDLEX_EXE : BRINDLEX_BINARY) : program;
    ProgramResult p;
    if (windows_) {
      std::vector<std::string> wine_args = {binary};
      wine_args.insert(wine_args.end(), args.begin(), args.end());
      p = run_program(BRINDLEX_WINE, "wine64", wine_args, run_dir(), dir_.path());
      // A wine that starts as the shared wineserver ends (a minute after
      // its last client) may run nothing and, with WINEDEBUG=-all, say
      // nothing. brindlex.exe always writes its banner first, so a run
      // without a byte of output never reached it: it is started again.
      if (p.status != 0 && p.out.empty() && p.err.empty())
        p = run_program(BRINDLEX_WINE, "wine64", wine_args, run_dir(), dir_.path());
    } else {
      p = run_program(binary, "brindlex", args, run_dir(), dir_.path());
    }
    return Result{p.status, p.out, p.err};
  }

  Tree tree() const { return snapshot(dir_.path() / "run"); }

 private:
  bool windows_;
  TempDir dir_;
};

// ---------------------------------------------------------------- tree patches

// An installation's tree: files by path, directories as "dir/".
using Layout = std::map<std::string, Bytes>;

Bytes reworked(Bytes b) {
  for (size_t i = 5; i < b.size(); i += 13) b[i] ^= 0x3C;
  b.push_back(7);
  return b;
}
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Twins and directories: a.mjs is a piece of its old self and a piece of the
// new a.js, so its entry is built on a.js's; the new n/b.mjs is a piece of
// the new a.mjs, built on that entry in turn. keep/ loses its one file but
// stays (the new tree has it empty), e/f/ is made, gone/ (with its file and
// its empty inner/) and old/empty/ are no longer there.
const Bytes kJs = random_bytes(600, 11), kMjs = random_bytes(300, 12), kLib = random_bytes(200, 13);
const Bytes kKept = random_bytes(150, 14), kGone = random_bytes(120, 15);
const Bytes kNewJs = reworked(kJs);
const Bytes kNewMjs = cat({slice(kMjs, 0, 100), slice(kNewJs, 50, 300)});
const Bytes kNewB = slice(kNewMjs, 10, 200);

const Layout kOldLayout = {{"a.js", kJs},         {"a.mjs", kMjs},      {"lib/c", kLib},
                           {"keep/x", kKept},     {"gone/g", kGone},    {"gone/inner/", {}},
                           {"old/empty/", {}}};
const Layout kNewLayout = {{"a.js", kNewJs}, {"a.mjs", kNewMjs}, {"n/", {}}, {"n/b.mjs", kNewB},
                           {"keep/", {}},    {"e/", {}},         {"e/f/", {}}, {"old/", {}}};

EntrySpec tree_entry(uint64_t op, const std::string& path, const Bytes& old_image = {},
                     const Bytes& new_image = {}) {
  return {.old_image = old_image, .new_image = new_image, .compact = true, .target = {op, path, 0}};
}
// An entry whose old image is its own old file followed by the new release
// of the entry base.
EntrySpec on_base(uint64_t op, const std::string& path, const Bytes& own, uint64_t base,
                  const Bytes& base_release, const Bytes& new_image, std::vector<CompactMove> moves) {
  return {.old_image = cat({own, base_release}), .new_image = new_image, .compact = true,
          .moves = std::move(moves),
          .target = {op, path, 0, true, base, static_cast<uint32_t>(base_release.size())}};
}

// Lays out the installation anew: everything in run/ but the patch goes.
void lay_out(Installation& i, const Layout& layout) {
  for (const auto& e : fs::directory_iterator(i.run_dir()))
    if (e.path().filename() != "p.bdf") fs::remove_all(e.path());
  for (const auto& [path, data] : layout) {
    if (path.ends_with('/')) {
      i.mkdir(path);
      continue;
    }
    if (path.find('/') != std::string::npos) i.mkdir(path.substr(0, path.rfind('/')));
    i.put(path, data);
  }
}

// A Layout as text, to compare and to show: each path (the directories a
// path lies in too), and for a file its size and a hash of its bytes.
std::string shown(const Layout& given) {
  Layout layout = given;
  for (const auto& [path, data] : given)
    for (size_t slash = path.find('/'); slash != std::string::npos && slash + 1 < path.size();
         slash = path.find('/', slash + 1))
      layout[path.substr(0, slash + 1)];
  std::string text;
  for (const auto& [path, data] : layout) {
    text += path;
    if (!path.ends_with('/')) {
      uint64_t h = 14695981039346656037ULL;
      for (uint8_t b : data) h = (h ^ b) * 1099511628211ULL;
      text += ' ' + std::to_string(data.size()) + " bytes #" + std::to_string(h % 1000000);
    }
    text += '\n';
  }
  return text;
}

Bytes tree_patch() {
  return make_patch({
      tree_entry(kCompactPatch, "a.js", kJs, kNewJs),
      on_base(kCompactPatch, "a.mjs", kMjs, 0, kNewJs, kNewMjs, {{0, 0, 100}, {100, 300 + 50, 300}}),
      tree_entry(kCompactRemove, "lib/c", kLib),
      on_base(kCompactCreate, "n/b.mjs", {}, 1, kNewMjs, kNewB, {{0, 10, 200}}),
      tree_entry(kCompactRemove, "keep/x", kKept),
      tree_entry(kCompactRemove, "gone/g", kGone),
      tree_entry(kCompactMakeDir, "e/f"),
      tree_entry(kCompactMakeDir, "keep"),
      tree_entry(kCompactRemoveDir, "gone"),
      tree_entry(kCompactRemoveDir, "gone/inner"),
      tree_entry(kCompactRemoveDir, "old/empty"),
      tree_entry(kCompactRemoveDir, "lib"),
  });
}

// ---------------------------------------------------------------- side by side

// One step of a scenario: a change to the installation, then a command line
// (for a self-contained program: its arguments).
struct Step {
  std::vector<std::string> args;
  std::function<void(Installation&)> before = nullptr;
  std::optional<Bytes> program_patch = std::nullopt;  // run a program carrying this patch
};

struct Scenario {
  std::string name;
  std::function<void(Installation&)> install;
  std::vector<Step> steps;
  std::string zone = "UTC";  // the local time of both programs
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;

  all.push_back({"StartUp",
                 [](Installation& i) {
                   i.put("empty.bdf", Bytes{});
                   i.mkdir("dir.bdf");
                 },
                 {{{}}, {{"-HELP"}}, {{"-help"}}, {{"-?"}}, {{"-HELP", "x"}}, {{"Sub/PATCH"}},
                  {{"dir"}}, {{"EMPTY"}}, {{"-ii", "-I", "-", "-wA", "-wB", "empty", "-i"}}}});

  all.push_back({"InPlace",
                 [](Installation& i) {
                   const Bytes a = old_of(1, 25000);
                   i.put("TOOL", a);
                   i.put("p.bdf", make_patch({timed("TOOL", a, new_of(a))}));
                 },
                 {{{"p"}}}});

  all.push_back({"FiveBackupsPresent",
                 [](Installation& i) {
                   const Bytes a = old_of(1);
                   i.put("PROG.EXE", a);
                   for (int n = 0; n < 5; ++n)
                     i.put("PROG.00" + std::to_string(n), to_bytes("backup " + std::to_string(n)));
                   i.put("p.bdf", make_patch({timed("PROG.EXE", a, new_of(a))}));
                 },
                 {{{"p"}}}});

  all.push_back({"SeparateSource",
                 [](Installation& i) {
                   const Bytes a = old_of(1);
                   i.put("old.bin", a);
                   i.put("p.bdf", make_patch({timed("A.BIN", a, new_of(a))}));
                   i.put("A.BIN", to_bytes("keep me"));
                 },
                 {{{"p", "A.BIN;old.bin"}},
                  {{"p", "*;old.bin"}, [](Installation& i) { i.remove("A.BIN"); }},
                  {{"p", ";old.bin"}, [](Installation& i) { i.remove("A.BIN"); }}}});

  all.push_back({"WorkDirectory",
                 [](Installation& i) {
                   const Bytes a = old_of(1);
                   i.put("p.bdf", make_patch({{.name = "F", .old_image = a, .new_image = new_of(a)}}));
                   i.mkdir("w");
                   i.put("F", a);
                 },
                 {{{"-ww/", "p"}},
                  {{"-wmissing/", "p"}, [](Installation& i) { i.put("F", old_of(1)); }},
                  {{"-wmissing", "p"}},
                  {{"-ww\\", "p"}, [](Installation& i) { i.put("F", old_of(1)); }}}});

  all.push_back({"Templates",
                 [](Installation& i) {
                   const Bytes a = old_of(1), b = old_of(2), c = old_of(3), d = old_of(4);
                   i.put("A.TXT", a);
                   i.put("B.DOC", b);
                   i.mkdir("sub");
                   i.put("sub/C.TXT", c);
                   i.put("p.bdf", make_patch({{.name = "A.TXT", .old_image = a, .new_image = new_of(a)},
                                              {.name = "B.DOC", .old_image = b, .new_image = new_of(b)},
                                              {.name = "C.TXT", .old_image = c, .new_image = new_of(c)}}));
                   i.put("anything.dat", d);
                   i.put("q.bdf", make_patch({{.name = "", .old_image = d, .new_image = new_of(d)}}));
                 },
                 {{{"p", "*.EXE", "a.txt"}},
                  {{"p", "sub/C*", "?.TXT"}},
                  {{"p", "sub\\*.DOC", "*.DOC"}},
                  {{"q", "anything.dat", "other"}}}});

  all.push_back({"CaseOfNames",
                 [](Installation& i) {
                   const Bytes a = old_of(1), b = old_of(2);
                   i.put("hello.txt", a);
                   i.mkdir("Sub");
                   i.put("Sub/Notes.Txt", b);
                   i.put("P.BDF", make_patch({timed("HELLO.TXT", a, new_of(a)),
                                              timed("NOTES.TXT", b, new_of(b))}));
                 },
                 {{{"p", "HELLO.TXT"}}, {{"P", "SUB/*"}}}});

  all.push_back({"NonAsciiNames",
                 [](Installation& i) {
                   const Bytes a = old_of(1);
                   i.mkdir("\xC3\x9C" "bung");
                   i.put("\xC3\x9C" "bung/A.TXT", a);
                   i.put("p.bdf", make_patch({timed("A.TXT", a, new_of(a))}));
                 },
                 {{{"p", "\xC3\x9C" "bung/*"}}}});

  // Arguments with blanks reach the program whole, as wine quotes them on
  // the command line it hands over.
  all.push_back({"ArgumentsWithBlanks",
                 [](Installation& i) {
                   const Bytes a = old_of(1), b = old_of(2);
                   i.mkdir("My App");
                   i.put("My App/A.TXT", a);
                   i.put("old b.v1", b);
                   i.put("p.bdf", make_patch({timed("A.TXT", a, new_of(a)), timed("B.TXT", b, new_of(b))}));
                 },
                 {{{"p", "My App/A.*", "My App/B.TXT;old b.v1"}}}});

  all.push_back({"TheTimeComparison",
                 [](Installation& i) {
                   const Bytes a = old_of(1);
                   i.put("A", a, kOldDate, kOldTime + 1);  // two seconds later
                   i.put("p.bdf", make_patch({timed("A", a, new_of(a))}));
                 },
                 {{{"p"}}, {{"-s", "p"}}, {{"-i", "p"}}}});

  all.push_back({"TheChecksum",
                 [](Installation& i) {
                   Bytes other = old_of(1);
                   other[50] ^= 1;
                   i.put("A", other);
                   i.put("p.bdf", make_patch({timed("A", old_of(1), new_of(old_of(1)))}));
                 },
                 {{{"-s", "p"}},
                  {{"-is", "p"}, [](Installation& i) { i.put("A", [] { Bytes o = old_of(1); o[50] ^= 1; return o; }(), kNewDate, kNewTime); }}}});

  all.push_back({"AChecksumMismatchStopsTheRun",
                 [](Installation& i) {
                   const Bytes a = old_of(1), b = old_of(2), c = old_of(3);
                   Bytes wrong = a;
                   wrong[0] ^= 0xFF;
                   i.put("A", wrong);
                   i.put("B", b);
                   i.put("C", c);
                   i.put("p.bdf", make_patch({timed("A", a, new_of(a)), timed("B", b, new_of(b)),
                                              timed("C", c, new_of(c))}));
                 },
                 {{{"p"}}}});

  all.push_back({"TheLengthCheckAndTheCarriedTail",
                 [](Installation& i) {
                   const Bytes a = old_of(1, 3000);
                   i.put("p.bdf", make_patch({timed("A", a, new_of(new_of(a)))}));
                   i.put("A", cat({a, {0}}));
                 },
                 {{{"p"}},
                  {{"p"},
                   [](Installation& i) {
                     i.put("A", cat({old_of(1, 3000), with_block(with_block({}, random_bytes(40, 5)),
                                                                 to_bytes("second"))}));
                   }}}});

  all.push_back({"EntriesWithOneName",
                 [](Installation& i) {
                   const Bytes v1 = old_of(1), v2 = new_of(v1), v3 = new_of(v2);
                   const uint16_t t2 = kOldTime + 100;
                   EntrySpec first = timed("F", v1, v2);
                   first.new_time = t2;
                   first.new_date = kOldDate;
                   EntrySpec second = timed("F", v2, v3);
                   second.old_time = t2;
                   i.put("p.bdf", make_patch({first, second}));
                   i.put("F", v1);
                 },
                 {{{"p"}},
                  {{"p"}, [](Installation& i) { i.put("F", new_of(old_of(1)), kOldDate, kOldTime + 100); }},
                  {{"p"}, [](Installation& i) { i.put("F", new_of(old_of(1))); }}}});

  all.push_back({"TheStampBlock",
                 [](Installation& i) {
                   Bytes release = old_of(1, 400);
                   const Bytes marker = {0x2D, 0x63, 0x25, 0x37, 0x40};
                   std::copy(marker.begin(), marker.end(), release.begin() + 100);
                   Bytes neu = release;
                   neu.insert(neu.begin(), 20, 0x11);
                   std::fill(neu.begin() + 126, neu.begin() + 162, 0);
                   EntrySpec spec = timed("S", release, neu);
                   spec.script = {{EditKind::Insert, 20}, {EditKind::Align, 400}};
                   spec.flags = kFlagCarryStamp;
                   spec.stamp_in_new = 120;
                   i.put("p.bdf", make_patch({spec}));
                   Bytes installed = release;
                   installed[104] = 0x23;
                   for (int k = 106; k < 142; ++k) installed[k] = static_cast<uint8_t>(k);
                   i.put("S", installed);
                 },
                 {{{"p"}}}});

  all.push_back({"AnEmbeddedBlock",
                 [](Installation& i) {
                   Bytes body = random_bytes(900, 7);
                   body[0] = 0x22;
                   body[1] = 0x22;
                   Bytes new_body = new_of(body);
                   i.put("HOST.EXE", with_block(with_block(random_bytes(300, 6), random_bytes(50, 8)), body));
                   i.put("p.bdf", make_patch({{.name = "", .old_image = body, .new_image = new_body,
                                               .block_id = 0x2222}}));
                   i.put("q.bdf", make_patch({{.name = "", .old_image = body, .new_image = new_body,
                                               .block_id = 0x3333}}));
                 },
                 {{{"q", "HOST.EXE"}}, {{"p", "HOST.EXE"}}}});

  all.push_back({"DamagedPatches",
                 [](Installation& i) {
                   const Bytes a = old_of(1, 3000), b = old_of(2);
                   i.put("A", a);
                   i.put("B", b);
                   // A separate patch file that ends in a trailer: a bad record.
                   i.put("bad.bdf", with_block(make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)}}), {}));
                   // Streams that end long before the rebuild has what it was promised.
                   Bytes first = make_section({.name = "A", .old_image = a, .new_image = new_of(a)});
                   PatchEntry record = read_entry(first.data());
                   record.decode_count += 100000;
                   write_entry(record, first.data());
                   i.put("short.bdf", cat({first, make_section({.name = "B", .old_image = b, .new_image = new_of(b)})}));
                   // A check of the new release that the rebuilt image fails.
                   Bytes checked = make_section({.name = "B", .old_image = b, .new_image = new_of(b)});
                   record = read_entry(checked.data());
                   set_entry_new_crc(record, 12345);
                   write_entry(record, checked.data());
                   i.put("crc.bdf", checked);
                   // A patch cut inside its first section.
                   const Bytes whole = make_patch({{.name = "B", .old_image = b, .new_image = new_of(b)}});
                   i.put("cut.bdf", Bytes(whole.begin(), whole.begin() + 70));
                 },
                 {{{"bad"}}, {{"short"}}, {{"crc"}}, {{"cut"}}}});

  all.push_back({"ASelfContainedPatch",
                 [](Installation& i) { i.put("APP.EXE", old_of(1)); },
                 {{{}, nullptr, Bytes{}},
                  {{}, nullptr, make_patch({timed("APP.EXE", old_of(1), new_of(old_of(1)))})},
                  {{"-i", "*.EXE"}, nullptr, make_patch({timed("APP.EXE", new_of(old_of(1)), old_of(1))})}}});

  // A tree patch: paths, twins built on bases, new and removed files,
  // directories made and removed; checked, run, run again, run half done
  // (a.js already new, as a kill may leave it) with only the twins
  // selected, refused when the base is neither built nor new, failed all or
  // nothing, and with a file of the user's own in a directory to remove.
  all.push_back({"ATreePatch",
                 [](Installation& i) {
                   i.put("p.bdf", tree_patch());
                   lay_out(i, kOldLayout);
                 },
                 {{{"--check", "p"}},
                  {{"p"}},
                  {{"p"}},
                  {{"p", "*.mjs"},
                   [](Installation& i) {
                     Layout half = kOldLayout;
                     half["a.js"] = kNewJs;
                     lay_out(i, half);
                   }},
                  {{"--check", "p", "*.mjs"}, [](Installation& i) { lay_out(i, kOldLayout); }},
                  {{"p", "*.mjs"}},
                  {{"p"},
                   [](Installation& i) {
                     Layout blocked = kOldLayout;
                     blocked["e"] = kGone;  // a file where a directory is to be made
                     lay_out(i, blocked);
                   }},
                  {{"p"},
                   [](Installation& i) {
                     Layout own = kOldLayout;
                     own["gone/inner/mine"] = kKept;
                     lay_out(i, own);
                   }}}});

  // A file moved: the new b/moved.js and the patched c.js are built on the
  // old release of a/orig.js, which the last entry removes; run, run again,
  // run with the old release edited (nothing changes), with the removal
  // alone selected (it stays for the entry left out), and checked.
  all.push_back({"AMovedFile",
                 [](Installation& i) {
                   const Bytes orig = old_of(21, 700), cjs = old_of(22, 300);
                   EntrySpec moved = on_base(kCompactCreate, "b/moved.js", {}, 2, orig,
                                             cat({reworked(slice(orig, 0, 500)), kKept}),
                                             {{0, 0, 500}});
                   moved.target.base_is_removed = true;
                   EntrySpec patched = on_base(kCompactPatch, "c.js", cjs, 2, orig,
                                               cat({cjs, slice(orig, 500, 200)}),
                                               {{0, 0, 300}, {300, 800, 200}});
                   patched.target.base_is_removed = true;
                   i.put("p.bdf", make_patch({moved, patched,
                                              tree_entry(kCompactRemove, "a/orig.js", orig)}));
                   lay_out(i, {{"a/orig.js", orig}, {"c.js", cjs}});
                 },
                 {{{"--check", "p"}},
                  {{"p"}},
                  {{"p"}},
                  {{"p"},
                   [](Installation& i) {
                     lay_out(i, {{"a/orig.js", reworked(old_of(21, 700))}, {"c.js", old_of(22, 300)}});
                   }},
                  {{"--check", "p"}},
                  {{"p", "orig.js", "c.js"},
                   [](Installation& i) {
                     lay_out(i, {{"a/orig.js", old_of(21, 700)}, {"c.js", old_of(22, 300)}});
                   }}}});

  // Stored paths that would lead out of the tree, or name a drive, a
  // backslash or a NUL: each patch is refused before any file is touched.
  all.push_back({"HostileStoredPaths",
                 [](Installation& i) {
                   lay_out(i, kOldLayout);
                   char name[] = "h0.bdf";
                   for (const std::string& path :
                        {std::string("../x"), std::string("/etc/x"), std::string("a/../../x"),
                         std::string("C:x"), std::string("a\\..\\x"), std::string("x\0y", 3),
                         std::string("lib//x"), std::string("lib/./x")}) {
                     ++name[1];
                     i.put(name, make_patch({tree_entry(kCompactPatch, "a.js", kJs, kNewJs),
                                             tree_entry(kCompactCreate, path, {}, kGone)}));
                   }
                 },
                 {{{"h1"}}, {{"h2"}}, {{"h3"}}, {{"h4"}}, {{"h5"}}, {{"h6"}}, {{"h7"}}, {{"--check", "h8"}}}});

  return all;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The scenarios that date files, in zones with summer time: both programs
// must turn a day's time into local time by the rules of that day (the
// fixture's old release is dated in March, its new one in June; New York
// keeps summer time in both, Berlin in June only).
std::vector<Scenario> zoned_scenarios() {
  std::vector<Scenario> zoned;
  for (const char* zone : {"America/New_York", "Europe/Berlin"}) {
    for (Scenario s : scenarios()) {
      if (s.name != "InPlace" && s.name != "TheTimeComparison" && s.name != "EntriesWithOneName" &&
          s.name != "SeparateSource")
        continue;
      s.zone = zone;
      std::string place = zone;
      place = place.substr(place.find('/') + 1);
      place.erase(std::remove(place.begin(), place.end(), '_'), place.end());
      s.name += "In" + place;
      zoned.push_back(std::move(s));
    }
  }
  return zoned;
}

class SideBySide : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    prepare_environment();
    setenv("TZ", GetParam().zone.c_str(), 1);
  }
};

TEST_P(SideBySide, SameMessagesAndFiles) {
  const Scenario& s = GetParam();
  Installation linux_host(false), windows_host(true);
  s.install(linux_host);
  s.install(windows_host);
  int n = 0;
  for (const Step& step : s.steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    Result r[2];
    Installation* hosts[2] = {&linux_host, &windows_host};
    for (int h = 0; h < 2; ++h) {
      if (step.before) step.before(*hosts[h]);
      const std::string program = step.program_patch ? hosts[h]->program("update", *step.program_patch) : "";
      r[h] = hosts[h]->run(step.args, program);
    }
    EXPECT_EQ(r[1].status, r[0].status);
    EXPECT_EQ(r[1].err, r[0].err);
    EXPECT_EQ(r[1].out, r[0].out);
    const Tree linux_tree = linux_host.tree(), windows_tree = windows_host.tree();
    EXPECT_TRUE(windows_tree == linux_tree) << "Linux:\n" << describe(linux_tree) << "Windows:\n"
                                            << describe(windows_tree);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, SideBySide, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Zones, SideBySide, ::testing::ValuesIn(zoned_scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---------------------------------------------------------------- Windows only

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare_environment(); }
  Installation host_{true};
};

std::string windows_path(const std::string& linux_path) {
  std::string path = "Z:" + linux_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string applied(const std::string& shown) {
  return "100% Checksummed\r\r\n" + shown + " -> new " + shown + "\r\n100% done\r\nnew " + shown +
         " created\r\n";
}

// The platform layer's own checks (platform-check.exe) on an empty directory.
TEST_F(WindowsTest, ThePlatformLayer) {
  const ProgramResult r = run_program(BRINDLEX_WINE, "wine64",
                                      {BRINDLEX_PLATFORM_CHECK, windows_path(host_.run_dir())},
                                      host_.run_dir(), host_.at(".."));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(list_dir(host_.run_dir()).empty());
}

TEST_F(WindowsTest, SlashQuestionMarkAloneShowsTheHelp) {
  const Result help = host_.run({"-help"});
  const Result r = host_.run({"/?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner);
  EXPECT_EQ(r.out, help.out);
  EXPECT_TRUE(r.out.starts_with("Help for Brindlex:\r\n")) << r.out;
  // Not alone, it is a patch file's name.
  EXPECT_EQ(host_.run({"/?", "x"}).err, kBanner + "/?.bdf: No such file or directory\n");
}

TEST_F(WindowsTest, DrivesAndBackslashes) {
  const Bytes a = old_of(1), b = old_of(2);
  host_.mkdir("app");
  host_.mkdir("old");
  host_.mkdir("work");
  host_.put("app/A.TXT", a);
  host_.put("old/B.V1", b);
  host_.put("p.bdf", make_patch({timed("A.TXT", a, new_of(a)), timed("B.TXT", b, new_of(b))}));
  const std::string app = windows_path(host_.at("app")) + "\\";
  const std::string work = windows_path(host_.at("work")) + "\\";

  Result r = host_.run({"-w" + work, windows_path(host_.at("p.bdf")), app + "A.TXT",
                        "app\\B.TXT;old\\B.V1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + "100% Checksummed\r\r\n" + app + "A.TXT -> new " + app +
                       "A.TXT\r\n100% done\r\n100% Checksummed\r\r\nold\\B.V1 -> app\\B.TXT\r\n100% done\r\n");
  EXPECT_EQ(read_file(host_.at("app/A.TXT")), new_of(a));
  EXPECT_EQ(read_file(host_.at("app/B.TXT")), new_of(b));
  EXPECT_EQ(read_file(host_.at("old/B.V1")), b);
  EXPECT_EQ(dos_date_time_of(host_.at("app/B.TXT")), std::pair(kNewDate, kNewTime));
  EXPECT_TRUE(list_dir(host_.at("work")).empty());
  EXPECT_EQ(list_dir(host_.at("app")), (std::vector<std::string>{"A.TXT", "B.TXT"}));

  // A drive with a relative path, and forward slashes after a drive.
  host_.put("app/A.TXT", a);
  r = host_.run({"p", "Z:" + host_.at("app") + "/A.*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(host_.at("app/A.TXT")), new_of(a));
}

TEST_F(WindowsTest, AReadOnlyFileIsRefused) {
  const Bytes a = old_of(1), b = old_of(2);
  host_.put("A.TXT", a);
  host_.put("B.TXT", b);
  host_.put("p.bdf", make_patch({timed("A.TXT", a, new_of(a)), timed("B.TXT", b, new_of(b))}));
  chmod(host_.at("A.TXT").c_str(), 0444);  // wine's read-only attribute
  const Result r = host_.run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "A.TXT: File is read-only\n" + applied("B.TXT"));
  EXPECT_EQ(read_file(host_.at("A.TXT")), a);
  EXPECT_EQ(dos_date_time_of(host_.at("A.TXT")), std::pair(kOldDate, kOldTime));
  EXPECT_EQ(read_file(host_.at("B.TXT")), new_of(b));
  EXPECT_EQ(list_dir(host_.run_dir()), (std::vector<std::string>{"A.TXT", "B.TXT", "p.bdf"}));
}

// Starts hold-open.exe on file and waits until it holds it.
class Holder {
 public:
  Holder(const Installation& host, const std::string& file, const std::string& share = "")
      : host_(host) {
    const std::string ready = host.at("../ready"), release = host.at("../release");
    std::vector<std::string> texts = {"wine64", BRINDLEX_HOLD_OPEN, file, ready, release};
    if (!share.empty()) texts.push_back(share);
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, host.run_dir().c_str());
    // Not the test's own output: wine's services, started along with the
    // first program of a session, inherit it and keep it open a minute after
    // the test, which holds up whoever waits for that output to end.
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    started_ = posix_spawn(&pid_, BRINDLEX_WINE, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int waited = 0; started_ && waited < 30000 && !fs::exists(ready); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    holding_ = fs::exists(ready);
  }
  ~Holder() {
    write_file(host_.at("../release"), Bytes{});
    int status;
    if (started_) waitpid(pid_, &status, 0);
  }
  bool holding() const { return holding_; }

 private:
  const Installation& host_;
  pid_t pid_ = 0;
  bool started_ = false, holding_ = false;
};

TEST_F(WindowsTest, AFileHeldOpenByAnotherProcessIsLeftAlone) {
  const Bytes a = old_of(1), b = old_of(2);
  host_.put("A.TXT", a);
  host_.put("B.TXT", b);
  host_.put("p.bdf", make_patch({timed("A.TXT", a, new_of(a)), timed("B.TXT", b, new_of(b))}));
  {
    Holder holder(host_, "A.TXT");
    ASSERT_TRUE(holder.holding());
    const Result r = host_.run({"p"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, kBanner + "A.TXT: File is in use by another process\n" + applied("B.TXT"))
        << "status " << r.status << ", standard output: " << r.out;
  }
  EXPECT_EQ(read_file(host_.at("A.TXT")), a);
  EXPECT_EQ(dos_date_time_of(host_.at("A.TXT")), std::pair(kOldDate, kOldTime));
  EXPECT_EQ(read_file(host_.at("B.TXT")), new_of(b));
  EXPECT_EQ(list_dir(host_.run_dir()), (std::vector<std::string>{"A.TXT", "B.TXT", "p.bdf"}));

  // Held open as a running program is, shared for reading and writing but
  // not for deleting: the file cannot be replaced, which is found before
  // anything is built.
  fs::remove(host_.at("../ready"));
  fs::remove(host_.at("../release"));
  host_.put("B.TXT", b);
  {
    Holder holder(host_, "A.TXT", "rw");
    ASSERT_TRUE(holder.holding());
    const Result r = host_.run({"p", "A.TXT"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, kBanner + "A.TXT: File is in use by another process\n")
        << "status " << r.status << ", standard output: " << r.out;
  }
  EXPECT_EQ(read_file(host_.at("A.TXT")), a);
  EXPECT_EQ(list_dir(host_.run_dir()), (std::vector<std::string>{"A.TXT", "B.TXT", "p.bdf"}));

  // Held open, the patch file cannot be read: nothing happens.
  fs::remove(host_.at("../ready"));
  fs::remove(host_.at("../release"));
  host_.put("B.TXT", b);
  Holder holder(host_, "p.bdf");
  ASSERT_TRUE(holder.holding());
  const Result r = host_.run({"p"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, kBanner + "p.bdf: File is in use by another process\n")
      << "status " << r.status << ", standard output: " << r.out;
  EXPECT_EQ(read_file(host_.at("B.TXT")), b);
}

// A compact entry beside a classic one. An applier built without the zstd
// decoder refuses the compact entry and touches nothing of it; one built
// with it does what the Linux binary does.
TEST_F(WindowsTest, ACompactPatch) {
  Installation linux_host(false);
  const Bytes a = old_of(1, 20000), b = old_of(2);
  EntrySpec compact = timed("A.EXE", a, new_of(a));
  compact.compact = true;
  const Bytes patch = make_patch({compact, timed("B.TXT", b, new_of(b))});
  for (Installation* host : {&linux_host, &host_}) {
    host->put("A.EXE", a);
    host->put("B.TXT", b);
    host->put("p.bdf", patch);
  }
  const Result expected = linux_host.run({"p"});
  ASSERT_EQ(expected.status, 0) << expected.err;
  const Result r = host_.run({"p"});
  const std::string refusal =
      "Brindlex: 'A.EXE' needs the compact decoder, which this build lacks; nothing was changed\r\n";
  if (r.err.find(refusal) == std::string::npos) {
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_TRUE(host_.tree() == linux_host.tree()) << describe(host_.tree());
    return;
  }
  EXPECT_EQ(r.status, 1);
  const std::string announced = "A.EXE -> new A.EXE\r\n";
  const std::string before = expected.err.substr(0, expected.err.find(announced) + announced.size());
  EXPECT_EQ(r.err, before + refusal + applied("B.TXT"));
  EXPECT_EQ(read_file(host_.at("A.EXE")), a);
  EXPECT_EQ(dos_date_time_of(host_.at("A.EXE")), std::pair(kOldDate, kOldTime));
  EXPECT_EQ(read_file(host_.at("B.TXT")), new_of(b));
  EXPECT_EQ(list_dir(host_.run_dir()), (std::vector<std::string>{"A.EXE", "B.TXT", "p.bdf"}));
}

// What the installation holds, as a Layout, the patch left out.
Layout layout_of(const Installation& i) {
  Layout all;
  for (const auto& e : fs::recursive_directory_iterator(i.run_dir())) {
    const std::string rel = fs::relative(e.path(), i.run_dir()).generic_string();
    if (rel == "p.bdf") continue;
    if (e.is_directory()) all[rel + "/"] = {};
    else all[rel] = read_file(e.path().string());
  }
  return all;
}

// A tree patch applied by brindlex.exe: the new tree with its twins built
// on their bases, the empty directory made and those the new tree lacks
// removed; every failure leaves the old tree as it was.
TEST_F(WindowsTest, ATreePatchBringsTheWholeTreeToTheNewRelease) {
  host_.put("p.bdf", tree_patch());
  lay_out(host_, kOldLayout);
  Result r = host_.run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("directory e/f made\r\nnew a.js created\r\nnew a.mjs created\r\n"
                              "lib/c removed\r\nn/b.mjs created\r\nkeep/x removed\r\n"
                              "gone/g removed\r\ndirectory gone/inner removed\r\n"
                              "directory old/empty removed\r\ndirectory gone removed\r\n"))
      << r.err;
  EXPECT_EQ(shown(layout_of(host_)), shown(kNewLayout));
  EXPECT_EQ(dos_date_time_of(host_.at("n/b.mjs")), std::pair(kNewDate, kNewTime));
  r = host_.run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Brindlex: n/b.mjs is already the new release\r\n"), std::string::npos) << r.err;
  EXPECT_EQ(shown(layout_of(host_)), shown(kNewLayout));

  // Half done: the base is taken from its place when it is the new release,
  // also when only the entries built on it are selected.
  Layout half = kOldLayout;
  half["a.js"] = kNewJs;
  lay_out(host_, half);
  r = host_.run({"p", "*.mjs"});
  EXPECT_EQ(r.status, 0) << r.err;
  Layout expected = half;
  expected["a.mjs"] = kNewMjs;
  expected["n/b.mjs"] = kNewB;
  expected["n/"] = {};
  EXPECT_EQ(shown(layout_of(host_)), shown(expected));

  struct Failing {
    const char* what;
    Layout tree;
    std::vector<std::string> args;
    std::string says;
  } failing[] = {
      {"the base is neither built nor new", kOldLayout, {"p", "*.mjs"},
       "Brindlex: a.mjs is built on the new release of a.js, which this run does not build\r\n"},
      {"a file where a directory is to be made",
       [] { Layout l = kOldLayout; l["e"] = kGone; return l; }(), {"p"}, ""},
      {"a file to patch is another release",
       [] { Layout l = kOldLayout; l["a.mjs"][7] ^= 1; return l; }(), {"p"},
       "Brindlex: Checksum mismatch 'a.mjs'\r\n"},
      {"a new file is there and is another release",
       [] { Layout l = kOldLayout; l["n/b.mjs"] = kKept; return l; }(), {"p"},
       "Brindlex: n/b.mjs exists and is not the new release\r\n"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.what);
    lay_out(host_, f.tree);
    r = host_.run(f.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("Brindlex: nothing was changed\r\n")) << r.err;
    EXPECT_EQ(shown(layout_of(host_)), shown(f.tree));
  }

  // A file to patch or to remove that is marked read-only (it could not be
  // deleted), or held open as a running program is (shared for reading and
  // writing, not for deleting): the run stops before anything is swapped,
  // and the tree stays old.
  struct Locked {
    const char* what;
    const char* file;
    bool held;
    const char* says;
  } locked[] = {
      {"a read-only file to patch", "a.mjs", false, "a.mjs: File is read-only\n"},
      {"a read-only file to remove", "keep/x", false, "keep/x: File is read-only\n"},
      {"a file to patch held open", "a.mjs", true, "a.mjs: File is in use by another process\n"},
      {"a file to remove held open", "keep/x", true, "keep/x: File is in use by another process\n"},
  };
  for (const Locked& l : locked) {
    SCOPED_TRACE(l.what);
    lay_out(host_, kOldLayout);
    fs::remove(host_.at("../ready"));
    fs::remove(host_.at("../release"));
    if (l.held) {
      Holder holder(host_, l.file, "rw");
      ASSERT_TRUE(holder.holding());
      r = host_.run({"p"});
    } else {
      chmod(host_.at(l.file).c_str(), 0444);
      r = host_.run({"p"});
      chmod(host_.at(l.file).c_str(), 0644);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(l.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("Brindlex: nothing was changed\r\n")) << r.err;
    EXPECT_EQ(shown(layout_of(host_)), shown(kOldLayout));
  }

  // A directory to remove that holds a file of the user's own stays.
  Layout own = kOldLayout;
  own["gone/inner/mine"] = kKept;
  lay_out(host_, own);
  r = host_.run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Brindlex: the directory gone/inner is not empty; it is left in place\r\n"),
            std::string::npos)
      << r.err;
  expected = kNewLayout;
  expected["gone/"] = expected["gone/inner/"] = {};
  expected["gone/inner/mine"] = kKept;
  EXPECT_EQ(shown(layout_of(host_)), shown(expected));
}

// brindlex-make's tree patch of two release directories, as a patch file
// and as a patch program for Windows, applied by brindlex.exe: the new tree
// exactly, with the twin built on its base, the new empty directory made
// and the directory the new release dropped removed; the small entries come
// packed.
TEST_F(WindowsTest, ATreePatchMadeOnLinuxBringsAnInstallationToTheNewTree) {
  TempDir releases;
  const Bytes shared = random_bytes(30000, 31), added = random_bytes(8000, 32);
  const Bytes js = cat({to_bytes("// a.js\n"), shared});
  const Bytes new_js = cat({to_bytes("// a.js\n"), slice(shared, 0, 15000), added, slice(shared, 15000, 15000)});
  const Bytes mjs = cat({to_bytes("export // a.mjs\n"), shared});
  const Bytes new_mjs = cat({to_bytes("export // a.mjs\n"), slice(shared, 0, 15000), added,
                             slice(shared, 15000, 15000), to_bytes("export {};\n")});
  const Layout old_tree = {{"lib/a.js", js},          {"lib/a.mjs", mjs},  {"README", to_bytes("v1\n")},
                           {"dropped/note", to_bytes("old")}, {"dropped/empty/", {}}};
  const Layout new_tree = {{"lib/a.js", new_js},      {"lib/a.mjs", new_mjs}, {"README", to_bytes("v2\n")},
                           {"lib/new/b.txt", slice(added, 100, 3000)}, {"cache/", {}}};
  for (const auto& [side, tree] : {std::pair{"v1", &old_tree}, std::pair{"v2", &new_tree}}) {
    for (const auto& [path, data] : *tree) {
      const fs::path at = releases.path() / side / path;
      if (path.ends_with('/')) {
        fs::create_directories(at);
        continue;
      }
      fs::create_directories(at.parent_path());
      write_file(at.string(), data);
    }
  }
  const auto maker = [&](std::vector<std::string> args) {
    const ProgramResult r = run_program(BRINDLEX_MAKE_BINARY, "brindlex-make", args,
                                        releases.path().string(), releases.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  maker({"-q", releases.file("v1"), releases.file("v2"), "-o", releases.file("tree.bdf")});
  maker({"-q", "-x", "--stub", BRINDLEX_EXE, releases.file("v1"), releases.file("v2"), "-o",
         releases.file("update.exe")});
  const std::string listing = maker({"--list", releases.file("tree.bdf")});
  EXPECT_NE(listing.find("base       entry"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\npacked entries 1 to "), std::string::npos) << listing;
  EXPECT_NE(listing.find("path       cache"), std::string::npos) << listing;
  EXPECT_NE(listing.find("path       dropped/empty"), std::string::npos) << listing;

  for (const bool program : {false, true}) {
    SCOPED_TRACE(program ? "a patch program" : "a patch file");
    lay_out(host_, old_tree);
    host_.put("p.bdf", read_file(releases.file("tree.bdf")));
    const Result r = program ? host_.run({}, releases.file("update.exe")) : host_.run({"p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("directory cache made\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("directory dropped removed\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(shown(layout_of(host_)), shown(new_tree));
  }
}

// A patch program for Windows made on Linux, run in an installation without
// arguments, does what the Linux program made from the same releases does.
// Classic entries: they need no decoder beyond the applier's own.
TEST_F(WindowsTest, APatchProgramMadeOnLinuxPatchesAnInstallation) {
  TempDir releases;
  fs::create_directories(releases.path() / "v1");
  fs::create_directories(releases.path() / "v2");
  const Bytes a = old_of(1, 5000), b = old_of(2, 3000);
  Installation linux_host(false);
  for (const auto& [name, data] : {std::pair{"APP.EXE", a}, std::pair{"README.TXT", b}}) {
    write_file(releases.file(std::string("v1/") + name), data);
    write_file(releases.file(std::string("v2/") + name), new_of(data));
    set_dos_date_time(releases.file(std::string("v1/") + name), kOldDate, kOldTime);
    host_.put(name, data);
    linux_host.put(name, data);
  }
  auto make = [&](const std::string& stub, const std::string& program) {
    const ProgramResult made = run_program(
        BRINDLEX_MAKE_BINARY, "brindlex-make",
        {"-q", "-x", "--classic", "--stub", stub, releases.file("v1"), releases.file("v2"), "-o", program},
        releases.path().string(), releases.path().string());
    EXPECT_EQ(made.status, 0) << made.err;
    return program;
  };
  const std::string for_windows = make(BRINDLEX_EXE, releases.file("update.exe"));
  const std::string for_linux = make(BRINDLEX_BINARY, releases.file("update"));
  const Bytes made_program = read_file(for_windows);
  ASSERT_GE(made_program.size(), 2u);
  EXPECT_EQ(Bytes(made_program.begin(), made_program.begin() + 2), to_bytes("MZ"));
  for (const auto& [program, kind] : {std::pair{for_windows, "for Windows"}, std::pair{for_linux, "for Linux"}}) {
    const ProgramResult listed = run_program(BRINDLEX_MAKE_BINARY, "brindlex-make", {"--list", program},
                                             releases.path().string(), releases.path().string());
    EXPECT_NE(listed.out.find(std::string("self-contained patch program ") + kind), std::string::npos)
        << listed.out;
  }

  const Result r = host_.run({}, for_windows);
  const Result expected = linux_host.run({}, for_linux);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, expected.err);
  EXPECT_TRUE(r.err.ends_with("new README.TXT created\r\n")) << r.err;
  EXPECT_EQ(read_file(host_.at("APP.EXE")), new_of(a));
  EXPECT_EQ(read_file(host_.at("README.TXT")), new_of(b));
  EXPECT_TRUE(host_.tree() == linux_host.tree()) << describe(host_.tree());
}

}  // namespace
}  // namespace brindlex
