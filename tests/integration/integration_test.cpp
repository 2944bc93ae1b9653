// The real brindlex binary, run in temporary directories on patches made by
// the entry writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "container/records.h"
#include "patch_fixture.h"
#include "support/test_support.h"


namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBanner = "Brindlex V1.2\r\n\n";
const std::string kUsage = "usage:  Brindlex [-i[s]][-wdir] patchfile [file[;source]]*\r\n";

struct Result {
  int status = -1;
  std::string out, err;
};

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);  // the child's local time, and the fixture's dates
    umask(022);
    fs::create_directory(dir_.path() / "run");
  }

  std::string at(const std::string& name) const { return dir_.file("run/" + name); }

  // Runs program (the binary by default) in the run directory.
  Result run(std::vector<std::string> args, const std::string& program = BRINDLEX_BINARY) {
    const ProgramResult p = run_program(program, "brindlex", args, dir_.file("run"), dir_.path());
    return Result{p.status, p.out, p.err};
  }

  std::vector<std::string> files() const { return list_dir(dir_.file("run")); }
  void put(const std::string& name, const Bytes& data) { write_file(at(name), data); }
  Bytes got(const std::string& name) const { return read_file(at(name)); }

  static Bytes old_of(uint32_t seed, size_t n = 200) { return random_bytes(n, seed); }
  static Bytes new_of(const Bytes& old) {
    Bytes b = old;
    for (size_t i = 3; i < b.size(); i += 17) b[i] ^= 0x5A;
    b.push_back(0x99);
    return b;
  }
  static EntrySpec timed(const std::string& name, const Bytes& old, const Bytes& neu) {
    return {.name = name, .old_image = old, .new_image = neu, .old_date = kOldDate,
            .old_time = kOldTime};
  }
  // An installed old release, dated as the fixture's entries expect.
  void install(const std::string& name, const Bytes& data) {
    put(name, data);
    set_dos_date_time(at(name), kOldDate, kOldTime);
  }

  TempDir dir_;
};

std::string applied(const std::string& name) {
  return "100% Checksummed\r\r\n" + name + " -> new " + name + "\r\n100% done\r\nnew " + name +
         " created\r\n";
}

#if BRINDLEX_STATIC_BUILD
// A self-contained patch carries the binary to machines that may lack any
// shared library: it must not ask for a dynamic loader.
TEST(Binary, NeedsNoDynamicLoader) {
  const Bytes elf = read_file(BRINDLEX_BINARY);
  ASSERT_GE(elf.size(), 64u);
  ASSERT_EQ(Bytes(elf.begin(), elf.begin() + 5), (Bytes{0x7F, 'E', 'L', 'F', 2}));
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | elf.at(at + i);
    return v;
  };
  const uint64_t phoff = le(32, 8), phentsize = le(54, 2), phnum = le(56, 2);
  constexpr uint64_t kInterpreter = 3;  // PT_INTERP
  for (uint64_t i = 0; i < phnum; ++i) EXPECT_NE(le(phoff + i * phentsize, 4), kInterpreter);
}
#endif

// ---------------------------------------------------------------- start-up

TEST_F(BinaryTest, NoArgumentsAndHelp) {
  Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + kUsage);
  EXPECT_EQ(r.out, "");
  for (const char* help : {"-HELP", "-help", "-?"}) {
    r = run({help});
    EXPECT_EQ(r.status, 1) << help;
    EXPECT_EQ(r.err, kBanner) << help;
    EXPECT_EQ(r.out,
              "Help for Brindlex:\r\n"
              "   usage:Brindlex [-i[s]][-wdir] patchfile [file[;source]]*\r\n"
              "   where,\r\n"
              "-i[s]: ignore time comparison. with s sub option, also checksum comparison"
              "       omitted.\r\n"
              "-wdir: assume working directory.\r\n"
              "\r\n"
              "   'file' is a template of filename to treat. if output file and reference\r\n"
              "file name is different, assume reference file name just after ';'.\r\n")
        << help;
  }
  r = run({"-HELP", "x"});  // not alone: an unknown option, then a patch file
  EXPECT_EQ(r.err, kBanner + "Brindlex warning: unknown option 'HELP', ignored\r\n"
                             "x.bdf: No such file or directory\n");
}

TEST_F(BinaryTest, PatchFilesThatCannotBeRead) {
  Result r = run({"Sub/PATCH"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "sub/patch.bdf: No such file or directory\n");
  fs::create_directory(at("dir.bdf"));
  r = run({"dir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "dir.bdf: Is a directory\n");
  // A name the host refuses.
  r = run({std::string(300, 'n')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + std::string(300, 'n') + ".bdf: File name too long\n");
  EXPECT_EQ(files(), std::vector<std::string>{"dir.bdf"});
}

TEST_F(BinaryTest, ADirectoryWhereATargetShouldBe) {
  const Bytes a = old_of(1);
  fs::create_directory(at("T"));
  put("p.bdf", make_patch({{.name = "T", .old_image = a, .new_image = new_of(a)}}));
  const Result r = run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "T: Is a directory\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"T", "p.bdf"}));
}

TEST_F(BinaryTest, OptionWarnings) {
  put("p.bdf", Bytes{});
  const Result r = run({"-ii", "-I", "-", "-wA", "-wB", "p", "-i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner +
                       "Brindlex warning: option 'i' reassumed\r\n"
                       "Brindlex warning: unknown option 'I', ignored\r\n"
                       "Brindlex warning: invalid option '', ignored\r\n"
                       "Brindlex warning: option 'w' reassumed\r\n");
}

TEST_F(BinaryTest, AnEmptyPatchFilePrintsOnlyTheBanner) {
  put("empty.bdf", Bytes{});
  const Result r = run({"EMPTY"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner);
}

TEST_F(BinaryTest, ABadIdTouchesNothing) {
  const Bytes a = old_of(1);
  put("A", a);
  // A separate patch file that ends in a trailer: the trailer is a bad record.
  const Bytes patch = with_block(make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)}}), {});
  put("p.bdf", patch);
  const Result r = run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "Brindlex:  invalid id encounterd\r\n");
  EXPECT_EQ(got("A"), a);
  EXPECT_EQ(files(), (std::vector<std::string>{"A", "p.bdf"}));
}

TEST_F(BinaryTest, ASelfContainedPatch) {
  const Bytes program = read_file(BRINDLEX_BINARY);
  // An empty table: the block holds its trailer only.
  write_file(dir_.file("empty-patch"), with_block(program, {}));
  chmod(dir_.file("empty-patch").c_str(), 0755);
  Result r = run({}, dir_.file("empty-patch"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner);

  const Bytes a = old_of(1);
  install("APP.EXE", a);
  write_file(dir_.file("update"),
             with_block(program, make_patch({timed("APP.EXE", a, new_of(a))})));
  chmod(dir_.file("update").c_str(), 0755);
  r = run({}, dir_.file("update"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + applied("APP.EXE"));
  EXPECT_EQ(got("APP.EXE"), new_of(a));
}

// ---------------------------------------------------------------- the swap

TEST_F(BinaryTest, AnInPlacePatch) {
  const Bytes a = old_of(1, 25000);
  install("TOOL", a);
  chmod(at("TOOL").c_str(), 0750);
  put("p.bdf", make_patch({timed("TOOL", a, new_of(a))}));
  const Result r = run({"p"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with(kBanner +
                                "40% Checksummed\r80% Checksummed\r100% Checksummed\r\r\n"
                                "TOOL -> new TOOL\r\n0% done\r"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("100% done\r\nnew TOOL created\r\n")) << r.err;
  EXPECT_EQ(got("TOOL"), new_of(a));
  EXPECT_EQ(dos_date_time_of(at("TOOL")), std::pair(kNewDate, kNewTime));
  EXPECT_EQ(mode_of(at("TOOL")), 0750u);
  EXPECT_EQ(files(), (std::vector<std::string>{"TOOL", "p.bdf"}));
}

TEST_F(BinaryTest, FiveBackupsPresentAreLeftAlone) {
  const Bytes a = old_of(1);
  install("PROG.EXE", a);
  for (int n = 0; n < 5; ++n) put("PROG.00" + std::to_string(n), to_bytes("backup " + std::to_string(n)));
  put("p.bdf", make_patch({timed("PROG.EXE", a, new_of(a))}));
  const Result r = run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got("PROG.EXE"), new_of(a));
  for (int n = 0; n < 5; ++n)
    EXPECT_EQ(got("PROG.00" + std::to_string(n)), to_bytes("backup " + std::to_string(n)));
  EXPECT_EQ(files(), (std::vector<std::string>{"PROG.000", "PROG.001", "PROG.002", "PROG.003",
                                               "PROG.004", "PROG.EXE", "p.bdf"}));
}

TEST_F(BinaryTest, ASeparateSource) {
  const Bytes a = old_of(1);
  install("old.bin", a);
  chmod(at("old.bin").c_str(), 0700);
  put("p.bdf", make_patch({timed("A.BIN", a, new_of(a))}));

  // The target exists: never replaced by the rename.
  put("A.BIN", to_bytes("keep me"));
  const auto before = dos_date_time_of(at("A.BIN"));
  Result r = run({"p", "A.BIN;old.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "old.bin -> A.BIN\r\n100% done\r\n\r\nBrindlex: error on renaming _T_00001.TMP to A.BIN\r\n"))
      << r.err;
  EXPECT_EQ(got("A.BIN"), to_bytes("keep me"));
  EXPECT_EQ(dos_date_time_of(at("A.BIN")), before);
  EXPECT_EQ(got("old.bin"), a);
  EXPECT_EQ(dos_date_time_of(at("old.bin")), std::pair(kOldDate, kOldTime));
  EXPECT_EQ(files(), (std::vector<std::string>{"A.BIN", "old.bin", "p.bdf"}));

  // It does not: created beside the untouched source.
  fs::remove(at("A.BIN"));
  r = run({"p", "*;old.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("old.bin -> A.BIN\r\n100% done\r\nA.BIN created\r\n")) << r.err;
  EXPECT_EQ(got("A.BIN"), new_of(a));
  EXPECT_EQ(got("old.bin"), a);
  EXPECT_EQ(dos_date_time_of(at("A.BIN")), std::pair(kNewDate, kNewTime));
  EXPECT_EQ(mode_of(at("A.BIN")), 0700u & ~022u);
}

TEST_F(BinaryTest, AWorkDirectory) {
  const Bytes a = old_of(1);
  put("p.bdf", make_patch({{.name = "F", .old_image = a, .new_image = new_of(a)}}));
  fs::create_directory(at("w"));

  // With its separator the work file goes into it; the target is copied
  // onto, with no "created" line and no backup.
  put("F", a);
  Result r = run({"-ww/", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("F -> new F\r\n100% done\r\n")) << r.err;
  EXPECT_EQ(got("F"), new_of(a));
  EXPECT_EQ(files(), (std::vector<std::string>{"F", "p.bdf", "w"}));
  EXPECT_TRUE(list_dir(at("w")).empty());

  // Where the work file goes shows in the message when it cannot be made.
  put("F", a);
  r = run({"-wmissing/", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("missing/_T_00001.TMP: No such file or directory\n")) << r.err;
  EXPECT_EQ(got("F"), a);
  // Without its separator the last component is a name: the current directory.
  r = run({"-wmissing", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got("F"), new_of(a));
  EXPECT_EQ(files(), (std::vector<std::string>{"F", "p.bdf", "w"}));
}

TEST_F(BinaryTest, TemplatesPickTheEntries) {
  const Bytes a = old_of(1), b = old_of(2), c = old_of(3);
  put("A.TXT", a);
  put("B.DOC", b);
  fs::create_directory(at("sub"));
  write_file(at("sub/C.TXT"), c);
  put("p.bdf", make_patch({{.name = "A.TXT", .old_image = a, .new_image = new_of(a)},
                           {.name = "B.DOC", .old_image = b, .new_image = new_of(b)},
                           {.name = "C.TXT", .old_image = c, .new_image = new_of(c)}}));

  // A template matching nothing: nothing at all happens.
  Result r = run({"p", "*.EXE", "a.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner);

  // The first template that matches gives the directory.
  r = run({"p", "sub/C*", "?.TXT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + applied("A.TXT") + applied("sub/C.TXT"));
  EXPECT_EQ(got("A.TXT"), new_of(a));
  EXPECT_EQ(got("B.DOC"), b);
  EXPECT_EQ(read_file(at("sub/C.TXT")), new_of(c));

  // An entry without a name takes the first file argument.
  const Bytes d = old_of(4);
  put("anything.dat", d);
  put("q.bdf", make_patch({{.name = "", .old_image = d, .new_image = new_of(d)}}));
  r = run({"q", "anything.dat", "other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + applied("anything.dat"));
  EXPECT_EQ(got("anything.dat"), new_of(d));
}

// ---------------------------------------------------------------- checks

TEST_F(BinaryTest, TheTimeComparison) {
  const Bytes a = old_of(1);
  put("A", a);
  set_dos_date_time(at("A"), kOldDate, kOldTime + 1);  // two seconds later
  put("p.bdf", make_patch({timed("A", a, new_of(a))}));
  Result r = run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "Brindlex: A: time comparison error\r\n");
  r = run({"-s", "p"});  // s alone changes nothing
  EXPECT_EQ(r.err, kBanner + "Brindlex: A: time comparison error\r\n");
  EXPECT_EQ(got("A"), a);
  r = run({"-i", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got("A"), new_of(a));
}

TEST_F(BinaryTest, TheChecksumAndTheOptionsThatSkipIt) {
  const Bytes a = old_of(1);
  Bytes other = a;
  other[50] ^= 1;
  install("A", other);
  put("p.bdf", make_patch({timed("A", a, new_of(a))}));
  Result r = run({"-s", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "100% Checksummed\r\r\nBrindlex: Checksum mismatch 'A'\r\n");
  // Both checks off: a file of the right length passes whatever it holds.
  set_dos_date_time(at("A"), 1, 1);
  r = run({"-is", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + "A -> new A\r\n100% done\r\nnew A created\r\n");
  Bytes expected = new_of(a);
  expected[50] ^= 1;  // the delta lands on the other byte
  EXPECT_EQ(got("A"), expected);
}

TEST_F(BinaryTest, AChecksumMismatchInTheFirstOfThreeStopsTheRun) {
  const Bytes a = old_of(1), b = old_of(2), c = old_of(3);
  Bytes wrong = a;
  wrong[0] ^= 0xFF;
  install("A", wrong);
  install("B", b);
  install("C", c);
  put("p.bdf", make_patch({timed("A", a, new_of(a)), timed("B", b, new_of(b)),
                           timed("C", c, new_of(c))}));
  const Result r = run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "100% Checksummed\r\r\nBrindlex: Checksum mismatch 'A'\r\n");
  EXPECT_EQ(got("B"), b);
  EXPECT_EQ(got("C"), c);
}

TEST_F(BinaryTest, TheLengthCheckAndTheCarriedTail) {
  const Bytes a = old_of(1, 3000);
  const Bytes neu = new_of(new_of(a));  // longer than the old release
  put("p.bdf", make_patch({timed("A", a, neu)}));

  Bytes longer = a;
  longer.push_back(0);
  install("A", longer);
  Result r = run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "Brindlex: bad source file length 'A'\r\n");
  EXPECT_EQ(got("A"), longer);

  // Whole appended blocks behind the old release follow the new one. The
  // new release is longer: its last bytes are made from 255, not from the
  // blocks that follow the old release on disk.
  const Bytes one = with_block({}, random_bytes(40, 5));
  for (const Bytes& blocks : {one, with_block(one, to_bytes("second"))}) {
    Bytes carrying = a;
    carrying.insert(carrying.end(), blocks.begin(), blocks.end());
    install("A", carrying);
    r = run({"p"});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes expected = neu;
    expected.insert(expected.end(), blocks.begin(), blocks.end());
    EXPECT_EQ(got("A"), expected);
  }
}

TEST_F(BinaryTest, EntriesWithOneName) {
  const Bytes v1 = old_of(1), v2 = new_of(v1), v3 = new_of(v2);
  const uint16_t t2 = kOldTime + 100;
  EntrySpec first = timed("F", v1, v2);
  first.new_time = t2;
  first.new_date = kOldDate;
  EntrySpec second = timed("F", v2, v3);
  second.old_time = t2;
  put("p.bdf", make_patch({first, second}));

  // A file at the first release gets both, one after the other.
  install("F", v1);
  Result r = run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + applied("F") + applied("F"));
  EXPECT_EQ(got("F"), v3);

  // A file at the second release: the first entry is passed over silently.
  put("F", v2);
  set_dos_date_time(at("F"), kOldDate, t2);
  r = run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kBanner + applied("F"));
  EXPECT_EQ(got("F"), v3);

  // Fitting neither: only the last one speaks.
  put("F", v2);
  r = run({"p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "Brindlex: F: time comparison error\r\n");
}

TEST_F(BinaryTest, TheStampBlockReachesTheNewFile) {
  // The old release carries the marker at 100, the new one at 120; the
  // installed copy's 43 bytes differ from the release's (the checksum does
  // not see 36 of them).
  Bytes release = old_of(1, 400);
  const Bytes marker = {0x2D, 0x63, 0x25, 0x37, 0x40};
  std::copy(marker.begin(), marker.end(), release.begin() + 100);
  Bytes neu = release;
  neu.insert(neu.begin(), 20, 0x11);  // the stamp block moves to 120, blank
  std::fill(neu.begin() + 126, neu.begin() + 162, 0);
  EntrySpec spec = timed("S", release, neu);
  spec.script = {{EditKind::Insert, 20}, {EditKind::Align, 400}};
  spec.flags = kFlagCarryStamp;
  spec.stamp_in_new = 120;
  put("p.bdf", make_patch({spec}));

  Bytes installed = release;
  installed[104] = 0x23;  // the installed form of the marker
  for (int i = 106; i < 142; ++i) installed[i] = static_cast<uint8_t>(i);
  install("S", installed);
  Result r = run({"p"});
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes expected = neu;
  std::copy(installed.begin() + 100, installed.begin() + 143, expected.begin() + 120);
  EXPECT_EQ(got("S"), expected);

  // Without the checksum pass the stamp is not carried.
  install("S", installed);
  r = run({"-is", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Bytes plain = got("S");
  EXPECT_NE(Bytes(plain.begin() + 126, plain.begin() + 162),
            Bytes(installed.begin() + 106, installed.begin() + 142));
}

// ---------------------------------------------------------------- owners and set-id bits

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // the permission and set-id bits
};
Owner owner_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

TEST_F(BinaryTest, TheNewReleaseKeepsTheOwnerAndGroupOfTheFileItReplaces) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const Bytes old = old_of(41, 3000), neu = new_of(old);
  put("p.bdf", make_patch({{.name = "F.BIN", .old_image = old, .new_image = neu}}));
  fs::create_directory(at("wd"));
  for (mode_t mode : {04755, 02755, 06711, 0640}) {
    for (bool work_dir : {false, true}) {
      SCOPED_TRACE(std::to_string(mode) + (work_dir ? " with -w" : ""));
      put("F.BIN", old);
      ASSERT_EQ(chown(at("F.BIN").c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(chmod(at("F.BIN").c_str(), mode), 0);
      const Result r = work_dir ? run({"-wwd/", "p"}) : run({"p"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(got("F.BIN"), neu);
      const Owner o = owner_of(at("F.BIN"));
      EXPECT_EQ(o.uid, kNobody);
      EXPECT_EQ(o.gid, kNogroup);
      EXPECT_EQ(o.mode, mode);
    }
  }
}

TEST_F(BinaryTest, ANewTargetFromASourceIsTheCallersWithoutSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const Bytes old = old_of(42, 3000), neu = new_of(old);
  put("p.bdf", make_patch({{.name = "T.BIN", .old_image = old, .new_image = neu}}));
  fs::create_directory(at("wd"));
  for (bool work_dir : {false, true}) {
    SCOPED_TRACE(work_dir ? "with -w" : "without -w");
    fs::remove(at("T.BIN"));
    put("S.BIN", old);
    ASSERT_EQ(chown(at("S.BIN").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(at("S.BIN").c_str(), 06755), 0);
    const Result r = work_dir ? run({"-wwd/", "p", "T.BIN;S.BIN"}) : run({"p", "T.BIN;S.BIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got("T.BIN"), neu);
    const Owner o = owner_of(at("T.BIN"));
    EXPECT_EQ(o.uid, 0u);
    EXPECT_EQ(o.gid, getegid());
    EXPECT_EQ(o.mode, 0755u);
  }
}

TEST_F(BinaryTest, WhereTheOwnerCannotBeKeptTheSetIdBitsGo) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // A user patches a set-id file of root's that the user may write: the new
  // release can only be the user's, so it must not stay set-id.
  const Bytes old = old_of(43, 3000), neu = new_of(old);
  put("p.bdf", make_patch({{.name = "F.BIN", .old_image = old, .new_image = neu}}));
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(dir_.path() / "run", fs::perms(0777));
  // The build tree may lie where the other user cannot reach (under /root,
  // say), so that user runs a copy of the applier from the test's directory.
  const std::string binary = dir_.file("brindlex");
  fs::copy_file(BRINDLEX_BINARY, binary);
  fs::permissions(binary, fs::perms(0755));
  for (bool work_dir : {false, true}) {
    SCOPED_TRACE(work_dir ? "with -w" : "without -w");
    put("F.BIN", old);
    ASSERT_EQ(chmod(at("F.BIN").c_str(), 06777), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir_.file("run").c_str()) != 0 || setgroups(0, nullptr) != 0 ||
          setgid(kNogroup) != 0 || setuid(kNobody) != 0)
        _exit(99);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (work_dir) execl(binary.c_str(), "brindlex", "-w", "p", nullptr);
      else execl(binary.c_str(), "brindlex", "p", nullptr);
      _exit(98);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_EQ(got("F.BIN"), neu);
    const Owner o = owner_of(at("F.BIN"));
    EXPECT_EQ(o.uid, kNobody);
    EXPECT_EQ(o.mode, 0777u);
  }
}

// ---------------------------------------------------------------- targets that are not regular files, and links

// Only regular files are patched or replaced: anything else named as a
// target or a source is refused before the rebuild with the system's text
// for its path, and nothing changes.
TEST_F(BinaryTest, TargetsAndSourcesThatAreNotRegularFilesAreRefused) {
  const Bytes old = old_of(51, 3000);
  put("p.bdf", make_patch({{.name = "T.DAT", .old_image = old, .new_image = new_of(old)}}));
  fs::create_directory(at("wd"));
  ASSERT_EQ(mkfifo(at("FIFO").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void()> lay_out;  // in the run directory, beside p.bdf and wd
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"a directory as the separate target", [&] { fs::create_directory(at("T.DAT")); put("S.DAT", old); },
       {"p", "T.DAT;S.DAT"}, "T.DAT: Is a directory\n"},
      {"a link to a device as the separate target",
       [&] { fs::create_symlink("/dev/full", at("T.DAT")); put("S.DAT", old); },
       {"p", "T.DAT;S.DAT"}, "T.DAT: Invalid argument\n"},
      {"a link to a directory as the separate target",
       [&] { fs::create_directory(at("D")); fs::create_symlink("D", at("T.DAT")); put("S.DAT", old); },
       {"p", "T.DAT;S.DAT"}, "T.DAT: Is a directory\n"},
      {"a FIFO as the separate target", [&] { fs::create_symlink("FIFO", at("T.DAT")); put("S.DAT", old); },
       {"p", "T.DAT;S.DAT"}, "T.DAT: Invalid argument\n"},
      {"a FIFO as the source", [&] {}, {"p", "T.DAT;FIFO"}, "FIFO: Invalid argument\n"},
      {"a link to a device patched in place", [&] { fs::create_symlink("/dev/null", at("T.DAT")); },
       {"p"}, "T.DAT: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    for (bool work_dir : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (work_dir ? " with -w" : ""));
      for (const std::string& n : files())
        if (n != "p.bdf" && n != "wd" && n != "FIFO") fs::remove_all(at(n));
      c.lay_out();
      const std::vector<std::string> before = files();
      std::vector<std::string> args = c.args;
      if (work_dir) args.insert(args.begin(), "-wwd/");
      const Result r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.ends_with(c.said)) << r.err;
      EXPECT_EQ(r.err.find(" -> "), std::string::npos) << r.err;  // refused before the rebuild
      EXPECT_EQ(files(), before);
      EXPECT_TRUE(list_dir(at("wd")).empty());
    }
  }
  EXPECT_EQ(fs::status(at("FIFO")).type(), fs::file_type::fifo);
}

// A file patched in place through a symbolic link is replaced where the
// link leads, in that file's directory; the link stays a link.
TEST_F(BinaryTest, AFilePatchedThroughALinkIsReplacedWhereTheLinkLeads) {
  const Bytes old = old_of(52, 3000), neu = new_of(old);
  put("p.bdf", make_patch({{.name = "F.BIN", .old_image = old, .new_image = neu}}));
  fs::create_directory(at("wd"));
  fs::create_directory(dir_.path() / "elsewhere");
  const std::string real = dir_.file("elsewhere/f-1.0.bin");
  for (bool work_dir : {false, true}) {
    SCOPED_TRACE(work_dir ? "with -w" : "without -w");
    fs::remove(at("F.BIN"));
    write_file(real, old);
    ASSERT_EQ(chmod(real.c_str(), 0751), 0);
    fs::create_symlink("../elsewhere/f-1.0.bin", at("F.BIN"));
    const Result r = work_dir ? run({"-wwd/", "p"}) : run({"p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(at("F.BIN")));
    EXPECT_EQ(fs::read_symlink(at("F.BIN")), "../elsewhere/f-1.0.bin");
    EXPECT_EQ(read_file(real), neu);
    EXPECT_EQ(mode_of(real), 0751u);
    EXPECT_EQ(dos_date_time_of(real), std::pair(kNewDate, kNewTime));
    EXPECT_EQ(list_dir(dir_.file("elsewhere")), std::vector<std::string>{"f-1.0.bin"});
    EXPECT_EQ(files(), (std::vector<std::string>{"F.BIN", "p.bdf", "wd"}));
    EXPECT_TRUE(list_dir(at("wd")).empty());
  }
}

// A separate target that exists is replaced under its own name, also when
// it is a link: the file the link led to is never written.
TEST_F(BinaryTest, ALinkAsTheSeparateTargetIsReplacedItself) {
  const Bytes old = old_of(53, 3000), neu = new_of(old);
  put("p.bdf", make_patch({{.name = "T.BIN", .old_image = old, .new_image = neu}}));
  fs::create_directory(at("wd"));
  put("S.BIN", old);
  put("other", to_bytes("someone's file"));
  fs::create_symlink("other", at("T.BIN"));
  const Result r = run({"-wwd/", "p", "T.BIN;S.BIN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(at("T.BIN")));
  EXPECT_EQ(got("T.BIN"), neu);
  EXPECT_EQ(got("other"), to_bytes("someone's file"));
  EXPECT_EQ(got("S.BIN"), old);
}

}  // namespace
}  // namespace brindlex
