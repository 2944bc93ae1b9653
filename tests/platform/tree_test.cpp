// Directories held open and the files of a tree found relative to them: no
// symbolic link is followed below the directory the user chose, so a tree
// with a planted link cannot be used to reach outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree.path() / "lib" / "deep");
    write_file(tree.file("lib/deep/a.js"), std::string("a"));
    write_file(outside.file("secret"), std::string("secret"));
    // Links that lead out of the tree: a directory, a file, and one dangling.
    fs::create_directory_symlink(outside.path(), tree.path() / "out");
    fs::create_symlink(outside.path() / "secret", tree.path() / "lib" / "secret.js");
    fs::create_symlink(outside.path() / "nothing", tree.path() / "lib" / "dangling");
    root = open_directory(tree.path().string());
    ASSERT_TRUE(root);
  }
  void TearDown() override { set_fault_hook(nullptr); }

  TempDir tree, outside;
  DirectoryPtr root;
};

TEST_F(TreeTest, NestedDirectoriesOpenAndMissingOnesAreMade) {
  DirectoryPtr deep = open_directory_beneath(*root, "lib/deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path, tree.path().string() + "/lib/deep");
  StreamPtr a = open_read_in(*deep, "a.js");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, tree.path().string() + "/lib/deep/a.js");

  EXPECT_FALSE(open_directory_beneath(*root, "lib/new/er"));
  EXPECT_EQ(errno, ENOENT);
  std::vector<std::string> made;
  DirectoryPtr fresh = open_directory_beneath(*root, "lib/new/er", &made);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(made, (std::vector<std::string>{"lib/new", "lib/new/er"}));
  EXPECT_TRUE(fs::is_directory(tree.path() / "lib/new/er"));
  // The empty path is the directory itself.
  DirectoryPtr same = open_directory_beneath(*root, "");
  ASSERT_TRUE(same);
  EXPECT_TRUE(exists_in(*same, "lib"));
}

TEST_F(TreeTest, NoLinkIsFollowedAndNothingOutsideIsTouched) {
  struct Case {
    const char* dir;
    int error;
  } cases[] = {
      {"out", ELOOP},            // a link to a directory outside
      {"out/sub", ELOOP},        // and below it: never made there
      {"lib/secret.js", ELOOP},  // a link to a file
      {"lib/deep/a.js", ENOTDIR},
      {"lib/../out", EINVAL},    // no component may step out by name
      {"lib//deep", EINVAL},
  };
  for (const Case& c : cases) {
    std::vector<std::string> made;
    EXPECT_FALSE(open_directory_beneath(*root, c.dir, &made)) << c.dir;
    EXPECT_EQ(errno, c.error) << c.dir;
    EXPECT_TRUE(made.empty()) << c.dir;
  }
  DirectoryPtr lib = open_directory_beneath(*root, "lib");
  ASSERT_TRUE(lib);
  EXPECT_FALSE(open_read_in(*lib, "secret.js"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open_update_in(*lib, "secret.js"));
  EXPECT_EQ(errno, ELOOP);
  // A new file never takes the name of a link, dangling or not.
  EXPECT_FALSE(create_in(*lib, "dangling", 0644));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(create_in(*lib, "secret.js", 0644));
  EXPECT_TRUE(exists_in(*lib, "dangling"));
  // Removing a link removes the link only.
  EXPECT_TRUE(remove_in(*lib, "secret.js"));
  EXPECT_EQ(read_file(outside.file("secret")), to_bytes("secret"));
  EXPECT_EQ(testing::list_dir(outside.path().string()), (std::vector<std::string>{"secret"}));
  // Names are single components.
  EXPECT_FALSE(open_read_in(*root, "lib/deep/a.js"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(create_in(*root, "..", 0644));
}

TEST_F(TreeTest, NewFilesRenamesAndRemovals) {
  DirectoryPtr lib = open_directory_beneath(*root, "lib");
  ASSERT_TRUE(lib);
  const mode_t mask = umask(022);
  StreamPtr made = create_in(*lib, "b.js", 0751);
  umask(mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(file_mode(*made), 0751u & ~022u);
  EXPECT_TRUE(set_stream_mode(*made, 0600));
  EXPECT_EQ(file_mode(*made), 0600u);
  write_block(*made, "bee", 3);
  EXPECT_TRUE(close_stream(made));
  EXPECT_FALSE(create_in(*lib, "b.js", 0644));  // never an existing name
  EXPECT_EQ(errno, EEXIST);

  write_file(tree.file("lib/c.js"), std::string("sea"));
  EXPECT_FALSE(rename_in(*lib, "b.js", "c.js"));  // never replaces
  EXPECT_TRUE(exchange_in(*lib, "b.js", "c.js"));
  EXPECT_EQ(read_file(tree.file("lib/c.js")), to_bytes("bee"));
  EXPECT_EQ(read_file(tree.file("lib/b.js")), to_bytes("sea"));
  EXPECT_TRUE(rename_in(*lib, "b.js", "d.js"));
  EXPECT_FALSE(exists_in(*lib, "b.js"));
  EXPECT_TRUE(sync_directory(*lib));

  EXPECT_FALSE(remove_directory_in(*lib, "deep"));  // not empty
  EXPECT_FALSE(remove_in(*lib, "deep/a.js"));
  DirectoryPtr deep = open_directory_beneath(*lib, "deep");
  EXPECT_TRUE(remove_in(*deep, "a.js"));
  EXPECT_TRUE(remove_directory_in(*lib, "deep"));
  EXPECT_FALSE(fs::exists(tree.path() / "lib/deep"));
}

TEST_F(TreeTest, TheFaultHookSeesEveryChangeWithItsPath) {
  DirectoryPtr lib = open_directory_beneath(*root, "lib");
  ASSERT_TRUE(lib);
  std::vector<std::pair<FaultPoint, std::string>> asked;
  set_fault_hook([&](FaultPoint point, std::string_view path) {
    asked.emplace_back(point, std::string(path));
    return true;
  });
  const std::string at = tree.path().string() + "/lib/";
  EXPECT_FALSE(create_in(*lib, "x", 0644));
  EXPECT_FALSE(rename_in(*lib, "deep", "y"));
  EXPECT_FALSE(exchange_in(*lib, "deep", "dangling"));
  EXPECT_FALSE(remove_in(*lib, "dangling"));
  EXPECT_FALSE(remove_directory_in(*lib, "deep"));
  EXPECT_FALSE(sync_directory(*lib));
  std::vector<std::string> made;
  EXPECT_FALSE(open_directory_beneath(*lib, "n", &made));
  set_fault_hook(nullptr);
  EXPECT_EQ(asked, (std::vector<std::pair<FaultPoint, std::string>>{
                       {FaultPoint::Create, at + "x"},
                       {FaultPoint::Rename, at + "deep"},
                       {FaultPoint::Rename, at + "deep"},
                       {FaultPoint::Remove, at + "dangling"},
                       {FaultPoint::Remove, at + "deep"},
                       {FaultPoint::Sync, tree.path().string() + "/lib"},
                       {FaultPoint::Create, at + "n"},
                   }));
  EXPECT_TRUE(exists_in(*lib, "dangling"));
  EXPECT_FALSE(exists_in(*lib, "n"));
}

}  // namespace
}  // namespace brindlex
