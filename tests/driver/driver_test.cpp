// The driver run in this process: start-up, the entry loop and the outcome
// rule, with the console captured and, where a failure is wanted, the
// platform's fault hook. The real binary's behaviour is tested in
// tests/integration.
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "container/records.h"
#include "verify/crc32.h"
#include "driver/options.h"
#include "patch_fixture.h"
#include "run_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class DriverTest : public RunFixture {
 protected:
  // An old release and a new one that differ in a few places.
  static Bytes old_of(uint32_t seed, size_t n = 200) { return random_bytes(n, seed); }
  static Bytes new_of(const Bytes& old) {
    Bytes b = old;
    for (size_t i = 3; i < b.size(); i += 17) b[i] ^= 0x5A;
    b.push_back(0x99);
    return b;
  }
};

// The story of one small in-place patch (one piece of the checksum pass,
// fewer than 32 control bytes in the rebuild).
std::string applied(const std::string& name) {
  return "100% Checksummed\r\r\n" + name + " -> new " + name + "\r\n100% done\r\nnew " + name +
         " created\r\n";
}

// ---------------------------------------------------------------- start-up

TEST_F(DriverTest, NoArgumentsGiveTheUsageLine) {
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(story(), "usage:  Brindlex [-i[s]][-wdir] patchfile [file[;source]]*\r\n");
  EXPECT_TRUE(out_.empty());
}

TEST_F(DriverTest, WithoutItsOwnPathThePatchFileIsAskedFor) {
  EXPECT_EQ(run_brindlex({""}, "self"), 1);
  EXPECT_EQ(story(), "Please specify patch file name as 1st argument\n");
  err_.clear();
  EXPECT_EQ(run_brindlex({}, "self"), 1);
  EXPECT_EQ(story(), "Please specify patch file name as 1st argument\n");
}

TEST_F(DriverTest, HelpGoesToStandardOutput) {
  for (const char* help : {"-HELP", "-help", "-Help", "-?", "--help", "-h"}) {
    err_.clear();
    out_.clear();
    EXPECT_EQ(run({help}), 1) << help;
    EXPECT_EQ(err_, kBanner) << help;
    EXPECT_EQ(out_, help_text()) << help;
  }
}

TEST_F(DriverTest, VersionGoesToStandardOutputAndPatchesNothing) {
  // A self-contained patch asked for its version must not patch the
  // installation it runs in.
  const Bytes old = old_of(5);
  write_file("F.BIN", old);
  write_file("upd", with_block(read_file("self"),
                               make_patch({{.name = "F.BIN", .old_image = old, .new_image = new_of(old)}})));
  for (const char* version : {"--version", "-V"}) {
    err_.clear();
    out_.clear();
    EXPECT_EQ(run({version}, "upd"), 0) << version;
    EXPECT_EQ(err_, kBanner) << version;
    EXPECT_EQ(out_, "Brindlex V1.2\r\n") << version;
  }
  for (const char* help : {"--help", "-h"}) {
    err_.clear();
    EXPECT_EQ(run({help}, "upd"), 1) << help;
    EXPECT_EQ(err_, kBanner) << help;
  }
  EXPECT_EQ(read_file("F.BIN"), old);
}

TEST_F(DriverTest, AnOwnFileThatCannotBeOpened) {
  EXPECT_EQ(run({"x.bdf"}, "missing"), 1);
  EXPECT_EQ(story(), "Cannot open .exe: No such file or directory\n");
}

TEST_F(DriverTest, ThePatchPathGetsBdfAndLowerCase) {
  struct Case {
    std::string argument;
    std::string reported;
  } cases[] = {
      {"PATCH", "patch.bdf"},
      {"Sub.Dir/New", "sub.dir/new.bdf"},
      {"UPDATE.PAT", "update.pat"},
      {"name.", "name."},
  };
  for (const Case& c : cases) {
    err_.clear();
    EXPECT_EQ(run({c.argument}), 1);
    EXPECT_EQ(story(), c.reported + ": No such file or directory\n") << c.argument;
  }
}

TEST_F(DriverTest, APatchPathThatIsADirectory) {
  fs::create_directory("p.bdf");
  EXPECT_EQ(run({"p"}), 1);
  EXPECT_TRUE(story().starts_with("p.bdf: ")) << story();
}

TEST_F(DriverTest, ThePatchFileIsFoundUnderItsLowerCasedName) {
  // The user typed capitals; the lower-cased path resolves by the case rule.
  fs::create_directory("Patches");
  write_file("Patches/Fix.BDF", Bytes{});
  EXPECT_EQ(run({"PATCHES/FIX"}), 0);
  EXPECT_EQ(story(), "");
}

TEST_F(DriverTest, BadTablesEndTheRunBeforeAnyFileIsTouched) {
  const Bytes a = old_of(1);
  write_file("A", a);
  const Bytes good = make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)}});
  Bytes bad_id = good;
  bad_id[0] = 0x79;  // no entry id
  Bytes looping = good;
  looping[4] = looping[5] = looping[6] = looping[7] = 0;  // section_size 0
  const Bytes cut_short(good.begin(), good.begin() + 30);
  struct Case {
    Bytes patch;
    std::string message;
  } cases[] = {
      {bad_id, "Brindlex:  invalid id encounterd\r\n"},
      {looping, "Brindlex:  too many headers\r\n"},
      {cut_short, "Brindlex: patch data cut short\r\n"},
  };
  for (const Case& c : cases) {
    err_.clear();
    write_file("bad.bdf", c.patch);
    EXPECT_EQ(run({"bad", "A"}), 1);
    EXPECT_EQ(story(), c.message);
    EXPECT_EQ(read_file("A"), a);
    EXPECT_EQ(files(), (std::vector<std::string>{"A", "bad.bdf", "self"}));
  }
}

// ---------------------------------------------------------------- own patch

TEST_F(DriverTest, AnAppendedPatchTakesEveryArgumentAsAFileArgument) {
  const Bytes a = old_of(1), b = old_of(2);
  write_file("A.TXT", a);
  write_file("B.TXT", b);
  const Bytes patch = make_patch({{.name = "A.TXT", .old_image = a, .new_image = new_of(a)},
                                  {.name = "B.TXT", .old_image = b, .new_image = new_of(b)}});
  write_file("prog", with_block(random_bytes(5000, 7), patch));

  // One argument: a template, not a patch file name.
  EXPECT_EQ(run({"B*"}, "prog"), 0);
  EXPECT_EQ(story(), applied("B.TXT"));
  EXPECT_EQ(read_file("A.TXT"), a);
  EXPECT_EQ(read_file("B.TXT"), new_of(b));

  err_.clear();
  write_file("B.TXT", b);
  EXPECT_EQ(run({}, "prog"), 0);  // no argument: every named entry, here
  EXPECT_EQ(story(), applied("A.TXT") + applied("B.TXT"));
  EXPECT_EQ(read_file("A.TXT"), new_of(a));
  EXPECT_EQ(read_file("B.TXT"), new_of(b));
}

TEST_F(DriverTest, AnAppendedPatchWithoutNamesNeedsAFileArgument) {
  const Bytes a = old_of(1), b = old_of(2);
  write_file("A", a);
  const Bytes patch = make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)},
                                  {.name = "", .old_image = b, .new_image = new_of(b)},
                                  {.name = "A", .old_image = a, .new_image = new_of(a)}});
  write_file("prog", with_block(random_bytes(5000, 7), patch));
  EXPECT_EQ(run({}, "prog"), 1);
  // The first entry stays applied; the program ends at the second.
  EXPECT_EQ(story(), applied("A") + "File to apply patches to must be specified.\r\n");
  EXPECT_EQ(read_file("A"), new_of(a));
}

// ---------------------------------------------------------------- the loop

TEST_F(DriverTest, ASkippedEntryStillAdvancesToTheNextSection) {
  const Bytes a = old_of(1, 100), b = old_of(2);
  write_file("A", a);
  write_file("B", b);
  write_file("p.bdf", make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)},
                                  {.name = "B", .old_image = b, .new_image = new_of(b)}}));
  EXPECT_EQ(run({"p", "B"}), 0);
  EXPECT_EQ(story(), applied("B"));
  EXPECT_EQ(read_file("A"), a);
  EXPECT_EQ(read_file("B"), new_of(b));
}

TEST_F(DriverTest, ATimeMismatchFailsTheEntryAndTheRunGoesOn) {
  const Bytes a = old_of(1), b = old_of(2), c = old_of(3);
  for (auto [name, data] : {std::pair{"A", &a}, {"B", &b}, {"C", &c}}) {
    write_file(name, *data);
    set_dos_date_time(name, kOldDate, kOldTime);
  }
  set_dos_date_time("A", kOldDate, kOldTime + 1);  // two seconds off
  auto spec = [](const char* name, const Bytes& old) {
    return EntrySpec{.name = name, .old_image = old, .new_image = new_of(old), .old_date = kOldDate,
                     .old_time = kOldTime};
  };
  write_file("p.bdf", make_patch({spec("A", a), spec("B", b), spec("C", c)}));
  EXPECT_EQ(run({"p"}), 1);
  EXPECT_EQ(story(), "Brindlex: A: time comparison error\r\n" + applied("B") + applied("C"));
  EXPECT_EQ(read_file("A"), a);
}

TEST_F(DriverTest, DamagedPatchDataFailsTheEntryAndLeavesTheTarget) {
  const Bytes a = old_of(1, 3000), b = old_of(2);
  write_file("A", a);
  write_file("B", b);
  Bytes first = make_section({.name = "A", .old_image = a, .new_image = new_of(a)});
  // The streams end long before the rebuild has what its budget promises.
  PatchEntry record = read_entry(first.data());
  record.decode_count += 100000;
  write_entry(record, first.data());
  Bytes patch = first;
  const Bytes second = make_section({.name = "B", .old_image = b, .new_image = new_of(b)});
  patch.insert(patch.end(), second.begin(), second.end());
  write_file("p.bdf", patch);

  EXPECT_EQ(run({"p"}), 1);
  EXPECT_NE(story().find("Brindlex: damaged patch data for 'A'\r\n"), std::string::npos) << story();
  EXPECT_TRUE(story().ends_with(applied("B"))) << story();
  EXPECT_EQ(read_file("A"), a);
  EXPECT_EQ(files(), (std::vector<std::string>{"A", "B", "p.bdf", "self"}));
}

// The check of the new release in the record's reserved bytes: a wrong
// image is refused before the target is touched; a record without the tag
// is applied unchecked, as every patch made without it.
TEST_F(DriverTest, TheNewReleaseCheckRefusesAnImageThatDoesNotMatch) {
  const Bytes a = old_of(1);
  const Bytes fresh = new_of(a);
  const Bytes section = make_section({.name = "A", .old_image = a, .new_image = fresh});
  const uint32_t right = crc32_update(0, fresh.data(), fresh.size());
  struct Case {
    std::optional<uint32_t> crc;  // none: reserved bytes left zero
    bool applies;
  };
  for (const Case& c : {Case{right, true}, Case{right ^ 1, false}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.crc ? *c.crc : 0);
    Bytes patch = section;
    PatchEntry record = read_entry(patch.data());
    if (c.crc) set_entry_new_crc(record, *c.crc);
    write_entry(record, patch.data());
    write_file("A", a);
    write_file("p.bdf", patch);
    err_.clear();
    EXPECT_EQ(run({"p"}), c.applies ? 0 : 1);
    if (c.applies) {
      EXPECT_EQ(story(), applied("A"));
      EXPECT_EQ(read_file("A"), fresh);
    } else {
      EXPECT_TRUE(story().ends_with(
          "100% done\r\nBrindlex: new release of 'A' does not match the patch; nothing was "
          "changed\r\n"))
          << story();
      EXPECT_EQ(read_file("A"), a);
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"A", "p.bdf", "self"}));
  }
}

// Compact entries go through the same steps as classic ones, in one patch
// with them: the same story, the same files left.
TEST_F(DriverTest, CompactAndClassicEntriesInOnePatch) {
  const Bytes a = old_of(1, 3000), b = old_of(2), c = old_of(3);
  write_file("A", a);
  write_file("B", b);
  write_file("C", c);
  // B's new release takes its halves in the other order: a move backwards.
  Bytes b_new(b.begin() + static_cast<long>(b.size() / 2), b.end());
  b_new.insert(b_new.end(), b.begin(), b.begin() + static_cast<long>(b.size() / 2));
  const uint32_t half = static_cast<uint32_t>(b.size() / 2);
  const uint32_t rest = static_cast<uint32_t>(b.size() - half);
  write_file("p.bdf", make_patch({{.name = "A", .old_image = a, .new_image = new_of(a), .compact = true},
                                  {.name = "B", .old_image = b, .new_image = b_new, .compact = true,
                                   .moves = {{0, half, rest}, {rest, 0, half}}},
                                  {.name = "C", .old_image = c, .new_image = new_of(c)}}));
  EXPECT_EQ(run({"p"}), 0) << story();
  EXPECT_EQ(story(), applied("A") + applied("B") + applied("C"));
  EXPECT_EQ(read_file("A"), new_of(a));
  EXPECT_EQ(read_file("B"), b_new);
  EXPECT_EQ(read_file("C"), new_of(c));
  EXPECT_EQ(dos_date_time_of("B"), std::pair(kNewDate, kNewTime));
  EXPECT_EQ(files(), (std::vector<std::string>{"A", "B", "C", "p.bdf", "self"}));
}

// Damaged compact data (a frame cut or changed, a record without its
// check) fails that entry alone; its target is untouched, its work file gone.
TEST_F(DriverTest, DamagedCompactDataFailsTheEntryAndLeavesTheTarget) {
  const Bytes a = old_of(1, 3000), b = old_of(2);
  const Bytes good = make_section({.name = "A", .old_image = a, .new_image = new_of(a), .compact = true});
  const Bytes second = make_section({.name = "B", .old_image = b, .new_image = new_of(b), .compact = true});
  Bytes flipped = good;
  flipped[flipped.size() - 3] ^= 0x40;
  Bytes unchecked = good;
  std::fill(unchecked.begin() + 62, unchecked.begin() + 68, 0);
  Bytes cut = good;
  cut.resize(good.size() - 5);
  PatchEntry shortened = read_entry(cut.data());
  shortened.section_size = static_cast<uint32_t>(cut.size());
  write_entry(shortened, cut.data());
  for (const Bytes& first : {flipped, unchecked, cut}) {
    write_file("A", a);
    write_file("B", b);
    Bytes patch = first;
    patch.insert(patch.end(), second.begin(), second.end());
    write_file("p.bdf", patch);
    err_.clear();
    EXPECT_EQ(run({"p"}), 1);
    const bool damaged = story().find("Brindlex: damaged patch data for 'A'\r\n") != std::string::npos;
    const bool mismatch = story().find("Brindlex: new release of 'A' does not match") != std::string::npos;
    EXPECT_TRUE(damaged || mismatch) << story();
    EXPECT_TRUE(story().ends_with(applied("B"))) << story();
    EXPECT_EQ(read_file("A"), a);
    EXPECT_EQ(files(), (std::vector<std::string>{"A", "B", "p.bdf", "self"}));
  }
}

TEST_F(DriverTest, AFileOfFourGibibytesIsRefusedUntouched) {
  {
    write_file("BIG", Bytes{});
    ASSERT_EQ(truncate("BIG", (off_t{1} << 32) + 5), 0);
  }
  const Bytes a = old_of(1);
  write_file("p.bdf", make_patch({{.name = "BIG", .old_image = a, .new_image = new_of(a)}}));
  EXPECT_EQ(run({"p"}), 1);
  EXPECT_EQ(story(), "Brindlex: BIG is 4 GiB or larger; it cannot be patched\r\n");
  EXPECT_EQ(fs::file_size("BIG"), (uintmax_t{1} << 32) + 5);
  EXPECT_EQ(files(), (std::vector<std::string>{"BIG", "p.bdf", "self"}));
}

TEST_F(DriverTest, EmbeddedBlockEntries) {
  const Bytes body = old_of(4);
  write_file("HOST", with_block(random_bytes(100, 5), body));
  auto entry = [&](uint16_t id) {
    return EntrySpec{.name = "", .old_image = body, .new_image = new_of(body), .block_id = id};
  };
  write_file("p.bdf", make_patch({entry(0x5A4D), entry(0x1234), entry(0)}));
  // Entry 3 has no name either; it takes the first argument. The block of
  // the first two is absent (HOST's block begins with other bytes).
  EXPECT_EQ(run({"p", "HOST"}), 1);
  EXPECT_TRUE(story().starts_with("Hollimar not installed\r\nDrevonne not installed\r\n")) << story();

  Bytes with_id = body;
  with_id[0] = 0x34;
  with_id[1] = 0x12;
  write_file("HOST", with_block(random_bytes(100, 5), with_id));
  write_file("p.bdf", make_patch({{.name = "", .old_image = with_id, .new_image = body,
                                   .block_id = 0x1234}}));
  err_.clear();
  EXPECT_EQ(run({"p", "HOST"}), 0);
  // No "created" line: the announcement named the file.
  EXPECT_EQ(story(), "100% Checksummed\r\r\nHOST -> new HOST\r\n100% done\r\n");
  EXPECT_EQ(read_file("HOST"), with_block(random_bytes(100, 5), body));

  err_.clear();
  EXPECT_EQ(run({"p"}), 1);
  EXPECT_EQ(story(), "File to apply patches to must be specified.\r\n");
}

// ---------------------------------------------------------------- faults

TEST_F(DriverTest, ARenameThatFailsHalfWayPutsTheOldFileBack) {
  const Bytes a = old_of(1);
  write_file("A.EXE", a);
  write_file("p.bdf", make_patch({{.name = "A.EXE", .old_image = a, .new_image = new_of(a)}}));
  // The old file goes aside; the work file cannot take its name.
  set_fault_hook([](FaultPoint point, std::string_view path) {
    return point == FaultPoint::Rename && path.ends_with(".TMP");
  });
  EXPECT_EQ(run({"p"}), 1);
  EXPECT_TRUE(story().ends_with(
      "100% done\r\n\r\nBrindlex: error on renaming _T_00001.TMP to A.EXE\r\n"))
      << story();
  EXPECT_EQ(read_file("A.EXE"), a);
  EXPECT_EQ(files(), (std::vector<std::string>{"A.EXE", "p.bdf", "self"}));
}

// The permission bits are on the work file before it is written out to the
// disk, so that the sync takes them along: after a crash the new release
// under the target's name has the bits the old one had.
TEST_F(DriverTest, TheWorkFileHasTheTargetsBitsWhenItIsSynced) {
  const Bytes a = old_of(1);
  write_file("A.EXE", a);
  fs::permissions("A.EXE", fs::perms(0751));
  write_file("p.bdf", make_patch({{.name = "A.EXE", .old_image = a, .new_image = new_of(a)}}));
  std::vector<unsigned> synced;
  set_fault_hook([&](FaultPoint point, std::string_view path) {
    if (point == FaultPoint::Sync && path.ends_with(".TMP"))
      synced.push_back(static_cast<unsigned>(fs::status(std::string(path)).permissions()) & 07777u);
    return false;
  });
  EXPECT_EQ(run({"p"}), 0) << story();
  EXPECT_EQ(synced, std::vector<unsigned>{0751u});
  EXPECT_EQ(static_cast<unsigned>(fs::status("A.EXE").permissions()) & 07777u, 0751u);
}

TEST_F(DriverTest, AWriteErrorOnTheWorkFileStopsTheRun) {
  const Bytes a = old_of(1), b = old_of(2);
  write_file("A", a);
  write_file("B", b);
  write_file("p.bdf", make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)},
                                  {.name = "B", .old_image = b, .new_image = new_of(b)}}));
  set_fault_hook([](FaultPoint point, std::string_view path) {
    return point == FaultPoint::Write && path.ends_with(".TMP");
  });
  EXPECT_EQ(run({"p"}), 1);
  EXPECT_TRUE(story().ends_with("100% done\r\nNo space left on device\n"
                                "Brindlex: error writing _T_00001.TMP\r\n"))
      << story();
  EXPECT_EQ(read_file("A"), a);
  EXPECT_EQ(read_file("B"), b);
  EXPECT_EQ(files(), (std::vector<std::string>{"A", "B", "p.bdf", "self"}));
}

TEST_F(DriverTest, AWorkFileOrScratchFileThatCannotBeMadeStopsTheRun) {
  const Bytes a = old_of(1), b = old_of(2);
  write_file("A", a);
  write_file("B", b);
  write_file("p.bdf", make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)},
                                  {.name = "B", .old_image = b, .new_image = new_of(b)}}));
  struct Case {
    FaultPoint point;
    std::string ending;
  } cases[] = {
      {FaultPoint::Create, "A -> new A\r\n_T_00001.TMP: Input/output error\n"},
      {FaultPoint::Scratch, "A -> new A\r\nBrindlex: Input/output error\n"},
  };
  for (const Case& c : cases) {
    err_.clear();
    reset_unique_name_counter();
    set_fault_hook([&](FaultPoint point, std::string_view) { return point == c.point; });
    EXPECT_EQ(run({"p"}), 1);
    EXPECT_TRUE(story().ends_with(c.ending)) << story();
    EXPECT_EQ(read_file("A"), a);
    EXPECT_EQ(read_file("B"), b);
    EXPECT_EQ(files(), (std::vector<std::string>{"A", "B", "p.bdf", "self"}));
  }
}

TEST_F(DriverTest, AFailedCopyFromTheWorkDirectoryLeavesTheTargetAsItWas) {
  const Bytes a = old_of(1, 30000);
  write_file("A", a);
  fs::create_directory("w");
  write_file("p.bdf", make_patch({{.name = "A", .old_image = a, .new_image = new_of(a)}}));
  // The copy beside the target is the second work file of the run.
  set_fault_hook([](FaultPoint point, std::string_view path) {
    return point == FaultPoint::Write && path == "_T_00002.TMP";
  });
  EXPECT_EQ(run({"-ww/", "p"}), 1);
  EXPECT_TRUE(story().ends_with("100% done\r\nA: No space left on device\n")) << story();
  EXPECT_EQ(read_file("A"), a);
  EXPECT_EQ(files(), (std::vector<std::string>{"A", "p.bdf", "self", "w"}));
  EXPECT_TRUE(list_dir("w").empty());
}

}  // namespace
}  // namespace brindlex
