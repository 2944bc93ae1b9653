/*
 * Tests the path of one patch entry through the file system: make_entry_paths turns the stored
 * name and the arguments into target, source, work and backup names, create_work_file opens the
 * work file, complete_work_file gives it its stamp, tail and exact size, and replace_target puts
 * it in the target's place. The steps run in that order, and each fixture below takes up one part
 * of it. The unique name counter, the fault hook, the umask and the time zone belong to the whole
 * process, so the fixtures set or restore those they use. Failures are provoked through the hook,
 * which is asked at each fault point and makes the operation fail by returning true.
 */
#include "files/entry_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Makes an entry with just a name and a block id. A block id of 0 stands for an ordinary entry,
// and the tests use other values for entries of an embedded block.
PatchEntry named(const char* name, uint16_t block_id = 0) {
  PatchEntry e;
  e.block_id = block_id;
  // The terminating zero is not copied, and a name longer than the field is cut to kNameSize.
  std::memcpy(e.name.data(), name, std::min(std::strlen(name), kNameSize));
  return e;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- paths

class EntryPathsTest : public ::testing::Test {
 protected:
  // The counter lives on between tests, so without the reset the expected _T_00001.TMP would
  // depend on which tests ran before.
  void SetUp() override { reset_unique_name_counter(); }
  TempDir dir_;
  // The closing slash matters, because a directory is recognized as the text up to the last
  // separator.
  std::string d() const { return dir_.path().string() + "/"; }
};

TEST_F(EntryPathsTest, TheTemplateGivesTheDirectoryAndTheSourceIsTakenAsWritten) {
  // The part before the semicolon is the template for the target, and the part after it is the
  // source. Only the template's directory is used for the target, work and backup names; the
  // source stays relative to the current directory.
  const std::vector<std::string> args = {d() + "*.EXE;old/PROG.EXE"};
  EntryPaths p;
  ASSERT_EQ(make_entry_paths(named("PROG.EXE"), 0, args, std::nullopt, p), PathsStatus::Ok);
  EXPECT_EQ(p.target, d() + "PROG.EXE");
  EXPECT_EQ(p.source, "old/PROG.EXE");
  EXPECT_EQ(p.work, d() + "_T_00001.TMP");
  EXPECT_EQ(p.backup, d() + "PROG.000");
  EXPECT_FALSE(same_file(p));
}

TEST_F(EntryPathsTest, WithoutASelectedArgumentTheTargetIsInTheCurrentDirectory) {
  EntryPaths p;
  ASSERT_EQ(make_entry_paths(named("README"), std::nullopt, {}, std::nullopt, p), PathsStatus::Ok);
  EXPECT_EQ(p.target, "README");
  EXPECT_EQ(p.source, "README");
  // Only the prefix is checked, as the number depends on which names are free in the directory the
  // tests run in.
  EXPECT_TRUE(p.work.starts_with("_T_")) << p.work;
  EXPECT_EQ(p.backup, "README.000");
  EXPECT_TRUE(same_file(p));
}

TEST_F(EntryPathsTest, AStoredNameNeverLeadsOutOfTheChosenDirectory) {
  const std::vector<std::string> args = {d() + "*"};
  // Both separators count on any host, since stored names may be written either way. Only the last
  // component survives, and it is joined to the directory of the argument.
  for (const char* stored : {"../EVIL.EXE", "..\\EVIL.EXE", "/e/EVIL.EXE"}) {
    EntryPaths p;
    ASSERT_EQ(make_entry_paths(named(stored), 0, args, std::nullopt, p), PathsStatus::Ok);
    EXPECT_EQ(p.target, d() + "EVIL.EXE") << stored;
  }
}

TEST_F(EntryPathsTest, EntriesWithoutANameTakeTheFirstFileArgument) {
  const std::vector<std::string> args = {"sub/Tool.bin;src.bin", "other"};
  EntryPaths p;
  // An empty name selects the first argument, with its directory.
  ASSERT_EQ(make_entry_paths(named(""), 0, args, std::nullopt, p), PathsStatus::Ok);
  // With no stored name, the whole first half of the argument is the target, and its second half
  // is still the source.
  EXPECT_EQ(p.target, "sub/Tool.bin");
  EXPECT_EQ(p.source, "src.bin");
  // An embedded-block entry has no selected argument: the current directory.
  ASSERT_EQ(make_entry_paths(named("IGNORED", 0x5A4D), std::nullopt, args, std::nullopt, p),
            PathsStatus::Ok);
  // The stored name IGNORED plays no part, and neither do the argument's directory and its source
  // half: only the last component of sub/Tool.bin is kept, for both target and source.
  EXPECT_EQ(p.target, "Tool.bin");
  EXPECT_EQ(p.source, "Tool.bin");

  // With neither a usable stored name nor an argument there is nothing to name the target after,
  // so the call reports it instead of making up a path.
  EXPECT_EQ(make_entry_paths(named(""), std::nullopt, {}, std::nullopt, p),
            PathsStatus::NoFileArgument);
  EXPECT_EQ(make_entry_paths(named("X", 7), std::nullopt, {}, std::nullopt, p),
            PathsStatus::NoFileArgument);
}

TEST_F(EntryPathsTest, TheWorkDirectoryIsTheTextUpToItsLastSeparator) {
  struct Case {
    std::string option;
    std::string prefix;
  } cases[] = {
      {d() + "work/", d() + "work/"},
      {d() + "work", d()},  // without its separator the last component is a name
      {"", ""},
      {"w\\", "w\\"},       // written the DOS way
  };
  const std::vector<std::string> args = {"t/*"};
  for (const Case& c : cases) {
    // Each case expects number 00001, so the counter starts again for each.
    reset_unique_name_counter();
    EntryPaths p;
    // The work directories named here are never created: forming the paths does not require them
    // to exist. The option moves only the work file, while the target and its backup stay in t/.
    ASSERT_EQ(make_entry_paths(named("A.B"), 0, args, c.option, p), PathsStatus::Ok);
    EXPECT_EQ(p.work, c.prefix + "_T_00001.TMP") << c.option;
    EXPECT_EQ(p.target, "t/A.B");
    EXPECT_EQ(p.backup, "t/A.000");
  }
}

TEST_F(EntryPathsTest, TheBackupIsTheFirstFreeNumberAndTheWorkNameIsFree) {
  // The files are spelled in lower case and the entry in upper case, so a search that compared
  // names exactly would wrongly find PROG.000 free.
  for (const char* ext : {".000", ".001", ".002", ".003", ".004"}) write_file(d() + "prog" + ext, "x");
  write_file(d() + "_T_00001.TMP", "x");
  const std::vector<std::string> args = {d() + "*"};
  EntryPaths p;
  // Existence follows the case rule: prog.000 counts for PROG.000.
  ASSERT_EQ(make_entry_paths(named("PROG.EXE"), 0, args, std::nullopt, p), PathsStatus::Ok);
  EXPECT_EQ(p.backup, d() + "PROG.005");
  EXPECT_EQ(p.work, d() + "_T_00002.TMP");
}

TEST_F(EntryPathsTest, AllThousandBackupNamesTaken) {
  char ext[8];
  for (int n = 0; n < 1000; ++n) {
    // A dot, three digits and the ending zero take five of the eight bytes. The names run from
    // F.000 to F.999, the whole range a backup may use.
    std::snprintf(ext, sizeof ext, ".%03d", n);
    write_file(d() + "F" + ext, "");
  }
  const std::vector<std::string> args = {d() + "*"};
  EntryPaths p;
  EXPECT_EQ(make_entry_paths(named("F.X"), 0, args, std::nullopt, p), PathsStatus::NoBackupName);
}

// ---------------------------------------------------------------- work file

class WorkFileTest : public ::testing::Test {
 protected:
  // The hook is global, so it is cleared even when a test stops early; otherwise its faults would
  // strike the tests that follow.
  void TearDown() override { set_fault_hook(nullptr); }
  TempDir dir_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(10000);
};

TEST_F(WorkFileTest, StampTailAndExactSize) {
  const Bytes old_release = testing::random_bytes(100, 3);
  Bytes tail_block(30, 0x5C);  // stands for whole appended blocks
  Bytes old_file = old_release;
  old_file.insert(old_file.end(), tail_block.begin(), tail_block.end());
  StreamPtr old_image = open_memory(old_file);

  PatchEntry e;
  e.old_length = 100;
  e.new_length = 80;
  // The entry stores the offset complemented. Offset 70 in a release of 80 bytes leaves room for
  // 10 of the 43 stamp bytes, and the rest must be cut off rather than run into the tail.
  e.new_stamp_offset = ~uint32_t{70};  // the last 10 new bytes and beyond
  std::string work_path = dir_.file("work");
  StreamPtr work = create_work_file(work_path);
  ASSERT_TRUE(work);
  // The seven extra bytes lie at 80 to 86, where the tail belongs, so they must be overwritten or
  // cut.
  const Bytes rebuilt = testing::random_bytes(87, 4);  // 7 bytes past new_length
  write_block(*work, rebuilt.data(), rebuilt.size());

  const Bytes stamp(43, 0xEE);
  // The 30 is the length of the tail, which is read from the old image behind its first 100 bytes.
  // The result is 70 rebuilt bytes, 10 stamp bytes and 30 tail bytes, 110 in all.
  ASSERT_TRUE(complete_work_file(*work, *old_image, e, 30, stamp, buffer_.data(), buffer_.size()));
  // Closing comes before reading the file back, so that no bytes are left in the stream's buffer.
  close_stream(work);

  Bytes expected(rebuilt.begin(), rebuilt.begin() + 70);
  expected.insert(expected.end(), 10, 0xEE);
  expected.insert(expected.end(), tail_block.begin(), tail_block.end());
  EXPECT_EQ(read_file(work_path), expected);
}

TEST_F(WorkFileTest, AStampOffsetPastTheNewReleaseWritesNothing) {
  PatchEntry e;
  e.new_length = 10;
  // The offset lies far beyond the 10 bytes of the release. Subtracting it from the length in 32
  // bits would wrap to 0x1000000A and look like plenty of room, so the two have to be compared
  // first.
  e.new_stamp_offset = ~uint32_t{0xF0000000};
  StreamPtr old_image = open_memory();
  std::string work_path = dir_.file("work");
  StreamPtr work = create_work_file(work_path);
  write_block(*work, Bytes(10, 1).data(), 10);
  ASSERT_TRUE(complete_work_file(*work, *old_image, e, 0, Bytes(43, 2), buffer_.data(),
                                 buffer_.size()));
  close_stream(work);
  EXPECT_EQ(read_file(work_path), Bytes(10, 1));
}

TEST_F(WorkFileTest, AFullDiskIsAWriteError) {
  for (FaultPoint point : {FaultPoint::Write, FaultPoint::Flush, FaultPoint::Sync}) {
    PatchEntry e;
    e.new_length = 100;  // pending in the buffer until the flush
    StreamPtr old_image = open_memory();
    std::string work_path = dir_.file("work");
    StreamPtr work = create_work_file(work_path);
    write_block(*work, Bytes(100, 1).data(), 100);
    // The hook is set only after the 100 bytes have been handed over, so the fault falls inside
    // complete_work_file and not in the preparation.
    set_fault_hook([&](FaultPoint p, std::string_view) { return p == point; });
    EXPECT_FALSE(complete_work_file(*work, *old_image, e, 0, {}, buffer_.data(), buffer_.size()))
        << static_cast<int>(point);
    // The cleanup has to run without faults, since the test then checks that the file is really
    // gone.
    set_fault_hook(nullptr);
    discard_work_file(work, work_path);
    EXPECT_FALSE(std::filesystem::exists(work_path));
  }
}

// ---------------------------------------------------------------- the swap

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DOS dates hold local time, so the zone is fixed for the comparison with file times. The new
    // TZ value must be loaded again to take effect.
    setenv("TZ", "UTC", 1);
    reload_time_zone();
    // With a mask of 022, the group and other write bits are taken from a new file, whatever mask
    // the test run was started with.
    old_umask_ = umask(022);
    e_.new_date = (45 << 9) | (6 << 5) | 1;  // 2025-06-01
    // Seconds are stored in units of two, so 5 means 10 seconds.
    e_.new_time = (12 << 11) | (0 << 5) | 5;  // 12:00:10
  }
  void TearDown() override {
    set_fault_hook(nullptr);
    umask(old_umask_);
  }

  // The work file as complete_work_file leaves it: open and written.
  StreamPtr work_holding(std::string path, const Bytes& content) {
    // The path is a copy, so a change of name by create_work_file would not reach the caller. This
    // helper therefore suits only tests in which the work name is free.
    StreamPtr w = create_work_file(path);
    write_block(*w, content.data(), content.size());
    flush_stream(*w);
    return w;
  }
  EntryPaths in_place(const std::string& name) {
    // Target and source are the same path, which is what makes the replacement one in place. The
    // backup is always PROG.000, whatever name is passed.
    return {dir_.file(name), dir_.file(name), dir_.file("_T_00001.TMP"), dir_.file("PROG.000"), ""};
  }
  // A file that is missing gives 0 instead of failing the test by itself.
  FileDateTime date_of(const std::string& path) { return get_path_time(path).value_or(0); }

  TempDir dir_;
  PatchEntry e_;
  mode_t old_umask_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(10000);
  const Bytes old_ = testing::to_bytes("old release");
  const Bytes new_ = testing::to_bytes("the new release");
};

TEST_F(ReplaceTest, InPlaceKeepsTheBitsAndTheSpellingAndLeavesNothingElse) {
  write_file(dir_.file("prog.exe"), old_);
  chmod(dir_.file("prog.exe").c_str(), 0751);
  EntryPaths p = in_place("PROG.EXE");  // the entry's spelling; the disk has another
  StreamPtr w = work_holding(p.work, new_);

  // The false says that there is no work directory: the work file lies beside the target and can
  // be renamed. With true, the contents are copied instead.
  const ReplaceResult r = replace_target(w, p, e_, false, buffer_.data(), buffer_.size());
  EXPECT_EQ(r.status, ReplaceStatus::Renamed);
  // One name is left, in the spelling found on disk, so the work file and the backup are both gone
  // and no second PROG.EXE was made.
  EXPECT_EQ(list_dir(dir_.path().string()), std::vector<std::string>{"prog.exe"});
  EXPECT_EQ(read_file(dir_.file("prog.exe")), new_);
  EXPECT_EQ(mode_of(dir_.file("prog.exe")), 0751u);
  EXPECT_EQ(date_of(dir_.file("prog.exe")), make_file_date_time(e_.new_date, e_.new_time));
}

TEST_F(ReplaceTest, ASeparateSourceMakesANewTargetWithTheSourcesBitsLessTheUmask) {
  write_file(dir_.file("src"), old_);
  chmod(dir_.file("src").c_str(), 0777);
  EntryPaths p{dir_.file("NEW"), dir_.file("src"), dir_.file("_T_00001.TMP"), dir_.file("NEW.000"), ""};
  StreamPtr w = work_holding(p.work, new_);
  EXPECT_EQ(replace_target(w, p, e_, false, buffer_.data(), buffer_.size()).status,
            ReplaceStatus::Renamed);
  EXPECT_EQ(read_file(dir_.file("src")), old_);
  EXPECT_EQ(read_file(dir_.file("NEW")), new_);
  // 0777 less the umask 022 gives 0755.
  EXPECT_EQ(mode_of(dir_.file("NEW")), 0755u);
  EXPECT_EQ(list_dir(dir_.path().string()), (std::vector<std::string>{"NEW", "src"}));
}

TEST_F(ReplaceTest, AnExistingSeparateTargetIsNeverReplacedByRenaming) {
  write_file(dir_.file("src"), old_);
  write_file(dir_.file("dst"), "someone's file");
  const FileDateTime before = date_of(dir_.file("dst"));
  EntryPaths p{dir_.file("dst"), dir_.file("src"), dir_.file("_T_00001.TMP"), dir_.file("dst.000"), ""};
  StreamPtr w = work_holding(p.work, new_);
  const ReplaceResult r = replace_target(w, p, e_, false, buffer_.data(), buffer_.size());
  // The target is not the source, so its contents are not the old release and may not be given up.
  // Only the work file is removed, which the directory list below confirms.
  EXPECT_EQ(r.status, ReplaceStatus::RenameFailed);
  EXPECT_EQ(read_file(dir_.file("dst")), testing::to_bytes("someone's file"));
  EXPECT_EQ(date_of(dir_.file("dst")), before);
  EXPECT_EQ(read_file(dir_.file("src")), old_);
  EXPECT_EQ(list_dir(dir_.path().string()), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(ReplaceTest, ASecondRenameThatFailsPutsTheOldFileBack) {
  write_file(dir_.file("PROG.EXE"), old_);
  EntryPaths p = in_place("PROG.EXE");
  StreamPtr w = work_holding(p.work, new_);
  // Setting the old file aside is let through, and only the step that moves the work file onto the
  // target fails.
  set_fault_hook([&](FaultPoint point, std::string_view path) {
    return point == FaultPoint::Rename && path == p.work;
  });
  const ReplaceResult r = replace_target(w, p, e_, false, buffer_.data(), buffer_.size());
  EXPECT_EQ(r.status, ReplaceStatus::RenameFailed);
  EXPECT_TRUE(r.old_file_back);
  EXPECT_EQ(list_dir(dir_.path().string()), std::vector<std::string>{"PROG.EXE"});
  EXPECT_EQ(read_file(dir_.file("PROG.EXE")), old_);
}

// The old release is set aside as a second link and exchanged with the new
// one in one step: when the exchange fails, the old release never left its
// name, and the backup link goes away again.
TEST_F(ReplaceTest, AFailedExchangeLeavesTheOldFileUnderItsName) {
  write_file(dir_.file("PROG.EXE"), old_);
  EntryPaths p = in_place("PROG.EXE");
  StreamPtr w = work_holding(p.work, new_);
  set_fault_hook([&](FaultPoint point, std::string_view path) {
    // Only renames that start from the source pass. Moving a backup back to its old name would
    // fail here as well, so finding the old release under its name shows that it never left.
    return point == FaultPoint::Rename && path != p.source;
  });
  const ReplaceResult r = replace_target(w, p, e_, false, buffer_.data(), buffer_.size());
  EXPECT_EQ(r.status, ReplaceStatus::RenameFailed);
  EXPECT_TRUE(r.old_file_back);
  EXPECT_EQ(list_dir(dir_.path().string()), std::vector<std::string>{"PROG.EXE"});
  EXPECT_EQ(read_file(dir_.file("PROG.EXE")), old_);
}

// While the swap runs, the target's name always holds a whole release.
TEST_F(ReplaceTest, TheTargetNameIsNeverMissingDuringTheSwap) {
  write_file(dir_.file("PROG.EXE"), old_);
  EntryPaths p = in_place("PROG.EXE");
  StreamPtr w = work_holding(p.work, new_);
  std::vector<Bytes> seen;
  set_fault_hook([&](FaultPoint point, std::string_view) {
    // The target is read at each rename and removal, the moments at which its name could be empty.
    // Returning false afterwards lets the operation go on.
    if (point == FaultPoint::Rename || point == FaultPoint::Remove)
      seen.push_back(read_file(dir_.file("PROG.EXE")));
    return false;
  });
  EXPECT_EQ(replace_target(w, p, e_, false, buffer_.data(), buffer_.size()).status,
            ReplaceStatus::Renamed);
  set_fault_hook(nullptr);
  // Without this, the loop below would pass without checking anything if the hook were never
  // asked.
  ASSERT_FALSE(seen.empty());
  for (const Bytes& b : seen) EXPECT_TRUE(b == old_ || b == new_);
  EXPECT_EQ(read_file(dir_.file("PROG.EXE")), new_);
  EXPECT_EQ(list_dir(dir_.path().string()), std::vector<std::string>{"PROG.EXE"});
}

TEST_F(ReplaceTest, SettingTheOldFileAsideFails) {
  write_file(dir_.file("PROG.EXE"), old_);
  EntryPaths p = in_place("PROG.EXE");
  StreamPtr w = work_holding(p.work, new_);
  // Every rename fails, so already the first step of the swap does, and it has a status of its
  // own. The work file must still be removed.
  set_fault_hook([](FaultPoint point, std::string_view) { return point == FaultPoint::Rename; });
  const ReplaceResult r = replace_target(w, p, e_, false, buffer_.data(), buffer_.size());
  EXPECT_EQ(r.status, ReplaceStatus::SetAsideFailed);
  EXPECT_EQ(list_dir(dir_.path().string()), std::vector<std::string>{"PROG.EXE"});
  EXPECT_EQ(read_file(dir_.file("PROG.EXE")), old_);
}

TEST_F(ReplaceTest, AWorkDirectoryCopiesOntoTheTarget) {
  std::filesystem::create_directory(dir_.path() / "w");
  write_file(dir_.file("PROG.EXE"), old_);
  chmod(dir_.file("PROG.EXE").c_str(), 0700);
  EntryPaths p = in_place("PROG.EXE");
  p.work = dir_.file("w/_T_00001.TMP");
  // 25000 bytes through a buffer of 10000 take three rounds, the last with 5000 bytes, so a copy
  // that stops after one buffer or writes the last one in full is caught.
  StreamPtr w = work_holding(p.work, Bytes(25000, 0x42));  // more than one buffer
  EXPECT_EQ(replace_target(w, p, e_, true, buffer_.data(), buffer_.size()).status,
            ReplaceStatus::Copied);
  EXPECT_EQ(read_file(dir_.file("PROG.EXE")), Bytes(25000, 0x42));
  EXPECT_EQ(mode_of(dir_.file("PROG.EXE")), 0700u);
  EXPECT_EQ(date_of(dir_.file("PROG.EXE")), make_file_date_time(e_.new_date, e_.new_time));
  EXPECT_EQ(list_dir(dir_.path().string()), (std::vector<std::string>{"PROG.EXE", "w"}));
  // The work file is deleted after the copy, but the directory, which belongs to the caller,
  // stays.
  EXPECT_TRUE(list_dir(dir_.file("w")).empty());
}

TEST_F(ReplaceTest, AWorkDirectoryCopyMakingANewTargetTakesTheSourcesBits) {
  std::filesystem::create_directory(dir_.path() / "w");
  write_file(dir_.file("src"), old_);
  chmod(dir_.file("src").c_str(), 0777);
  EntryPaths p{dir_.file("NEW"), dir_.file("src"), dir_.file("w/_T_00001.TMP"), dir_.file("NEW.000"), ""};
  StreamPtr w = work_holding(p.work, new_);
  EXPECT_EQ(replace_target(w, p, e_, true, buffer_.data(), buffer_.size()).status,
            ReplaceStatus::Copied);
  EXPECT_EQ(read_file(dir_.file("NEW")), new_);
  // The rule for a new target is the same as for renaming: the source's bits less the umask.
  EXPECT_EQ(mode_of(dir_.file("NEW")), 0755u);
}

// With a work directory the new release is copied into a file beside the
// target and then exchanged with it, so a full disk during the copy leaves
// the target as it was and nothing behind.
TEST_F(ReplaceTest, AFailedCopyFromTheWorkDirectoryLeavesTheTargetAsItWas) {
  std::filesystem::create_directory(dir_.path() / "w");
  write_file(dir_.file("PROG.EXE"), old_);
  EntryPaths p = in_place("PROG.EXE");
  p.work = dir_.file("w/_T_00001.TMP");
  StreamPtr w = work_holding(p.work, Bytes(25000, 0x42));
  set_fault_hook([&](FaultPoint point, std::string_view path) {
    // Writes in the work directory pass, and those anywhere else fail as on a full disk.
    return point == FaultPoint::Write && !path.starts_with(dir_.file("w"));
  });
  const ReplaceResult r = replace_target(w, p, e_, true, buffer_.data(), buffer_.size());
  EXPECT_EQ(r.status, ReplaceStatus::Failed);
  EXPECT_EQ(r.error, ENOSPC);
  // The error names the target, the path the user knows, and not the file beside it that was being
  // written.
  EXPECT_EQ(r.error_path, p.target);
  EXPECT_EQ(read_file(dir_.file("PROG.EXE")), old_);
  EXPECT_EQ(list_dir(dir_.path().string()), (std::vector<std::string>{"PROG.EXE", "w"}));
  EXPECT_TRUE(list_dir(dir_.file("w")).empty());
}

TEST_F(ReplaceTest, ATargetThatCannotBeOpenedForTheCopyChangesNothing) {
  std::filesystem::create_directory(dir_.path() / "w");
  write_file(dir_.file("PROG.EXE"), old_);
  EntryPaths p = in_place("PROG.EXE");
  p.work = dir_.file("w/_T_00001.TMP");
  StreamPtr w = work_holding(p.work, new_);
  // The hook is set after the work file exists, so the first creation it stops belongs to the
  // copy. The error again names the target.
  set_fault_hook([](FaultPoint point, std::string_view) { return point == FaultPoint::Create; });
  const ReplaceResult r = replace_target(w, p, e_, true, buffer_.data(), buffer_.size());
  EXPECT_EQ(r.status, ReplaceStatus::Failed);
  EXPECT_EQ(r.error_path, p.target);
  EXPECT_EQ(read_file(p.target), old_);
  EXPECT_TRUE(list_dir(dir_.file("w")).empty());
}

// ---------------------------------------------------------------- names another program takes

// Another program takes a name between the moment it was found free and
// the moment it is created: the run goes on with the next name and never
// touches the other program's file.
TEST_F(ReplaceTest, NamesTakenMeanwhileArePassedOver) {
  const Bytes foreign = testing::to_bytes("another program's file");
  struct Case {
    const char* name;
    const char* taken;     // the name the other program creates at that moment
    FaultPoint moment;
    bool work_directory;
  } cases[] = {
      {"the work file", "_T_00001.TMP", FaultPoint::Create, false},
      {"the backup", "PROG.000", FaultPoint::Rename, false},
      {"the copy beside the target", "_T_00002.TMP", FaultPoint::Create, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other program's file from the round before is still there, and it would take part in the
    // search for names.
    for (const std::string& n : list_dir(dir_.path().string())) std::filesystem::remove(dir_.file(n));
    // Starting again from 1 makes the work name _T_00001.TMP, so the names in the table hold for
    // each round.
    reset_unique_name_counter();
    write_file(dir_.file("PROG.EXE"), old_);
    EntryPaths p = in_place("PROG.EXE");
    p.work = make_unique_name(dir_.path().string() + "/");
    const std::string taken = dir_.file(c.taken);
    bool done = false;
    set_fault_hook([&](FaultPoint point, std::string_view) {
      // The file appears once, and only if the name is still free. The hook then returns false, so
      // the creation or rename itself goes on and meets the taken name.
      if (point == c.moment && !done && !std::filesystem::exists(taken)) {
        write_file(taken, foreign);
        done = true;
      }
      return false;
    });
    // The name may change here: when _T_00001.TMP is taken, p.work is set to the name really
    // created. replace_target must get that one, or it would move the other program's file onto
    // the target.
    StreamPtr w = create_work_file(p.work);
    ASSERT_TRUE(w);
    write_block(*w, new_.data(), new_.size());
    ASSERT_TRUE(sync_stream(*w));
    const ReplaceResult r = replace_target(w, p, e_, c.work_directory, buffer_.data(), buffer_.size());
    set_fault_hook(nullptr);
    EXPECT_TRUE(done);
    // The rounds differ in work_directory, so the test asks for success in general and not for one
    // status.
    EXPECT_TRUE(replaced(r));
    EXPECT_EQ(read_file(dir_.file("PROG.EXE")), new_);
    EXPECT_EQ(read_file(taken), foreign);
    std::vector<std::string> left{"PROG.EXE", c.taken};
    // PROG.000 sorts before PROG.EXE but _T_00002.TMP after it, so the order depends on the case.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(list_dir(dir_.path().string()), left);
  }
}

TEST(CreateNewFile, ALinkAtTheNameIsNeverFollowed) {
  TempDir dir;
  write_file(dir.file("elsewhere"), "kept");
  // The link is relative and leads to the file beside it. Creating a file through it would empty
  // that file.
  std::filesystem::create_symlink("elsewhere", dir.file("_T_00001.TMP"));
  reset_unique_name_counter();
  std::string name = dir.file("_T_00001.TMP");
  StreamPtr s = create_new_file(name);
  ASSERT_TRUE(s);
  // The passed name is updated to the one created, so the caller knows which file it holds.
  EXPECT_EQ(name, dir.file("_T_00002.TMP"));
  close_stream(s);
  EXPECT_EQ(read_file(dir.file("elsewhere")), testing::to_bytes("kept"));
}

}  // namespace
}  // namespace brindlex
