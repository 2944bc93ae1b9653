// The swap of a staged tree: every file new, or after a failure at any step
// every file old again with no work file left.
#include "files/tree_swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::read_file;
using testing::to_bytes;
using testing::write_file;

// Every file below root with its content; directories as "dir/".
std::map<std::string, Bytes> snapshot(const fs::path& root) {
  std::map<std::string, Bytes> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) all[rel + "/"] = {};
    else all[rel] = read_file(e.path().string());
  }
  return all;
}

class TreeSwapTest : public ::testing::Test {
 protected:
  void TearDown() override { set_fault_hook(nullptr); }

  // The old tree: a, lib/b, lib/c. The new one: a and lib/b changed, lib/c
  // gone, lib/d and e new.
  void lay_out() {
    fs::remove_all(dir_.path() / "t");
    fs::create_directories(dir_.path() / "t" / "lib");
    write_file(at("a"), std::string("old a"));
    write_file(at("lib/b"), std::string("old b"));
    write_file(at("lib/c"), std::string("old c"));
    root_ = open_directory(at(""));
    reset_unique_name_counter();
    lib_ = open_directory_beneath(*root_, "lib");
  }
  std::map<std::string, Bytes> new_tree() const {
    return {{"a", to_bytes("new a")},   {"lib/", {}}, {"lib/b", to_bytes("new b")},
            {"lib/d", to_bytes("new d")}, {"e", to_bytes("new e")}};
  }
  std::string at(const std::string& rel) const { return (dir_.path() / "t" / rel).string(); }

  // Stages the new tree: the work files written beside their targets.
  std::vector<StagedFile> stage() {
    auto work = [&](Directory& d, const std::string& text) {
      const std::string name = unique_name_in(d);
      StreamPtr s = create_in(d, name, 0644);
      write_block(*s, text.data(), text.size());
      sync_stream(*s);
      close_stream(s);
      return name;
    };
    std::vector<StagedFile> files;
    auto add = [&](StagedKind kind, const std::string& path, Directory& d, const std::string& name,
                   const std::string& text) {
      StagedFile f;
      f.kind = kind;
      f.path = path;
      f.dir = &d;
      f.name = name;
      if (!text.empty()) f.work = work(d, text);
      files.push_back(std::move(f));
    };
    add(StagedKind::Replace, "a", *root_, "a", "new a");
    add(StagedKind::Replace, "lib/b", *lib_, "b", "new b");
    add(StagedKind::Remove, "lib/c", *lib_, "c", "");
    add(StagedKind::Create, "lib/d", *lib_, "d", "new d");
    add(StagedKind::Create, "e", *root_, "e", "new e");
    return files;
  }

  testing::TempDir dir_;
  DirectoryPtr root_, lib_;
};

TEST_F(TreeSwapTest, EverythingSwapsAndTheOldReleasesGo) {
  lay_out();
  std::vector<StagedFile> files = stage();
  const TreeSwapResult r = swap_tree(files);
  ASSERT_TRUE(r.done);
  EXPECT_TRUE(commit_tree(files).empty());
  EXPECT_EQ(snapshot(dir_.path() / "t"), new_tree());
}

TEST_F(TreeSwapTest, AFailureAtAnyStepPutsEveryFileBack) {
  // The n-th rename or sync of the swap fails (work files are made before,
  // so the first counted operation is the first swap).
  for (FaultPoint point : {FaultPoint::Rename, FaultPoint::Sync}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(point) << " " << n);
      lay_out();
      const auto old_tree = snapshot(dir_.path() / "t");
      std::vector<StagedFile> files = stage();
      int seen = 0;
      set_fault_hook([&](FaultPoint p, std::string_view) { return p == point && ++seen == n; });
      const TreeSwapResult r = swap_tree(files);
      set_fault_hook(nullptr);
      if (r.done) {
        EXPECT_TRUE(commit_tree(files).empty());
        EXPECT_EQ(snapshot(dir_.path() / "t"), new_tree());
        EXPECT_GT(n, 1);
        break;
      }
      EXPECT_TRUE(r.not_restored.empty());
      EXPECT_TRUE(r.not_removed.empty());
      EXPECT_EQ(r.error, point == FaultPoint::Sync ? ENOSPC : EIO);
      EXPECT_EQ(snapshot(dir_.path() / "t"), old_tree);
    }
  }
}

TEST_F(TreeSwapTest, WithoutExchangeTheOldFileIsRenamedAside) {
  // A file system that cannot exchange names: the first exchange answers
  // EINVAL, every later step works or fails as asked.
  for (int fail_at : {0, 2, 3, 4}) {
    SCOPED_TRACE(fail_at);
    lay_out();
    const auto old_tree = snapshot(dir_.path() / "t");
    std::vector<StagedFile> files = stage();
    int renames = 0;
    set_fault_hook([&](FaultPoint p, std::string_view path) {
      if (p != FaultPoint::Rename) return false;
      ++renames;
      if (renames == 1 && path == at("_T_00001.TMP")) {
        errno = EINVAL;  // the file system cannot exchange
        return true;
      }
      return renames == fail_at;
    });
    const TreeSwapResult r = swap_tree(files);
    set_fault_hook(nullptr);
    EXPECT_EQ(files[0].aside.empty(), fail_at != 0) << "renamed aside";
    if (fail_at == 0) {
      ASSERT_TRUE(r.done);
      EXPECT_TRUE(commit_tree(files).empty());
      EXPECT_EQ(snapshot(dir_.path() / "t"), new_tree());
    } else {
      EXPECT_FALSE(r.done);
      EXPECT_EQ(snapshot(dir_.path() / "t"), old_tree);
    }
  }
}

TEST_F(TreeSwapTest, WorkFilesOfAFailedStagingGo) {
  lay_out();
  const auto old_tree = snapshot(dir_.path() / "t");
  std::vector<StagedFile> files = stage();
  EXPECT_TRUE(discard_staged(files).empty());
  EXPECT_EQ(snapshot(dir_.path() / "t"), old_tree);
}

TEST_F(TreeSwapTest, AnOldReleaseThatCannotBeDeletedIsNamed) {
  lay_out();
  std::vector<StagedFile> files = stage();
  ASSERT_TRUE(swap_tree(files).done);
  set_fault_hook([](FaultPoint p, std::string_view) { return p == FaultPoint::Remove; });
  const auto left = commit_tree(files);
  set_fault_hook(nullptr);
  ASSERT_EQ(left.size(), 3u);  // a's and b's old releases, the removed c
  EXPECT_EQ(left[0].first, at("_T_00001.TMP"));
  EXPECT_EQ(left[0].second, EIO);
}

}  // namespace
}  // namespace brindlex
