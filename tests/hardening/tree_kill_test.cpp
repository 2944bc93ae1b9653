// The brindlex binary killed (SIGKILL) at moments spread over a tree
// patch: afterwards every file is its old or its new release (a new file
// absent or complete, a removed one present or gone), and a rerun of the
// same patch ends with the whole new tree, its directories exactly (with
// bases and directories too: an empty one made, two that the new tree no
// longer has removed, a file moved, and every entry packed; without them,
// the one a removal leaves empty goes).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "apply/pack_writer.h"
#include "container/compact.h"
#include "patch_fixture.h"
#include "process.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Bytes changed(Bytes b) {
  for (size_t i = 100; i < b.size(); i += 4096) b[i] ^= 0x21;
  return b;
}

struct TreePatch {
  std::map<std::string, Bytes> old_tree, new_tree;
  std::vector<std::string> old_dirs;  // empty directories of the old tree
  std::vector<std::string> new_dirs;  // empty directories of the new tree
  Bytes patch;
};

// Four 2 MiB files patched, one created in new directories, one removed:
// the rebuilds and syncs take most of the run. With bases, each patched
// file after the first begins with 256 KiB of the one before it (its
// entry is built on that one's), and the new file is a piece of the last.
TreePatch make_tree_patch(bool bases) {
  TreePatch p;
  std::vector<EntrySpec> specs;
  constexpr uint32_t kShared = 256 << 10;
  Bytes before;  // the new release of the entry before
  for (int i = 0; i < 4; ++i) {
    const std::string path = "lib/part" + std::to_string(i) + ".js";
    const Bytes old_file = random_bytes(2 << 20, 10 + i);
    Bytes new_file = changed(old_file);
    p.old_tree[path] = old_file;
    if (!bases || i == 0) {
      specs.push_back({.old_image = old_file, .new_image = new_file, .compact = true,
                       .target = {kCompactPatch, path, 0}});
    } else {
      std::copy(before.begin(), before.begin() + kShared, new_file.begin());
      Bytes joined = old_file;
      joined.insert(joined.end(), before.begin(), before.end());
      const uint32_t own = static_cast<uint32_t>(old_file.size());
      specs.push_back({.old_image = joined, .new_image = new_file, .compact = true,
                       .moves = {{0, own, kShared}, {kShared, kShared, own - kShared}},
                       .target = {kCompactPatch, path, 0, true, static_cast<uint64_t>(i - 1),
                                  static_cast<uint32_t>(before.size())}});
    }
    p.new_tree[path] = new_file;
    before = new_file;
  }
  if (bases) {
    const Bytes fresh(before.begin() + 1000, before.begin() + 1000 + (1 << 20));
    p.new_tree["new/dir/made.js"] = fresh;
    specs.push_back({.old_image = before, .new_image = fresh, .compact = true,
                     .moves = {{0, 1000, 1 << 20}},
                     .target = {kCompactCreate, "new/dir/made.js", 0644, true, 3,
                                static_cast<uint32_t>(before.size())}});
  } else {
    const Bytes fresh = random_bytes(1 << 20, 20);
    p.new_tree["new/dir/made.js"] = fresh;
    specs.push_back({.new_image = fresh, .compact = true, .target = {kCompactCreate, "new/dir/made.js", 0644}});
  }
  const Bytes gone = random_bytes(1 << 20, 21);
  p.old_tree["old/gone.js"] = gone;
  if (bases) {
    // old/gone.js moved to new/moved.js: built on its old release, which the
    // next entry removes.
    const Bytes moved = changed(gone);
    p.new_tree["new/moved.js"] = moved;
    const uint64_t removal = specs.size() + 1;
    EntrySpec spec{.old_image = gone, .new_image = moved, .compact = true,
                   .moves = {{0, 0, static_cast<uint32_t>(gone.size())}},
                   .target = {kCompactCreate, "new/moved.js", 0644, true, removal,
                              static_cast<uint32_t>(gone.size())}};
    spec.target.base_is_removed = true;
    specs.push_back(spec);
  }
  specs.push_back({.old_image = gone, .compact = true, .target = {kCompactRemove, "old/gone.js", 0}});
  if (bases) {
    // And directories: one made, two the new tree no longer has.
    p.old_dirs = {"old/empty"};
    p.new_dirs = {"new/empty"};
    specs.push_back({.compact = true, .target = {kCompactMakeDir, "new/empty", 0}});
    specs.push_back({.compact = true, .target = {kCompactRemoveDir, "old", 0}});
    specs.push_back({.compact = true, .target = {kCompactRemoveDir, "old/empty", 0}});
  }
  if (!bases) {
    p.patch = make_patch(specs);
    return p;
  }
  // With bases, the entries go packed, two to a pack: the run reads each
  // entry out of its pack's content.
  std::vector<Bytes> sections;
  for (const EntrySpec& spec : specs) sections.push_back(make_section(spec));
  for (size_t i = 0; i < sections.size(); i += 2) {
    const Bytes pack =
        write_pack_section(std::span(sections).subspan(i, std::min<size_t>(2, sections.size() - i)), 3);
    EXPECT_FALSE(pack.empty());
    p.patch.insert(p.patch.end(), pack.begin(), pack.end());
  }
  return p;
}

const TreePatch& tree_patch(bool bases) {
  static const TreePatch plain = make_tree_patch(false);
  static const TreePatch on_bases = make_tree_patch(true);
  return bases ? on_bases : plain;
}

class TreeKillTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    umask(022);
  }
  fs::path tree() const { return dir_.path() / "tree"; }

  void lay_out() {
    fs::remove_all(tree());
    for (const auto& [path, data] : tree_patch(GetParam()).old_tree) {
      fs::create_directories((tree() / path).parent_path());
      write_file((tree() / path).string(), data);
    }
    for (const std::string& d : tree_patch(GetParam()).old_dirs) fs::create_directories(tree() / d);
    write_file(dir_.file("p.bdf"), tree_patch(GetParam()).patch);
  }
  Ending run_patch() {
    return wait_for(start_binary({dir_.file("p.bdf")}, tree().string(), dir_.file("stderr")));
  }
  // How many of the patch's changes the tree shows: a patched file under a
  // new inode (its rebuilt copy swapped in), the new file there, the removed
  // one gone.
  int changes_seen(const std::map<std::string, ino_t>& laid_out) const {
    const TreePatch& t = tree_patch(GetParam());
    int seen = 0;
    for (const auto* side : {&t.old_tree, &t.new_tree}) {
      for (const auto& [path, data] : *side) {
        const bool in_old = t.old_tree.count(path), in_new = t.new_tree.count(path);
        if (side == &t.new_tree && in_old) continue;  // counted with the old tree
        struct stat st;
        const bool there = stat((tree() / path).c_str(), &st) == 0;
        if (in_old && in_new ? there && st.st_ino != laid_out.at(path) : there == in_new) ++seen;
      }
    }
    return seen;
  }
  // Starts the patch and kills it once the tree shows `changes` of its
  // changes, `after` later: the moments follow the run's own progress, not
  // the clock, so that a slow machine moves them along with the run. A run
  // that ends first is left to end.
  void run_and_kill(int changes, std::chrono::microseconds after) {
    std::map<std::string, ino_t> laid_out;
    for (const auto& [path, data] : tree_patch(GetParam()).old_tree) {
      struct stat st;
      ASSERT_EQ(stat((tree() / path).c_str(), &st), 0) << path;
      laid_out[path] = st.st_ino;
    }
    const pid_t pid = start_binary({dir_.file("p.bdf")}, tree().string(), dir_.file("stderr"));
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    const auto ended = [&] { return waitpid(pid, &wstatus, WNOHANG) == pid; };
    while (changes_seen(laid_out) < changes) {
      if (ended()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::this_thread::sleep_for(after);
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  // The files of the tree, work files of a killed run left out.
  std::map<std::string, Bytes> files() const {
    std::map<std::string, Bytes> all;
    for (const auto& e : fs::recursive_directory_iterator(tree())) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.starts_with("_T_") && name.ends_with(".TMP")) continue;
      all[fs::relative(e.path(), tree()).string()] = read_file(e.path().string());
    }
    return all;
  }

  // The directories of the tree.
  std::set<std::string> directories() const {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(tree()))
      if (e.is_directory()) all.insert(fs::relative(e.path(), tree()).string());
    return all;
  }
  // Those of the new tree (the ones its files lie in, its empty ones) and
  // those that hold work files a killed run left behind, and every one
  // above them.
  std::set<std::string> new_directories() const {
    const TreePatch& t = tree_patch(GetParam());
    std::set<std::string> all;
    std::vector<std::string> paths(t.new_dirs);
    for (const auto& [path, data] : t.new_tree) paths.push_back(fs::path(path).parent_path().string());
    for (const auto& e : fs::recursive_directory_iterator(tree())) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with("_T_") && name.ends_with(".TMP") &&
          e.path().parent_path() != tree())
        paths.push_back(fs::relative(e.path().parent_path(), tree()).string());
    }
    for (fs::path p : paths)
      for (; !p.empty(); p = p.parent_path()) all.insert(p.string());
    return all;
  }

  TempDir dir_;
};

TEST_P(TreeKillTest, KilledAtAnyMomentEveryFileIsOneReleaseAndARerunFinishes) {
  const TreePatch& t = tree_patch(GetParam());
  lay_out();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_patch().status, 0) << text_of(dir_.file("stderr"));
  const auto clean = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(files(), t.new_tree);

  // Each kill waits for a number of the changes (none to all six) to show,
  // then a moment drawn from a seventh of the clean run.
  std::mt19937 rng(20261223);
  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(clean).count() / 7);
  std::set<std::string> paths;
  for (const auto* side : {&t.old_tree, &t.new_tree})
    for (const auto& [path, data] : *side) paths.insert(path);
  const int changes = static_cast<int>(paths.size());
  int old_files = 0, new_files = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    lay_out();
    // The first kill falls at the start, before anything can have changed.
    run_and_kill(round % (changes + 1), std::chrono::microseconds(round == 0 ? 0 : moment(rng)));
    const std::map<std::string, Bytes> after = files();
    for (const auto& [path, data] : after) {
      const auto o = t.old_tree.find(path), n = t.new_tree.find(path);
      const bool is_old = o != t.old_tree.end() && o->second == data;
      const bool is_new = n != t.new_tree.end() && n->second == data;
      EXPECT_TRUE(is_old || is_new) << path << " holds neither release";
      ++(is_new ? new_files : old_files);
    }
    for (const auto& [path, data] : t.old_tree) {
      if (t.new_tree.count(path)) {
        EXPECT_TRUE(after.count(path)) << path << " is gone";
      }
    }

    const Ending again = run_patch();
    EXPECT_EQ(again.status, 0) << text_of(dir_.file("stderr"));
    EXPECT_EQ(files(), t.new_tree);
    EXPECT_EQ(directories(), new_directories());
  }
  // The kills fell before, during and after the swaps.
  EXPECT_GT(old_files, 0);
  EXPECT_GT(new_files, 0);
  RecordProperty("files_left_old", old_files);
  RecordProperty("files_left_new", new_files);
}

INSTANTIATE_TEST_SUITE_P(Patches, TreeKillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithBases" : "WithoutBases";
                         });

}  // namespace
}  // namespace brindlex
