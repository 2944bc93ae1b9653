/*
 * Runs the patch maker's command line inside the test process and checks its exit status, its
 * console text and the patches it writes. A test lays out old and new files in a temporary
 * directory and passes an argument list to run, which captures both console streams. The written
 * file is then cut back into entry sections by sections_of, which also opens packed sections, so
 * that a test can look at an entry's fields and rebuild the new file from it. Refused runs are
 * checked for what they leave behind as well: no output, and inputs with their old contents. Dates
 * compare exactly because the fixture fixes the time zone before a test writes files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "apply/packed.h"
#include "container/chain.h"
#include "container/compact.h"
#include "container/entry_table.h"
#include "driver/applier_mark.h"
#include "maker/cli.h"
#include "maker/entry_maker.h"
#include "maker/entry_name.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::random_bytes;

// Result of one run of the maker: the value run_maker returned and the text caught from each
// console stream. Tests print err or out after a failed check, since the maker's own message
// usually tells why.
struct MakerRun {
  int status = -1;
  std::string err;
  std::string out;
};

// Calls run_maker as a main function would be called. The arguments are taken by value because the
// program name is put in front and argv needs pointers to writable characters, which point into
// this copy.
MakerRun run(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: inserting at the front moves the
  // strings, and pointers gathered earlier could be left dangling.
  args.insert(args.begin(), "brindlex-make");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // A C argument vector ends with a null pointer that argc does not count. For run({"--help"})
  // argc is 2 and argv holds three pointers.
  argv.push_back(nullptr);
  MakerRun r;
  capture_console(&r.err, &r.out);
  r.status = run_maker(static_cast<int>(args.size()), argv.data());
  // The capture was given the addresses of strings in the local r, so it is reset before the
  // function returns.
  capture_console(nullptr, nullptr);
  return r;
}

// Makes a new release that still shares nearly all its bytes with the old one: 200 random bytes go
// in at the middle, then one bit is flipped a third of the way in. From 30000 bytes it makes
// 30200, with the insert at 15000 and the flip in byte 10066. The result depends on the data and
// the seed alone, and tests call it again with the same seed to get the expected file. The input
// may not be empty if the edit is to resemble a small change.
Bytes edited(Bytes b, uint32_t seed) {
  const Bytes extra = random_bytes(200, seed);
  b.insert(b.begin() + static_cast<long>(b.size() / 2), extra.begin(), extra.end());
  b[b.size() / 3] ^= 0x10;
  return b;
}

// Sets a file's modification time to the local time given (TZ is UTC here).
void set_time(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  // The tm fields count years from 1900 and months from 0, so November 1994 becomes 94 and 10.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says. That equals local time here because SetUp
  // sets the zone to UTC.
  const std::time_t t = timegm(&tm);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // and not just copied.
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

// The entries' sections, those of packed entries as the applier unpacks
// them (packs counted in packs).
std::vector<std::vector<uint8_t>> sections_of(const Bytes& patch, uint64_t from = 0,
                                              size_t* packs = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  if (packs) *packs = 0;
  uint64_t pos = from;
  // A rest shorter than an entry record ends the walk, so bytes after the last entry are not read
  // as one.
  while (pos + kEntrySize <= patch.size()) {
    const PatchEntry e = read_entry(patch.data() + pos);
    // An unknown id ends the walk without an error. Callers therefore check the number of sections
    // before they index the result.
    if (e.id != kEntryId && e.id != kCompactEntryId) break;
    const Bytes section(patch.begin() + static_cast<long>(pos), patch.begin() + static_cast<long>(pos + e.section_size));
    // Section sizes count from the start of the entry record, so this leads to the next entry. It
    // is done before the pack is handled, because that branch leaves through continue.
    pos += e.section_size;
    // The stream holds this section alone, which is why the header and the pack are read at offset
    // 0 and not at the section's place in the patch.
    StreamPtr in = open_memory(section);
    size_t header_size = 0;
    const std::optional<CompactHeader> h =
        e.id == kCompactEntryId ? read_header_at(*in, 0, e, &header_size) : std::nullopt;
    std::vector<uint8_t> content;
    std::vector<PackedMember> members;
    // A classic entry gets no compact header, so h is empty and its section is passed on whole, as
    // is that of a compact entry which is no pack.
    if (h && h->operation == kCompactPack) {
      EXPECT_EQ(read_pack(*in, 0, e, *h, header_size, content, members), PackStatus::Ok);
      // Each member is cut from the unpacked content at its own position and length, so it looks
      // like a section that was never packed and callers can read both the same way.
      for (const PackedMember& m : members)
        out.emplace_back(content.begin() + static_cast<long>(m.pos),
                         content.begin() + static_cast<long>(m.pos + m.record.section_size));
      // Counts packs, not their members: four entries in one pack give four sections and a count
      // of 1.
      if (packs) ++*packs;
      continue;
    }
    out.push_back(section);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so each test has its own directory with
// empty old and new trees.
class MakerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Patches hold local times, and the tests work out the expected fields from the numbers they
    // gave set_time. Another zone would shift them. The variable is set before reload_time_zone so
    // that the reload finds it.
    setenv("TZ", "UTC", 1);
    reload_time_zone();
    fs::create_directory(dir.file("old"));
    fs::create_directory(dir.file("new"));
  }
  // Returns the full path, so that a call can stand directly in an argument list.
  std::string put(const std::string& name, const Bytes& data) {
    const std::string path = dir.file(name);
    testing::write_file(path, data);
    return path;
  }
  testing::TempDir dir;
};

TEST_F(MakerCli, PairToPatchFile) {
  const Bytes a = random_bytes(30000, 1);
  const Bytes b = edited(a, 2);
  const std::string old_path = put("old/PROG.EXE", a);
  const std::string new_path = put("new/PROG.EXE", b);
  set_time(old_path, 1994, 11, 12, 14, 53, 24);
  set_time(new_path, 1995, 8, 29, 11, 39, 25);  // odd seconds are rounded down
  // The old date and time only with --time-check; zeros (no comparison) by
  // default and with -T.
  for (const char* time_option : {"", "-T", "--time-check"}) {
    SCOPED_TRACE(time_option);
    std::vector<std::string> args = {old_path, new_path, "-o", dir.file("p.bdf")};
    // The empty string stands for the run without an option. It must be left out, since passing it
    // on would hand the maker an empty argument.
    if (*time_option) args.insert(args.begin(), time_option);
    const MakerRun r = run(args);
    ASSERT_EQ(r.status, kMakerOk) << r.err;
    EXPECT_NE(r.err.find("wrote"), std::string::npos);

    const auto sections = sections_of(testing::read_file(dir.file("p.bdf")));
    ASSERT_EQ(sections.size(), 1u);
    const PatchEntry e = read_entry(sections[0].data());
    EXPECT_EQ(entry_name_text(e.name), "PROG.EXE");
    const bool stored = std::string(time_option) == "--time-check";
    // A DOS date holds the year since 1980 from bit 9, the month from bit 5 and the day below.
    // 1994-11-12 gives 14, 11 and 12, which make 7168 + 352 + 12 = 7532.
    EXPECT_EQ(e.old_date, stored ? (14 << 9) | (11 << 5) | 12 : 0);
    // A DOS time holds the hour from bit 11, the minute from bit 5 and the seconds halved, so
    // 14:53:24 ends in 12.
    EXPECT_EQ(e.old_time, stored ? (14 << 11) | (53 << 5) | 12 : 0);
    EXPECT_EQ(e.new_date, (15 << 9) | (8 << 5) | 29);
    // 25 seconds halve to 12 as well, so 11:39:25 is stored as 11:39:24. The new date and time are
    // expected with each of the three options.
    EXPECT_EQ(e.new_time, (11 << 11) | (39 << 5) | 12);
    EXPECT_TRUE(section_rebuilds(sections[0], a, b));
  }
}

TEST_F(MakerCli, SeveralPairsNamesAndOptions) {
  const Bytes a = random_bytes(9000, 3);
  const Bytes c = random_bytes(7000, 4);
  const std::string a_old = put("old/a.bin", a), a_new = put("new/a.bin", edited(a, 5));
  const std::string c_old = put("old/c.dat", c), c_new = put("new/c.dat", edited(c, 6));
  // A name option applies to the pair that follows it. The first pair is renamed to FIRST.BIN, and
  // the empty name given with -n leaves the second entry without one.
  const MakerRun r = run({"-q", "-T", "--name", "FIRST.BIN", a_old, a_new, "-n", "", c_old, c_new,
                     "-o", dir.file("p.bdf")});
  ASSERT_EQ(r.status, kMakerOk) << r.err;
  EXPECT_EQ(r.err, "");  // quiet
  const auto sections = sections_of(testing::read_file(dir.file("p.bdf")));
  ASSERT_EQ(sections.size(), 2u);
  const PatchEntry first = read_entry(sections[0].data());
  const PatchEntry second = read_entry(sections[1].data());
  EXPECT_EQ(entry_name_text(first.name), "FIRST.BIN");
  EXPECT_EQ(entry_name_text(second.name), "");
  EXPECT_EQ(first.old_date, 0);
  EXPECT_EQ(first.old_time, 0);
  // The new files were written just now, so their date is not known in advance; the check is that
  // -T clears the old date but not the new one.
  EXPECT_NE(first.new_date, 0);
  EXPECT_TRUE(section_rebuilds(sections[1], c, testing::read_file(c_new)));
}

// A stand-in for the applier: any bytes that carry its mark.
Bytes fake_applier(uint32_t seed) {
  Bytes stub = random_bytes(12000, seed);
  const std::string mark = applier_mark_text();
  // The mark overwrites bytes in place, so the stub keeps its 12000 bytes.
  std::copy(mark.begin(), mark.end(), stub.begin() + 5000);
  return stub;
}

TEST_F(MakerCli, SelfContainedProgram) {
  const Bytes stub = fake_applier(7);
  const std::string stub_path = put("brindlex", stub);
  const Bytes a = random_bytes(20000, 8);
  const Bytes b = edited(a, 9);
  const std::string out = dir.file("update");
  const MakerRun r = run({"-x", "--stub", stub_path, put("old/TOOL", a), put("new/TOOL", b), "-o", out});
  ASSERT_EQ(r.status, kMakerOk) << r.err;
  const Bytes file = testing::read_file(out);
  ASSERT_GT(file.size(), stub.size());
  // The applier comes first and unchanged; the patch is only appended to it.
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), file.begin()));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  StreamPtr in = open_read(out);
  // The appended patch must be found from the end of the file as its last block, and that block
  // must begin exactly where the stub ends.
  ASSERT_TRUE(seek_last_block(*in));
  EXPECT_EQ(tell_stream(*in), stub.size());
  const auto sections = sections_of(file, stub.size());
  ASSERT_EQ(sections.size(), 1u);
  // The file is the stub, one section and the trailer, with nothing between or after them. Any
  // padding would break this sum.
  EXPECT_EQ(stub.size() + sections[0].size() + kTrailerSize, file.size());
  EXPECT_TRUE(section_rebuilds(sections[0], a, b));

  // A program that already carries a patch is no stub.
  const MakerRun again = run({"-x", "--stub", out, dir.file("old/TOOL"), dir.file("new/TOOL"), "-o", dir.file("u2")});
  EXPECT_EQ(again.status, kMakerFailed);
  EXPECT_NE(again.err.find("already carries a patch"), std::string::npos) << again.err;
  // A refused run may not leave a program behind, not even an unfinished one.
  EXPECT_FALSE(fs::exists(dir.file("u2")));

  // Nor is a file without the applier's mark.
  const std::string other = put("other", random_bytes(12000, 7));
  // This file has the same size and seed as the stub that was accepted above, so the missing mark
  // is the one thing that can get it refused.
  const MakerRun unmarked = run({"-x", "--stub", other, dir.file("old/TOOL"), dir.file("new/TOOL"), "-o", dir.file("u3")});
  EXPECT_EQ(unmarked.status, kMakerFailed);
  EXPECT_NE(unmarked.err.find("is not a brindlex program"), std::string::npos) << unmarked.err;
  EXPECT_FALSE(fs::exists(dir.file("u3")));
}

TEST_F(MakerCli, APatchFileNameWithoutExtensionGetsBdf) {
  const Bytes a = random_bytes(5000, 30);
  const std::string old_path = put("old/X.EXE", a), new_path = put("new/X.EXE", edited(a, 31));
  const std::string stub = put("brindlex", fake_applier(32));
  struct Case {
    std::vector<std::string> args;
    // Name expected on disk, relative to the test's directory. A bare update becomes update.bdf,
    // while fix.pat already has an extension and keeps it.
    const char* written;
  };
  const Case cases[] = {
      {{"-o", dir.file("update")}, "update.bdf"},
      {{"-o", dir.file("fix.pat")}, "fix.pat"},
      {{"-x", "--stub", stub, "-o", dir.file("setup")}, "setup"},  // a program keeps its name
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-q", old_path, new_path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const MakerRun r = run(args);
    EXPECT_EQ(r.status, kMakerOk) << c.written << "\n" << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir.file(c.written))) << c.written;
    fs::remove(dir.file(c.written));
  }
  EXPECT_NE(run({"--help"}).out.find(".bdf (the one brindlex looks for)"), std::string::npos);
}

// -o may not name an input (by any of its names) or anything but a regular
// file or a new name: the rename that puts the patch in place would destroy
// it or turn it into a regular file.
TEST_F(MakerCli, AnOutputThatIsAnInputOrNoRegularFileIsRefused) {
  const Bytes a = random_bytes(6000, 33);
  const Bytes b = edited(a, 34);
  const std::string old_path = put("old/PROG.EXE", a), new_path = put("new/PROG.EXE", b);
  const Bytes stub = fake_applier(35);
  const std::string stub_path = put("brindlex", stub);
  const Bytes readme = random_bytes(100, 36);
  // The file is the same in both trees, so there is nothing to patch in it, yet it still counts as
  // an input and may not be overwritten.
  put("old/P.BDF", readme);
  put("new/P.BDF", readme);
  // A hard link has a path of its own but is the same file, so comparing names cannot find it. The
  // message for it differs for that reason.
  fs::create_hard_link(old_path, dir.file("hard.bdf"));
  fs::create_symlink(old_path, dir.file("link.bdf"));
  // The target does not exist, so a check that follows links would take the name for a free one.
  // The link itself has to be looked at.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling.bdf"));
  fs::create_symlink("/dev/null", dir.file("mynull.bdf"));
  // Opening a FIFO for writing can wait forever for a reader, so it has to be refused by its type
  // before it is opened.
  ASSERT_EQ(mkfifo(dir.file("fifo.bdf").c_str(), 0644), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // The third case writes the old file as old/./prog.exe. Where file names are case-sensitive no
  // such file exists, yet it is refused: inputs are matched without regard to case or to dot steps
  // in the path.
  const Case cases[] = {
      {"the old file", {old_path, new_path, "-o", old_path}, "is an input"},
      {"the new file", {old_path, new_path, "-o", new_path}, "is an input"},
      {"the old file, other spelling", {old_path, new_path, "-o", dir.file("old/./prog.exe")}, "is an input"},
      {"the old file as a program", {"-x", "--stub", stub_path, old_path, new_path, "-o", dir.file("old/../old/PROG.EXE")}, "is an input"},
      {"the stub", {"-x", "--stub", stub_path, old_path, new_path, "-o", stub_path}, "is an input"},
      {"a hard link of an input", {old_path, new_path, "-o", dir.file("hard.bdf")}, "the same file as"},
      {"a file of the old tree", {dir.file("old"), dir.file("new"), "-o", dir.file("old/P.BDF")}, "is an input"},
      {"a link to an input", {old_path, new_path, "-o", dir.file("link.bdf")}, "is a link"},
      {"a dangling link", {old_path, new_path, "-o", dir.file("dangling.bdf")}, "is a link"},
      {"a link to a device", {old_path, new_path, "-o", dir.file("mynull.bdf")}, "is a link"},
      {"a FIFO", {old_path, new_path, "-o", dir.file("fifo.bdf")}, "not a regular file"},
  };
  for (const Case& c : cases) {
    // The listing is taken again after the run, so a temporary file left behind by a refused run
    // fails the test too.
    const auto before = testing::list_dir(dir.path().string());
    const MakerRun r = run(c.args);
    EXPECT_EQ(r.status, kMakerUsage) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(testing::list_dir(dir.path().string()), before) << c.name;
    // The same names in the listing do not prove the same contents, so the inputs are read back as
    // well.
    EXPECT_EQ(testing::read_file(old_path), a) << c.name;
    EXPECT_EQ(testing::read_file(new_path), b) << c.name;
    EXPECT_EQ(testing::read_file(stub_path), stub) << c.name;
    EXPECT_EQ(testing::read_file(dir.file("old/P.BDF")), readme) << c.name;
    EXPECT_TRUE(fs::is_symlink(dir.file("mynull.bdf"))) << c.name;
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo.bdf"))) << c.name;
  }
  // A regular file that is no input is replaced as before.
  put("earlier.bdf", random_bytes(10, 37));
  EXPECT_EQ(run({"-q", old_path, new_path, "-o", dir.file("earlier.bdf")}).status, kMakerOk);
  // The earlier file held 10 bytes, so a size above 68 shows that the patch took its place.
  EXPECT_GT(fs::file_size(dir.file("earlier.bdf")), 68u);
}

TEST_F(MakerCli, Directories) {
  const Bytes same = random_bytes(3000, 10);
  const Bytes b = random_bytes(8000, 11);
  put("old/A.TXT", same);
  put("new/A.TXT", same);
  put("old/B.BIN", b);
  put("new/B.BIN", edited(b, 12));
  put("old/OLDONLY.DAT", same);
  put("new/NEWONLY.DAT", same);
  fs::create_directories(dir.file("new/sub/deeper"));
  put("new/sub/deeper/package.json", b);
  // The executable bits are set here so that the tree patch has a mode other than the usual 0644
  // to carry.
  chmod(dir.file("new/sub/deeper/package.json").c_str(), 0755);

  // Classic: the files of one directory in both trees, with 8.3 names.
  const MakerRun classic =
      run({"--classic", dir.file("old"), dir.file("new"), "-o", dir.file("p.bdf")});
  ASSERT_EQ(classic.status, kMakerOk) << classic.err;
  for (const char* part : {"only in", "NEWONLY.DAT", "OLDONLY.DAT", "cannot create", "cannot delete",
                           "skipping the directory", "leave out --classic"})
    EXPECT_NE(classic.err.find(part), std::string::npos) << part << "\n" << classic.err;
  auto sections = sections_of(testing::read_file(dir.file("p.bdf")));
  // A.TXT is unchanged, the two files found on one side cannot be expressed, and the subdirectory
  // is skipped, which leaves B.BIN.
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(entry_name_text(read_entry(sections[0].data()).name), "B.BIN");

  // A tree patch: paths, a new file in new directories with its bits, a
  // removed file. The new package.json is B.BIN's old bytes, which B.BIN's
  // new release keeps: it is built on that entry. NEWONLY.DAT is
  // OLDONLY.DAT renamed: it is built on the old release of the file removed.
  const MakerRun tree = run({dir.file("old"), dir.file("new"), "-o", dir.file("p.bdf")});
  ASSERT_EQ(tree.status, kMakerOk) << tree.err;
  EXPECT_NE(tree.err.find("A.TXT is the same in both trees"), std::string::npos) << tree.err;
  // The four entries are small: they go packed, in one section.
  size_t packs = 0;
  // The packed members come back as separate sections in patch order; packs tells how many
  // sections they really took in the file.
  sections = sections_of(testing::read_file(dir.file("p.bdf")), 0, &packs);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(packs, 1u);
  EXPECT_NE(tree.err.find("4 of the 4 entries packed together in 1 section"), std::string::npos)
      << tree.err;
  // The expected entries in patch order. A base is an entry's index counted from 0: package.json
  // uses entry 0, the new B.BIN, and NEWONLY.DAT uses entry 3, which comes after it. When removed
  // is set, the base is the old release of a file the patch removes, not the output of an entry.
  struct Expected {
    uint64_t operation;
    const char* path;
    uint64_t mode;
    bool has_base;
    uint64_t base;
    bool removed;
  } expected[] = {{kCompactPatch, "B.BIN", 0, false, 0, false},
                  {kCompactCreate, "NEWONLY.DAT", 0644, true, 3, true},
                  {kCompactCreate, "sub/deeper/package.json", 0755, true, 0, false},
                  {kCompactRemove, "OLDONLY.DAT", 0, false, 0, false}};
  for (size_t i = 0; i < 4; ++i) {
    const PatchEntry e = read_entry(sections[i].data());
    CompactHeader h;
    size_t size = 0;
    // The compact header starts right behind the fixed entry record, so the record's bytes are
    // skipped first.
    ASSERT_EQ(read_compact_header(std::span(sections[i]).subspan(kEntrySize), h, size),
              HeaderStatus::Ok);
    EXPECT_EQ(h.operation, expected[i].operation) << i;
    EXPECT_EQ(h.path, expected[i].path) << i;
    EXPECT_EQ(h.mode & 0777, expected[i].mode) << i;
    EXPECT_EQ((h.flags & kHasBase) != 0, expected[i].has_base) << i;
    EXPECT_EQ((h.flags & kBaseIsRemoved) != 0, expected[i].removed) << i;
    // The base index means something only when the flag is set, so it is not compared for the
    // other entries.
    if (expected[i].has_base) {
      EXPECT_EQ(h.base_entry, expected[i].base) << i;
    }
    // Tree entries leave the record's short name empty, because the full path is in the compact
    // header.
    EXPECT_EQ(entry_name_text(e.name), "") << i;
  }
  EXPECT_TRUE(section_rebuilds(sections[0], b, edited(b, 12)));
  const Bytes b_new = edited(b, 12);
  EXPECT_TRUE(section_rebuilds(sections[2], {}, b, std::span<const uint8_t>(b_new)));
  // Without the base the same section must fail. That proves the entry really draws on B.BIN and
  // does not carry the bytes itself.
  EXPECT_FALSE(section_rebuilds(sections[2], {}, b));
  EXPECT_TRUE(section_rebuilds(sections[1], {}, same, std::span<const uint8_t>(same)));
  // Random bytes do not compress, so a section this small can only refer to the 3000 bytes in its
  // base.
  EXPECT_LT(sections[1].size(), 200u);  // not the 3,000 bytes again
  EXPECT_NE(tree.err.find("NEWONLY.DAT: "), std::string::npos) << tree.err;
  EXPECT_NE(tree.err.find("built on the old release of OLDONLY.DAT"), std::string::npos) << tree.err;
}

TEST_F(MakerCli, WhatATreePatchCannotStoreIsRefused) {
  put("old/a", random_bytes(10, 1));
  put("new/a", random_bytes(12, 2));
  fs::create_directories(dir.file("outside"));
  put("outside/x", random_bytes(10, 3));
  // The link's target lies beside the new tree and not in it, so following it would take in a file
  // from elsewhere.
  fs::create_symlink(dir.file("outside/x"), dir.file("new/out"));
  fs::create_symlink("a", dir.file("new/inside"));  // stored as the file it leads to
  ASSERT_EQ(mkfifo(dir.file("new/fifo").c_str(), 0644), 0);
  const MakerRun r = run({dir.file("old"), dir.file("new"), "-o", dir.file("p.bdf")});
  EXPECT_EQ(r.status, kMakerFailed);
  EXPECT_NE(r.err.find("new/out is a symbolic link that leads outside"), std::string::npos) << r.err;
  // Both problems must be reported by the same run; stopping at the first would hide the FIFO or
  // the link.
  EXPECT_NE(r.err.find("new/fifo is a special file"), std::string::npos) << r.err;
  // The word would appear if the link named inside had been complained about. It leads to a file
  // in its own tree and is accepted.
  EXPECT_EQ(r.err.find("inside"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("p.bdf")));
}

// In directory mode a link is followed only while it stays inside its
// directory: one that leads elsewhere would bring an outside file's
// contents into the patch.
TEST_F(MakerCli, DirectoriesRefuseLinksThatLeadOutside) {
  const Bytes secret = random_bytes(3000, 40);
  const Bytes b = random_bytes(8000, 41);
  put("outside.txt", secret);
  put("old/B.BIN", b);
  put("new/B.REL", edited(b, 43));
  fs::create_symlink("B.REL", dir.file("new/B.BIN"));  // inside: followed
  // Both names now exist in both directories. The linked B.BIN and the real B.REL each give an
  // entry, hence the two sections expected below.
  put("old/B.REL", b);
  const MakerRun inside = run({"-q", "--classic", dir.file("old"), dir.file("new"), "-o", dir.file("in.bdf")});
  EXPECT_EQ(inside.status, kMakerOk) << inside.err;
  EXPECT_EQ(sections_of(testing::read_file(dir.file("in.bdf"))).size(), 2u);

  // PW.TXT in both directories, one of them a link to a file outside.
  for (const char* side : {"new", "old"}) {
    const std::string base = dir.file(std::string("case-") + side);
    fs::create_directories(base + "/old");
    fs::create_directories(base + "/new");
    testing::write_file(base + "/old/PW.TXT", random_bytes(3000, 42));
    testing::write_file(base + "/new/PW.TXT", random_bytes(3000, 43));
    const std::string link = base + "/" + side + "/PW.TXT";
    // Both sides start as regular files and one is then swapped for the link, so the two rounds
    // differ only in the side that leads outside.
    fs::remove(link);
    fs::create_symlink(dir.file("outside.txt"), link);
    const MakerRun r = run({"-q", "--classic", base + "/old", base + "/new", "-o", base + "/out.bdf"});
    EXPECT_EQ(r.status, kMakerFailed) << side << "\n" << r.err;
    EXPECT_NE(r.err.find(link + " is a link that leads outside"), std::string::npos) << side << "\n" << r.err;
    EXPECT_FALSE(fs::exists(base + "/out.bdf")) << side;
  }
}

// The applier tries the entries for one name in order and passes over one
// whose old date or length does not match only for a later one; a checksum
// mismatch stops the run. Entries whose old files it cannot tell apart so
// are refused.
TEST_F(MakerCli, EntriesForOneNameMustBeToldApartBeforeTheChecksum) {
  const Bytes r1 = random_bytes(9000, 44);
  const Bytes r2 = edited(r1, 45);
  // r1 has 9000 bytes and r2, an edit of it, 9200. Cutting r2 back to 9000 gives an old file with
  // other contents but the same length, which a length check cannot tell from r1.
  const Bytes r2_same_length(r2.begin(), r2.begin() + static_cast<long>(r1.size()));
  const Bytes r3 = edited(r2, 46);
  for (const char* d : {"r1", "r2", "r2b", "r3"}) fs::create_directory(dir.file(d));
  put("r1/APP.EXE", r1);
  put("r2/APP.EXE", r2_same_length);
  put("r2b/APP.EXE", r2);
  put("r3/APP.EXE", r3);
  for (const char* d : {"r1", "r2", "r2b", "r3"}) set_time(dir.file(std::string(d) + "/APP.EXE"), 1999, 1, 1, 12, 0, 0);
  // r2b holds the uncut r2 and now has another date too, so it differs from r1 in both things that
  // can be compared before the checksum.
  set_time(dir.file("r2b/APP.EXE"), 2001, 1, 1, 12, 0, 0);
  const std::string r3_path = dir.file("r3/APP.EXE");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // The refused cases pair r1 with r2, which have the same length and date. Leaving out the names
  // does not help, since two nameless entries clash just as two of one name do. In the last case
  // the lengths are still equal, but the second entry has another name.
  const Case cases[] = {
      {"same length, no dates", {"-T", dir.file("r1/APP.EXE"), r3_path, dir.file("r2/APP.EXE"), r3_path}, kMakerFailed},
      {"same length and date", {dir.file("r1/APP.EXE"), r3_path, dir.file("r2/APP.EXE"), r3_path}, kMakerFailed},
      {"same length, no names", {"--no-names", "-T", dir.file("r1/APP.EXE"), r3_path, dir.file("r2/APP.EXE"), r3_path}, kMakerFailed},
      {"other length and date", {dir.file("r1/APP.EXE"), r3_path, dir.file("r2b/APP.EXE"), r3_path}, kMakerOk},
      {"other length, no dates", {"-T", dir.file("r1/APP.EXE"), r3_path, dir.file("r2b/APP.EXE"), r3_path}, kMakerOk},
      {"other names", {"-T", dir.file("r1/APP.EXE"), r3_path, "-n", "APP2.EXE", dir.file("r2/APP.EXE"), r3_path}, kMakerOk},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir.file("p.bdf")});
    const MakerRun r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    // A patch must exist exactly when the run succeeded. This relies on the removal at the end of
    // each round, which does nothing when there is no file.
    EXPECT_EQ(fs::exists(dir.file("p.bdf")), c.status == kMakerOk) << c.name;
    if (c.status != kMakerOk) {
      // The message counts entries from 1 and gives the old file of each, so that the user can
      // find the two pairs.
      EXPECT_NE(r.err.find("entries 1 (" + dir.file("r1/APP.EXE") + ") and 2 (" + dir.file("r2/APP.EXE") + ")"),
                std::string::npos) << c.name << "\n" << r.err;
    }
    fs::remove(dir.file("p.bdf"));
  }
}

// A new release dated where DOS dates cannot reach (a reproducible build
// of 1970, say) gets the nearest date a patch holds, said once; an old file
// so dated cannot be stored for brindlex's time comparison (--time-check).
TEST_F(MakerCli, NewReleasesDatedOutside1980To2107GetTheNearestDate) {
  const Bytes a = random_bytes(5000, 47);
  const Bytes c = random_bytes(5000, 48);
  const std::string a_old = put("old/A.BIN", a), a_new = put("new/A.BIN", edited(a, 49));
  const std::string c_old = put("old/C.BIN", c), c_new = put("new/C.BIN", edited(c, 50));
  // The old files get a date that can be stored, so that the warning can come only from the new
  // ones.
  set_time(a_old, 2000, 1, 1, 0, 0, 0);
  set_time(c_old, 2000, 1, 1, 0, 0, 0);
  set_time(a_new, 1970, 1, 1, 0, 0, 0);
  set_time(c_new, 2200, 6, 1, 0, 0, 0);
  const MakerRun r = run({a_old, a_new, c_old, c_new, "-o", dir.file("p.bdf")});
  ASSERT_EQ(r.status, kMakerOk) << r.err;
  const size_t said = r.err.find("dated outside");
  EXPECT_NE(said, std::string::npos) << r.err;
  // A second search from just behind the first hit must find nothing: the two files share one
  // message, which lists both paths.
  EXPECT_EQ(r.err.find("dated outside", said + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(a_new + ", " + c_new), std::string::npos) << r.err;
  const auto sections = sections_of(testing::read_file(dir.file("p.bdf")));
  ASSERT_EQ(sections.size(), 2u);
  const PatchEntry first = read_entry(sections[0].data());
  const PatchEntry second = read_entry(sections[1].data());
  // The year field is 0 for 1980, which leaves 1 << 5 | 1 = 33.
  EXPECT_EQ(first.new_date, 1 << 5 | 1);  // 1980-01-01 00:00:00
  EXPECT_EQ(first.new_time, 0);
  EXPECT_EQ(second.new_date, 127 << 9 | 12 << 5 | 31);  // 2107-12-31 23:59:58
  // The seconds field holds 29, since seconds are halved; 58 is thus the last second that can be
  // expressed.
  EXPECT_EQ(second.new_time, 23 << 11 | 59 << 5 | 29);

  // An old date is stored to be compared with the file's, and a nearest date would not match it.
  // So the maker refuses here, while the same pair without the option still works.
  set_time(a_old, 1970, 1, 1, 0, 0, 0);
  const MakerRun old_dated = run({"-q", "--time-check", a_old, a_new, "-o", dir.file("q.bdf")});
  EXPECT_EQ(old_dated.status, kMakerFailed);
  EXPECT_NE(old_dated.err.find("leave out --time-check"), std::string::npos) << old_dated.err;
  EXPECT_EQ(run({"-q", a_old, a_new, "-o", dir.file("q.bdf")}).status, kMakerOk);
}

TEST_F(MakerCli, BlockEntry) {
  // Both files: an image, then a block with id 0x4242, then another block.
  auto with_blocks = [](const Bytes& image, const Bytes& body) {
    // Builds image, block 0x4242, block 0x1111. The wanted block is not the last one, so the maker
    // has to step back over another block to reach it.
    Bytes f = image;
    auto add_block = [&f](uint16_t id, const Bytes& rest) {
      const size_t start = f.size();
      // The id is written low byte first, followed by the block's contents.
      f.push_back(static_cast<uint8_t>(id));
      f.push_back(static_cast<uint8_t>(id >> 8));
      f.insert(f.end(), rest.begin(), rest.end());
      BlockTrailer t;
      // The length covers the id, the contents and the trailer itself. The trailer is not in f
      // yet, so its size is added: for the 6000-byte body that makes 6002 + kTrailerSize.
      t.length = static_cast<uint32_t>(f.size() - start + kTrailerSize);
      uint8_t bytes[kTrailerSize];
      write_trailer(t, bytes);
      f.insert(f.end(), bytes, bytes + kTrailerSize);
    };
    add_block(0x4242, body);
    add_block(0x1111, random_bytes(50, 99));
    return f;
  };
  const Bytes body = random_bytes(6000, 13);
  const Bytes new_body = edited(body, 14);
  const std::string old_path = put("old/HOST.EXE", with_blocks(random_bytes(1000, 15), body));
  // The images in front of the blocks differ in contents and length, but only the block's bytes
  // may count for the entry.
  const std::string new_path = put("new/HOST.EXE", with_blocks(random_bytes(1500, 16), new_body));
  const MakerRun r = run({"--block", "0x4242", old_path, new_path, "-o", dir.file("p.bdf")});
  ASSERT_EQ(r.status, kMakerOk) << r.err;
  const auto sections = sections_of(testing::read_file(dir.file("p.bdf")));
  ASSERT_EQ(sections.size(), 1u);
  const PatchEntry e = read_entry(sections[0].data());
  EXPECT_EQ(e.block_id, 0x4242);
  // The two id bytes belong to the patched data and the trailer does not, so the old length is
  // 6002 for a body of 6000.
  Bytes old_body = {0x42, 0x42};
  old_body.insert(old_body.end(), body.begin(), body.end());
  Bytes want = {0x42, 0x42};
  want.insert(want.end(), new_body.begin(), new_body.end());
  EXPECT_EQ(e.old_length, old_body.size());
  // A block is found by its id, so the entry carries neither a file name nor an old date.
  EXPECT_EQ(e.name[0], 0);
  EXPECT_EQ(e.old_date, 0);
  EXPECT_TRUE(section_rebuilds(sections[0], old_body, want));

  const MakerRun missing = run({"--block", "0x7777", old_path, new_path, "-o", dir.file("q.bdf")});
  EXPECT_EQ(missing.status, kMakerFailed);
  EXPECT_NE(missing.err.find("no appended block with id 0x7777"), std::string::npos) << missing.err;
}

TEST_F(MakerCli, BadInputFailsCleanly) {
  const std::string a = put("old/a", random_bytes(1000, 17));
  const std::string b = put("new/a", random_bytes(1000, 18));
  put("old/long-name.text", random_bytes(100, 19));
  put("new/long-name.text", random_bytes(100, 20));
  const std::string huge = dir.file("huge");
  { std::ofstream(huge).put('x'); }
  // 2^32 bytes is one more than the largest length that 32 bits can hold, so this is the smallest
  // file that is too big.
  fs::resize_file(huge, uint64_t{1} << 32);  // sparse
  std::vector<std::string> hundred{"--classic"};
  // One hundred pairs, one above the limit of 99. The same two files serve for each pair, as the
  // run should fail on their number.
  for (int i = 0; i < 100; ++i) hundred.insert(hundred.end(), {a, b});
  hundred.insert(hundred.end(), {"-o", dir.file("p.bdf")});
  const std::string p = dir.file("p.bdf");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Mistakes in the command line itself give kMakerUsage; runs that fail on the files or on what a
  // patch can hold give kMakerFailed.
  const Case cases[] = {
      {"missing old file", {dir.file("old/none"), b, "-o", p}, kMakerFailed, "cannot open"},
      {"directory for a file", {dir.file("old"), b, "-o", p}, kMakerFailed, "is a directory"},
      {"name that is no 8.3 name", {dir.file("old/long-name.text"), dir.file("new/long-name.text"), "-o", p},
       kMakerFailed, "--name NAME"},
      {"more than 99 classic entries", hundred, kMakerFailed, "at most 99"},
      {"output directory missing", {a, b, "-o", dir.file("nowhere/p.bdf")}, kMakerFailed, "cannot write"},
      {"output is a directory", {a, b, "-o", dir.file("new")}, kMakerUsage, "is a directory"},
      {"file of 4 GiB", {huge, b, "-o", p}, kMakerFailed, "4 GiB"},
      {"no stub beside the maker", {"-x", a, b, "-o", p}, kMakerFailed, "--stub"},
      {"no output", {a, b}, kMakerUsage, "-o PATCH"},
      {"odd file count", {a, b, a, "-o", p}, kMakerUsage, "pairs"},
      {"unknown option", {"--frobnicate", a, b, "-o", p}, kMakerUsage, "unknown option"},
      {"name after the last pair", {a, b, "-n", "X", "-o", p}, kMakerUsage, "before the pair"},
      {"stub without -x", {"--stub", a, a, b, "-o", p}, kMakerUsage, "--executable"},
      {"bad block id", {"-b", "0x10000", a, b, "-o", p}, kMakerUsage, "block id"},
      {"missing argument", {a, b, "-o"}, kMakerUsage, "needs an argument"},
  };
  for (const Case& c : cases) {
    const auto before = testing::list_dir(dir.path().string());
    const MakerRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(testing::list_dir(dir.path().string()), before) << c.name;
    // The new directory is listed by itself because one case names it as the output; nothing may
    // have been written into it.
    EXPECT_EQ(testing::list_dir(dir.file("new")), (std::vector<std::string>{"a", "long-name.text"})) << c.name;
  }
}

TEST_F(MakerCli, ListHelpAndVersion) {
  const Bytes a = random_bytes(5000, 21);
  ASSERT_EQ(run({"-q", put("old/X.EXE", a), put("new/X.EXE", edited(a, 22)), "-o", dir.file("p.bdf")}).status,
            kMakerOk);
  const MakerRun list = run({"--list", dir.file("p.bdf")});
  EXPECT_EQ(list.status, kMakerOk);
  EXPECT_NE(list.out.find("entry 1: X.EXE"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  kind       compact, differences with carry\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" decoded"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("; header "), std::string::npos) << list.out;
  // Both kinds in one patch, each listed as what it is.
  ASSERT_EQ(run({"-q", "--classic", put("old/Y.EXE", a), put("new/Y.EXE", edited(a, 24)), "-o",
                 dir.file("c.bdf")}).status,
            kMakerOk);
  Bytes both = testing::read_file(dir.file("p.bdf"));
  const Bytes classic = testing::read_file(dir.file("c.bdf"));
  // An entry states its own section size, so two patches put end to end are read as one patch with
  // the entries of both.
  both.insert(both.end(), classic.begin(), classic.end());
  const MakerRun mixed = run({"--list", put("both.bdf", both)});
  EXPECT_EQ(mixed.status, kMakerOk);
  EXPECT_NE(mixed.out.find("2 entries"), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("entry 2: Y.EXE"), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("  kind       classic\n"), std::string::npos) << mixed.out;
  const MakerRun junk = run({"-l", put("junk", random_bytes(300, 23))});
  EXPECT_EQ(junk.status, kMakerFailed);
  const MakerRun empty = run({"-l", put("empty.bdf", Bytes{})});
  EXPECT_EQ(empty.status, kMakerFailed);
  // An empty file gets a reason of its own on the output stream. Listing it as a patch with no
  // entries would make it look valid.
  EXPECT_NE(empty.out.find("empty.bdf: not a patch (an empty file)"), std::string::npos) << empty.out;
  EXPECT_EQ(empty.out.find("0 entries"), std::string::npos) << empty.out;
  EXPECT_EQ(run({"--list", dir.file("nothing")}).status, kMakerFailed);
  const MakerRun help = run({"--help"});
  EXPECT_EQ(help.status, kMakerOk);
  EXPECT_NE(help.out.find("Usage: brindlex-make"), std::string::npos);
  EXPECT_NE(run({"-V"}).out.find("brindlex-make "), std::string::npos);
}

// Empty directories: one the new tree gains is made (its parents with it),
// one the old tree has empty too is left alone, and every directory the new
// tree no longer has is removed when the run has emptied it.
TEST_F(MakerCli, EmptyDirectoriesAreMadeAndRemoved) {
  const Bytes b = random_bytes(3000, 30);
  fs::create_directories(dir.file("old/x"));
  fs::create_directories(dir.file("new/x"));
  put("old/x/f", b);
  put("new/x/f", edited(b, 31));
  fs::create_directories(dir.file("old/gone/inner"));
  fs::create_directories(dir.file("old/both"));
  fs::create_directories(dir.file("new/both"));
  // The new tree gains e and e/f, but one entry for the deepest directory is enough, as its
  // parents are made with it.
  fs::create_directories(dir.file("new/e/f"));
  const MakerRun made = run({dir.file("old"), dir.file("new"), "-o", dir.file("p.bdf")});
  ASSERT_EQ(made.status, kMakerOk) << made.err;
  const auto sections = sections_of(testing::read_file(dir.file("p.bdf")));
  // The directory named both is empty on each side and has no entry. The removed parent gone is
  // listed before gone/inner, although it can be empty only after the inner one has gone.
  struct Expected {
    uint64_t operation;
    const char* path;
  } expected[] = {{kCompactPatch, "x/f"},
                  {kCompactMakeDir, "e/f"},
                  {kCompactRemoveDir, "gone"},
                  {kCompactRemoveDir, "gone/inner"}};
  ASSERT_EQ(sections.size(), std::size(expected));
  for (size_t i = 0; i < sections.size(); ++i) {
    const PatchEntry e = read_entry(sections[i].data());
    CompactHeader h;
    size_t size = 0;
    ASSERT_EQ(read_compact_header(std::span(sections[i]).subspan(kEntrySize), h, size),
              HeaderStatus::Ok);
    EXPECT_EQ(h.operation, expected[i].operation) << i;
    EXPECT_EQ(h.path, expected[i].path) << i;
    // Entry 0 patches a file and so has lengths and data. The rest concern directories, which have
    // no contents.
    if (i > 0) {
      EXPECT_EQ(e.old_length, 0u) << i;
      EXPECT_EQ(e.new_length, 0u) << i;
      // size was set by read_compact_header to the header's length, so the section must end right
      // behind its header.
      EXPECT_EQ(e.section_size, kEntrySize + size) << i;  // no frame
    }
  }
  const MakerRun listed = run({"--list", dir.file("p.bdf")});
  EXPECT_NE(listed.out.find("compact, makes the directory"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("compact, removes the directory when empty"), std::string::npos)
      << listed.out;
}

}  // namespace
}  // namespace brindlex
