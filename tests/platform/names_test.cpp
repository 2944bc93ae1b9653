/*
 * Looks up names given in another case or with DOS separators among the entries of a temporary
 * directory. The fixture fills a new directory for each test, at() makes a full path of a name,
 * and the platform function's result, its errno and the directory are then checked, with
 * std::filesystem giving the exact-case view. The fault hook, the unique name counter, the umask
 * and the working directory outlive a test, so a test that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::TempDir;

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "Sub" / "Inner");
    testing::write_file(dir.file("Readme.TXT"), std::string("readme"));
    testing::write_file(dir.file("Sub/Inner/file.dat"), std::string("inner"));
    // These two pairs differ only in case, so the tests need a host file system that tells case
    // apart; elsewhere the second write would replace the first.
    testing::write_file(dir.file("twin.txt"), std::string("lower"));
    testing::write_file(dir.file("TWIN.TXT"), std::string("upper"));
    testing::write_file(dir.file("pair.txt"), std::string("pair"));
    testing::write_file(dir.file("Pair.txt"), std::string("Pair"));
  }
  // The name is appended as it stands, so backslashes, doubled slashes and dots reach the function
  // under test.
  std::string at(const std::string& name) const { return dir.path().string() + "/" + name; }
  TempDir dir;
};

TEST_F(NamesTest, ComponentsResolveIgnoringCase) {
  struct Case {
    const char* given;
    const char* host;  // relative to the directory
  };
  for (Case c : {
           Case{"readme.txt", "Readme.TXT"},             // one match
           Case{"Readme.TXT", "Readme.TXT"},             // as it stands
           Case{"SUB/inner/FILE.DAT", "Sub/Inner/file.dat"},  // every component
           Case{"sub\\INNER\\file.dat", "Sub/Inner/file.dat"},  // DOS separators
           Case{"twin.txt", "twin.txt"},                 // the exact spelling wins
           Case{"TWIN.TXT", "TWIN.TXT"},
           Case{"Twin.txt", "Twin.txt"},                 // several candidates: not found
           Case{"PAIR.TXT/x", "PAIR.TXT/x"},             // nothing below a missing component
           Case{"SUB/New.File", "Sub/New.File"},         // a new name keeps its spelling
           Case{"nodir/SUB", "nodir/SUB"},
           Case{"sub/./INNER/../inner//FILE.dat", "Sub/./Inner/../Inner//file.dat"},
       }) {
    SCOPED_TRACE(c.given);
    // Both sides share the directory prefix, which must come back unchanged. Twin.txt matches two
    // entries and equals neither, so it stays as given; in SUB/New.File the first component
    // becomes Sub and the last, matching nothing, is kept.
    EXPECT_EQ(host_path(at(c.given)), at(c.host));
  }
}

TEST_F(NamesTest, RelativePathsResolveFromTheCurrentDirectory) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string resolved = host_path("sub\\inner\\FILE.DAT");
  bool exists = file_exists("README.txt");
  // The working directory belongs to the whole process, so it is put back before the checks. The
  // resolved path stays relative.
  std::filesystem::current_path(old);
  EXPECT_EQ(resolved, "Sub/Inner/file.dat");
  EXPECT_TRUE(exists);
}

TEST_F(NamesTest, OpeningExistenceAndRemovalFollowTheCaseRule) {
  StreamPtr s = open_read(at("sub/inner/FILE.DAT"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, at("Sub/Inner/file.dat"));
  EXPECT_EQ(stream_get(*s), 'i');
  EXPECT_TRUE(file_exists(at("README.TXT")));
  EXPECT_TRUE(file_exists(at("twin.txt")));
  EXPECT_FALSE(file_exists(at("Twin.txt")));
  // Cleared first, so that the ENOENT comes from this open: an ambiguous name reports the same
  // error as a missing one.
  errno = 0;
  EXPECT_FALSE(open_read(at("Twin.txt")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(is_directory(at("SUB\\INNER")));
  EXPECT_FALSE(is_directory(at("readme.txt")));
  EXPECT_TRUE(remove_file(at("readme.txt")));
  EXPECT_FALSE(std::filesystem::exists(at("Readme.TXT")));
  EXPECT_FALSE(remove_file(at("Twin.txt")));
  EXPECT_TRUE(std::filesystem::exists(at("twin.txt")));
  EXPECT_TRUE(std::filesystem::exists(at("TWIN.TXT")));
}

TEST_F(NamesTest, CreatingResolvesAnExistingNameAndKeepsANewOne) {
  StreamPtr s = open_create(at("SUB/INNER/FILE.DAT"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(close_stream(s));
  EXPECT_EQ(testing::list_dir(at("Sub/Inner")), std::vector<std::string>{"file.dat"});
  s = open_create_write(at("sub/Inner/NEW.Bin"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(close_stream(s));
  EXPECT_EQ(testing::list_dir(at("Sub/Inner")), (std::vector<std::string>{"NEW.Bin", "file.dat"}));
}

TEST_F(NamesTest, RenameNeverReplaces) {
  errno = 0;
  EXPECT_FALSE(rename_file(at("readme.txt"), at("pair.txt")));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(rename_file(at("readme.txt"), at("SUB/INNER/File.Dat")));  // exists under another case
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing::read_file(at("pair.txt")), testing::to_bytes("pair"));
  EXPECT_EQ(testing::read_file(at("Sub/Inner/file.dat")), testing::to_bytes("inner"));
  EXPECT_EQ(testing::read_file(at("Readme.TXT")), testing::to_bytes("readme"));

  // The case rule holds for both sides: Readme.TXT is found as the source, Sub as the target's
  // directory, and the new last name keeps its spelling.
  ASSERT_TRUE(rename_file(at("README.TXT"), at("sub\\Moved.Txt")));
  EXPECT_EQ(testing::read_file(at("Sub/Moved.Txt")), testing::to_bytes("readme"));
  EXPECT_FALSE(std::filesystem::exists(at("Readme.TXT")));
}

TEST_F(NamesTest, InjectedFaultsLeaveNamesAlone) {
  // Returning true makes the operation fail. Rename and removal then report EIO, the directory
  // sync ENOSPC, and the names stay as they were.
  set_fault_hook([](FaultPoint p, std::string_view) {
    return p == FaultPoint::Rename || p == FaultPoint::Remove || p == FaultPoint::Sync;
  });
  errno = 0;
  EXPECT_FALSE(rename_file(at("Readme.TXT"), at("new.txt")));
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_FALSE(remove_file(at("Readme.TXT")));
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_FALSE(sync_parent_directory(at("Readme.TXT")));
  EXPECT_EQ(errno, ENOSPC);
  set_fault_hook(nullptr);
  EXPECT_TRUE(std::filesystem::exists(at("Readme.TXT")));
  EXPECT_FALSE(std::filesystem::exists(at("new.txt")));
  EXPECT_TRUE(sync_parent_directory(at("readme.txt")));
  EXPECT_TRUE(sync_parent_directory(at("sub\\inner\\file.dat")));
}

TEST_F(NamesTest, PermissionBitsAreCarried) {
  std::string model = at("Readme.TXT");
  std::string target = at("Sub/Inner/file.dat");
  ASSERT_EQ(chmod(model.c_str(), 0751), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  auto mode_of = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(copy_permissions(at("README.txt"), at("SUB/INNER/FILE.DAT"), false));
  EXPECT_EQ(mode_of(target), 0751u);

  // With true as the last argument the umask is taken off the copied bits: 0777 under 027 gives
  // 0750. The mask is process-wide, so it is restored before the ASSERT, which could leave the
  // test early.
  mode_t old_mask = umask(027);
  ASSERT_EQ(chmod(model.c_str(), 0777), 0);
  bool ok = copy_permissions(model, target, true);
  umask(old_mask);
  ASSERT_TRUE(ok);
  EXPECT_EQ(mode_of(target), 0750u);

  errno = 0;
  EXPECT_FALSE(copy_permissions(at("missing"), target, false));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(NamesTest, UniqueNamesSkipExistingOnes) {
  testing::write_file(at("_T_00001.TMP"), std::string());
  testing::write_file(at("_t_00002.tmp"), std::string());  // taken under the case rule
  std::filesystem::create_directory(at("_T_00004.TMP"));
  reset_unique_name_counter();
  std::string prefix = dir.path().string() + "/";
  // Numbers 1 and 2 are taken, 2 only when case is ignored, so 3 comes first. The next call goes
  // on at 4, which a directory holds, and gives 5.
  EXPECT_EQ(make_unique_name(prefix), prefix + "_T_00003.TMP");
  EXPECT_EQ(make_unique_name(prefix), prefix + "_T_00005.TMP");  // the counter lives on
  reset_unique_name_counter();
  // Getting the same name again shows that the call picks a name without creating the file.
  EXPECT_EQ(make_unique_name(prefix), prefix + "_T_00003.TMP");
  reset_unique_name_counter();
}

TEST(OwnExecutableTest, FoundThroughProc) {
  std::string path = own_executable_path("argv0");
  // The argument passed in has another file name, so the path must come from elsewhere. The test
  // program has to be built under the name expected here.
  EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform");
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
}

}  // namespace
}  // namespace brindlex
