// The run of a tree patch in this process: paths, new and removed files,
// the directories made and removed, all or nothing under failures at every
// step, and stored paths that would lead out of the tree. The entries'
// sections here are classic ones; how a patch marks its entries as a tree
// is the container's business.
#include "driver/tree_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <span>

#include "apply/pack_writer.h"
#include "container/compact.h"
#include "container/records.h"
#include "run_fixture.h"
#include "verify/crc32.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct FileSpec {
  TreeOp op;
  std::string path;
  Bytes old_image{};  // Patch, Remove
  Bytes new_image{};  // Patch, Create
  unsigned mode = 0;
};

// A tree: every file below root with its content and permission bits;
// directories as "dir/".
using Tree = std::map<std::string, std::pair<Bytes, unsigned>>;

Tree snapshot(const fs::path& root) {
  Tree all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) all[rel + "/"] = {};
    else all[rel] = {read_file(e.path().string()), mode_of(e.path().string())};
  }
  return all;
}

void lay_out_tree(const fs::path& root, const Tree& tree) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (const auto& [rel, file] : tree) {
    if (rel.ends_with('/')) {
      fs::create_directories(root / rel);
      continue;
    }
    fs::create_directories((root / rel).parent_path());
    write_file((root / rel).string(), file.first);
    chmod((root / rel).c_str(), file.second);
  }
}

class TreeRunTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    umask(022);
  }

  // The patch's sections and the entries that describe them.
  void make(const std::vector<FileSpec>& specs) {
    patch_.clear();
    entries_.clear();
    for (const FileSpec& f : specs) {
      Bytes section;
      if (f.op == TreeOp::Remove) {
        PatchEntry rec;
        rec.section_size = kEntrySize;
        rec.old_length = static_cast<uint32_t>(f.old_image.size());
        rec.old_checksum = checksum_of(f.old_image);
        set_entry_new_crc(rec, crc32_update(0, f.old_image.data(), f.old_image.size()));
        section.resize(kEntrySize);
        write_entry(rec, section.data());
      } else {
        section = make_section({.name = "", .old_image = f.op == TreeOp::Create ? Bytes{} : f.old_image,
                                .new_image = f.new_image, .new_crc = true});
      }
      TreeEntry e;
      e.op = f.op;
      e.path = f.path;
      e.mode = f.mode;
      e.record = read_entry(section.data());
      e.section_pos = patch_.size();
      entries_.push_back(e);
      patch_.insert(patch_.end(), section.begin(), section.end());
    }
  }

  int run_tree_patch(std::vector<std::string> args = {}, bool check = false) {
    err_.clear();
    reset_unique_name_counter();
    TreeRunSettings s;
    s.check_only = check;
    s.file_args = args;
    const ZeroBitTable zero_bits = make_zero_bit_table();
    DecoderSlots slots;
    s.rebuild = [&](const TreeEntry& e, Stream& old, Stream*, Stream& work, RebuildOutput& out) {
      StreamPtr p = open_memory(patch_);
      seek_stream(*p, e.section_pos);
      return rebuild_entry(*p, old, work, e.record, zero_bits, slots, true, out);
    };
    return run_tree(entries_, s);
  }

  // Makes the n-th operation of each kind fail, for n = 1, 2, ... until a
  // run meets no fault. After each failing run the tree is wholly old
  // (nothing of the run left behind, and the run says that nothing was
  // changed) or wholly new but for what could not be deleted after the swap,
  // which the run names; a second run then ends with the new tree, and all
  // that may be left over is a file the first run named (and the
  // directories that hold it).
  void sweep_faults(const Tree& old_tree, const Tree& new_tree, const std::function<int()>& apply) {
    for (FaultPoint point : {FaultPoint::Create, FaultPoint::Write, FaultPoint::Flush,
                             FaultPoint::Sync, FaultPoint::Rename, FaultPoint::Remove}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "fault point " << static_cast<int>(point) << ", #" << n);
        lay_out_tree("t", old_tree);
        int seen = 0;
        set_fault_hook([&](FaultPoint p, std::string_view) { return p == point && ++seen == n; });
        const int status = apply();
        set_fault_hook(nullptr);
        const std::string said = err_;
        if (seen < n) {  // no fault was left to inject: the run went through
          EXPECT_EQ(status, 0) << said;
          EXPECT_EQ(snapshot("t"), new_tree);
          break;
        }
        const Tree after = snapshot("t");
        if (status != 0) {
          EXPECT_EQ(after, old_tree) << said;
          EXPECT_TRUE(said.ends_with("nothing was changed\r\n")) << said;
        } else if (after != new_tree) {
          EXPECT_EQ(point, FaultPoint::Remove) << said;
          EXPECT_NE(said.find("Brindlex: could not delete t/"), std::string::npos) << said;
          EXPECT_EQ(without_named(after, new_tree, said, true), new_tree) << said;
        }
        EXPECT_EQ(apply(), 0) << err_;
        EXPECT_EQ(without_named(snapshot("t"), new_tree, said, false), new_tree) << said;
      }
    }
  }

  // The tree without what is not in new_tree and was named in said as
  // "could not delete t/PATH": such files, and directories that hold one;
  // with named_directories also directories named so themselves.
  static Tree without_named(Tree tree, const Tree& new_tree, const std::string& said,
                            bool named_directories) {
    const std::string mark = "Brindlex: could not delete t/";
    std::vector<std::string> named;
    for (size_t at = said.find(mark); at != std::string::npos; at = said.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      named.push_back(said.substr(from, said.find(':', from) - from));
    }
    std::vector<std::string> excused;  // files, and with named_directories directories
    for (const std::string& path : named) {
      if (tree.count(path) || (named_directories && tree.count(path + "/"))) excused.push_back(path);
    }
    for (auto it = tree.begin(); it != tree.end();) {
      const bool directory = it->first.ends_with('/');
      const std::string bare = directory ? it->first.substr(0, it->first.size() - 1) : it->first;
      bool left = false;
      for (const std::string& path : excused) left = left || path == bare || path.starts_with(bare + "/");
      it = !new_tree.count(it->first) && left ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  Bytes patch_;
  std::vector<TreeEntry> entries_;
};

const Bytes kA = random_bytes(400, 1), kB = random_bytes(300, 2), kC = random_bytes(200, 3);
const Bytes kG = random_bytes(100, 4), kD = random_bytes(150, 5), kE = random_bytes(120, 6);

Bytes changed(Bytes b) {
  for (size_t i = 5; i < b.size(); i += 13) b[i] ^= 0x3C;
  b.push_back(7);
  return b;
}

// The old tree and the patch to the new one: a and lib/b patched, lib/c and
// x/y/gone removed (x/y and x are left empty), lib/d and n/m/e created.
const Tree kOldTree = {
    {"a", {kA, 0640}}, {"lib/", {}}, {"lib/b", {kB, 0644}}, {"lib/c", {kC, 0644}},
    {"x/", {}},        {"x/y/", {}}, {"x/y/gone", {kG, 0644}},
};
const Tree kNewTree = {
    {"a", {changed(kA), 0640}},  {"lib/", {}}, {"lib/b", {changed(kB), 0644}},
    {"lib/d", {kD, 0755}},       {"n/", {}},   {"n/m/", {}},
    {"n/m/e", {kE, 0644}},
};
const std::vector<FileSpec> kTreePatch = {
    {TreeOp::Patch, "a", kA, changed(kA)},
    {TreeOp::Patch, "lib/b", kB, changed(kB)},
    {TreeOp::Remove, "lib/c", kC},
    {TreeOp::Remove, "x/y/gone", kG},
    {TreeOp::Create, "lib/d", {}, kD, 0755},
    {TreeOp::Create, "n/m/e", {}, kE},
};

TEST_F(TreeRunTest, TheWholeTreeIsBroughtToTheNewRelease) {
  lay_out_tree("t", kOldTree);
  make(kTreePatch);
  EXPECT_EQ(run_tree_patch({"t/*"}), 0);
  EXPECT_EQ(snapshot("t"), kNewTree);
  EXPECT_EQ(err_,
            "100% Checksummed\r\r\nt/a -> new t/a\r\n61% done\r100% done\r\n"
            "100% Checksummed\r\r\nt/lib/b -> new t/lib/b\r\n82% done\r100% done\r\n"
            "100% Checksummed\r\r\n100% Checksummed\r\r\n"
            "new file t/lib/d\r\n100% done\r\nnew file t/n/m/e\r\n100% done\r\n"
            "new t/a created\r\nnew t/lib/b created\r\nt/lib/c removed\r\nt/x/y/gone removed\r\n"
            "t/lib/d created\r\nt/n/m/e created\r\n");

  // A second run finds everything done.
  EXPECT_EQ(run_tree_patch({"t/*"}), 0);
  EXPECT_EQ(err_,
            "Brindlex: t/a is already the new release\r\n"
            "Brindlex: t/lib/b is already the new release\r\n"
            "Brindlex: t/lib/c is already removed\r\nBrindlex: t/x/y/gone is already removed\r\n"
            "Brindlex: t/lib/d is already the new release\r\n"
            "Brindlex: t/n/m/e is already the new release\r\n");
  EXPECT_EQ(snapshot("t"), kNewTree);

  // A run stopped after removing x/y/gone leaves x/y empty: the next run
  // takes it away, and x with it, but not when it holds a file of the
  // user's own.
  Tree stopped = kNewTree;
  stopped["x/"] = stopped["x/y/"] = {};
  lay_out_tree("t", stopped);
  EXPECT_EQ(run_tree_patch({"t/*"}), 0) << err_;
  EXPECT_EQ(snapshot("t"), kNewTree);
  stopped["x/y/mine"] = {kD, 0644};
  lay_out_tree("t", stopped);
  EXPECT_EQ(run_tree_patch({"t/*"}), 0) << err_;
  EXPECT_EQ(snapshot("t"), stopped);
}

TEST_F(TreeRunTest, ACheckChangesNothing) {
  lay_out_tree("t", kOldTree);
  make(kTreePatch);
  EXPECT_EQ(run_tree_patch({"t/*"}, true), 0);
  EXPECT_EQ(err_,
            "100% Checksummed\r\r\nBrindlex: t/a would be patched\r\n"
            "100% Checksummed\r\r\nBrindlex: t/lib/b would be patched\r\n"
            "100% Checksummed\r\r\nBrindlex: t/lib/c would be removed\r\n"
            "100% Checksummed\r\r\nBrindlex: t/x/y/gone would be removed\r\n"
            "Brindlex: t/lib/d would be created\r\nBrindlex: t/n/m/e would be created\r\n");
  EXPECT_EQ(snapshot("t"), kOldTree);

  write_file("t/lib/b", Bytes(10, 1));
  EXPECT_EQ(run_tree_patch({"t/*"}, true), 1);
  EXPECT_NE(err_.find("Brindlex: t/lib/b is not the old release: its length differs\r\n"),
            std::string::npos)
      << err_;
  EXPECT_TRUE(err_.ends_with("Brindlex: t/n/m/e would be created\r\n")) << err_;
}

TEST_F(TreeRunTest, AnyWrongFileLeavesTheWholeTreeAsItWas) {
  struct Case {
    const char* what;
    std::string file;
    Bytes content;
    std::string message;
  } cases[] = {
      {"a patched file of another release", "t/lib/b", changed(kC),
       "Brindlex: bad source file length 't/lib/b'\r\n"},
      {"a patched file that is missing", "t/lib/b", {},
       "t/lib/b: No such file or directory\n"},
      {"a file where a new one goes", "t/lib/d", kG,
       "Brindlex: t/lib/d exists and is not the new release\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree old_tree = kOldTree;
    if (c.content.empty()) old_tree.erase(c.file.substr(2));
    else old_tree[c.file.substr(2)] = {c.content, 0644};
    lay_out_tree("t", old_tree);
    make(kTreePatch);
    EXPECT_EQ(run_tree_patch({"t/*"}), 1);
    EXPECT_NE(err_.find(c.message + (c.file == "t/lib/d" ? "" : "")), std::string::npos) << err_;
    EXPECT_TRUE(err_.ends_with("Brindlex: nothing was changed\r\n")) << err_;
    EXPECT_EQ(snapshot("t"), old_tree);
  }
}

TEST_F(TreeRunTest, AFileToRemoveThatIsNotTheOldReleaseStays) {
  Tree old_tree = kOldTree;
  old_tree["lib/c"] = {changed(kC), 0644};  // edited by the user
  lay_out_tree("t", old_tree);
  make(kTreePatch);
  EXPECT_EQ(run_tree_patch({"t/*"}), 0);
  EXPECT_NE(err_.find("Brindlex: t/lib/c is not the release the patch removes; it is left in "
                      "place\r\n"),
            std::string::npos)
      << err_;
  Tree expected = kNewTree;
  expected["lib/c"] = {changed(kC), 0644};
  EXPECT_EQ(snapshot("t"), expected);
}

TEST_F(TreeRunTest, TemplatesPickByTheLastComponentUnderTheirDirectory) {
  lay_out_tree("t", kOldTree);
  make(kTreePatch);
  EXPECT_EQ(run_tree_patch({"t/a", "t/e"}), 0);  // a and n/m/e
  Tree expected = kOldTree;
  expected["a"] = kNewTree.at("a");
  expected["n/"] = expected["n/m/"] = {};
  expected["n/m/e"] = kNewTree.at("n/m/e");
  EXPECT_EQ(snapshot("t"), expected);
  // In another directory nothing matches.
  EXPECT_EQ(run_tree_patch({"u/*"}), 1);
  EXPECT_EQ(snapshot("t"), expected);

  EXPECT_EQ(run_tree_patch({"t/a;old"}), 1);
  EXPECT_EQ(err_, "Brindlex: a tree patch takes no ;source argument (t/a;old)\r\n");
}

// The n-th operation of a kind fails: afterwards the tree is wholly old
// (and nothing of the run is left) or wholly new.
TEST_F(TreeRunTest, AFailureAtEveryStepLeavesTheTreeOldOrNew) {
  make(kTreePatch);
  sweep_faults(kOldTree, kNewTree, [&] { return run_tree_patch({"t/*"}); });
}

// A refused stored path is named with every byte outside printable ASCII
// as \xNN (two upper-case hex digits).
TEST_F(TreeRunTest, RefusedPathsShowOddBytesInHex) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("x\0y", 3), "x\\x00y"},
      {std::string("a\x1f\0~", 4), "a\\x1F\\x00~"},
      {"lib/\xff\x7f\x80 z", "lib/\\xFF\\x7F\\x80 z"},
  };
  for (const auto& [path, shown] : cases) {
    SCOPED_TRACE(shown);
    lay_out_tree("t", kOldTree);
    std::vector<FileSpec> specs = kTreePatch;
    specs.push_back({TreeOp::Patch, path, kA, changed(kA)});
    make(specs);
    EXPECT_EQ(run_tree_patch({"t/*"}), 1);
    EXPECT_NE(err_.find("the stored path '" + shown + "' is refused ("), std::string::npos) << err_;
    EXPECT_EQ(snapshot("t"), kOldTree);
  }
}

TEST_F(TreeRunTest, HostilePathsAreRefusedBeforeAnythingIsTouched) {
  const std::string outside = (dir_.path() / "outside").string();
  fs::create_directory(outside);
  write_file(outside + "/x", kA);
  for (const std::string& path : {std::string("../x"), std::string("/etc/x"),
                                  std::string("a/../../x"), std::string("C:x"),
                                  std::string("a\\..\\x"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(path);
    lay_out_tree("t", kOldTree);
    std::vector<FileSpec> specs = kTreePatch;
    specs.push_back({TreeOp::Patch, path, kA, changed(kA)});
    make(specs);
    EXPECT_EQ(run_tree_patch({"t/*"}), 1);
    EXPECT_TRUE(err_.starts_with("Brindlex: the patch is invalid: the stored path '")) << err_;
    EXPECT_TRUE(err_.ends_with("); nothing was changed\r\n")) << err_;
    EXPECT_EQ(snapshot("t"), kOldTree);
  }
  // A directory of the tree that is a link to one outside.
  Tree linked = kOldTree;
  linked.erase("lib/");
  linked.erase("lib/b");
  linked.erase("lib/c");
  lay_out_tree("t", linked);
  write_file(outside + "/b", kB);
  write_file(outside + "/c", kC);
  fs::create_directory_symlink(outside, "t/lib");
  make(kTreePatch);
  EXPECT_EQ(run_tree_patch({"t/*"}), 1);
  EXPECT_NE(err_.find("Brindlex: t/lib/b leads through a symbolic link, which a patch never "
                      "follows\r\n"),
            std::string::npos)
      << err_;
  EXPECT_EQ(list_dir(outside), (std::vector<std::string>{"b", "c", "x"}));
  EXPECT_EQ(read_file(outside + "/b"), kB);
  EXPECT_EQ(read_file("t/a"), kA);
  EXPECT_FALSE(fs::exists("t/n"));
}

// Run by root on an installation owned by someone else, the new releases
// stay theirs, with the set-id bits they had; a patch never adds set-id bits.
TEST_F(TreeRunTest, PatchedFilesKeepTheirOwnerAndNoPatchGivesSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kNobody = 65534;
  lay_out_tree("t", {{"keep", {kA, 04755}}, {"stored", {kB, 02755}}, {"lib/", {}}});
  for (const char* f : {"t/keep", "t/stored"}) {
    ASSERT_EQ(chown(f, kNobody, kNobody), 0);
    ASSERT_EQ(chmod(f, f == std::string("t/keep") ? 04755 : 02755), 0);  // chown cleared them
  }
  make({{TreeOp::Patch, "keep", kA, changed(kA)},
        {TreeOp::Patch, "stored", kB, changed(kB), 06750},
        {TreeOp::Create, "lib/new", {}, kC, 06755}});
  ASSERT_EQ(run_tree_patch({"t/*"}), 0) << err_;
  struct Want {
    const char* path;
    uid_t owner;
    unsigned mode;
  };
  for (const Want& w : {Want{"t/keep", kNobody, 04755}, Want{"t/stored", kNobody, 0750},
                        Want{"t/lib/new", 0, 0755}}) {
    struct stat st;
    ASSERT_EQ(stat(w.path, &st), 0) << w.path;
    EXPECT_EQ(st.st_uid, w.owner) << w.path;
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(w.owner)) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  EXPECT_EQ(read_file("t/stored"), changed(kB));
}

// A patch file whose compact entries carry paths, creates and removes runs
// as a tree; the classic-only reading refuses it.
TEST_F(TreeRunTest, APatchWithPathsRunsAsATree) {
  lay_out_tree("t", kOldTree);
  auto entry = [](uint64_t op, const std::string& path, const Bytes& old_image,
                  const Bytes& new_image, unsigned mode = 0) {
    return EntrySpec{.old_image = old_image, .new_image = new_image, .compact = true,
                     .target = {op, path, mode}};
  };
  write_file("p.bdf", make_patch({entry(kCompactPatch, "a", kA, changed(kA)),
                                  entry(kCompactPatch, "lib/b", kB, changed(kB)),
                                  entry(kCompactRemove, "lib/c", kC, {}),
                                  entry(kCompactRemove, "x/y/gone", kG, {}),
                                  entry(kCompactCreate, "lib/d", {}, kD, 0755),
                                  entry(kCompactCreate, "n/m/e", {}, kE)}));
  EXPECT_EQ(run({"--check", "p", "t/*"}), 0);
  EXPECT_TRUE(story().ends_with("Brindlex: t/n/m/e would be created\r\n")) << story();
  EXPECT_EQ(snapshot("t"), kOldTree);
  EXPECT_EQ(run({"p", "t/*"}), 0);
  EXPECT_TRUE(story().ends_with("t/lib/d created\r\nt/n/m/e created\r\n")) << story();
  EXPECT_EQ(snapshot("t"), kNewTree);
  // Applied in the tree itself, without arguments, a second time.
  fs::current_path("t");
  EXPECT_EQ(run({"../p"}, "../self"), 0);
  fs::current_path("..");
  EXPECT_TRUE(story().ends_with("Brindlex: n/m/e is already the new release\r\n")) << story();
  EXPECT_EQ(snapshot("t"), kNewTree);

  // An operation this applier does not know makes the patch invalid.
  write_file("p.bdf", make_patch({entry(7, "a", kA, changed(kA))}));
  EXPECT_EQ(run({"p", "t/*"}), 1);
  EXPECT_EQ(story(), "Brindlex: the patch is invalid: an entry for '' asks for an operation this "
                     "program does not know; nothing was changed\r\n");
}

TEST_F(TreeRunTest, TwoEntriesForOnePathMakeThePatchInvalid) {
  lay_out_tree("t", kOldTree);
  make({{TreeOp::Patch, "a", kA, changed(kA)}, {TreeOp::Remove, "a", kA}});
  EXPECT_EQ(run_tree_patch({"t/*"}), 1);
  EXPECT_EQ(err_, "Brindlex: the patch is invalid: two entries name 'a'; nothing was changed\r\n");
  EXPECT_EQ(snapshot("t"), kOldTree);
}

// ------------------------------------------------------------ bases

// Twins: a.mjs is half its old self and half the new a.js, so its entry is
// built on a.js's; the new file n/b.mjs is a piece of the new a.mjs, built
// on that entry in turn. Entries: 0 a.js, 1 a.mjs (base 0), 2 lib/c
// (removed), 3 n/b.mjs (created, base 1).
const Bytes kJs = random_bytes(600, 11), kMjs = random_bytes(300, 12);
const Bytes kNewJs = changed(kJs);
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}
const Bytes kNewMjs = [] {
  Bytes b = slice(kMjs, 0, 100);
  const Bytes tail = slice(kNewJs, 50, 300);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}();
const Bytes kNewB = slice(kNewMjs, 10, 200);

const Tree kOldTwins = {{"a.js", {kJs, 0644}}, {"a.mjs", {kMjs, 0644}}, {"lib/", {}},
                        {"lib/c", {kC, 0644}}};
const Tree kNewTwins = {{"a.js", {kNewJs, 0644}}, {"a.mjs", {kNewMjs, 0644}},
                        {"n/", {}}, {"n/b.mjs", {kNewB, 0644}}};

EntrySpec on_base(uint64_t op, const std::string& path, const Bytes& own, const Bytes& base_release,
                  uint64_t base, const Bytes& new_image, std::vector<CompactMove> moves) {
  Bytes joined = own;
  joined.insert(joined.end(), base_release.begin(), base_release.end());
  return EntrySpec{.old_image = joined, .new_image = new_image, .compact = true,
                   .moves = std::move(moves),
                   .target = {op, path, 0, true, base, static_cast<uint32_t>(base_release.size())}};
}

std::vector<EntrySpec> twin_specs() {
  return {
      EntrySpec{.old_image = kJs, .new_image = kNewJs, .compact = true,
                .target = {kCompactPatch, "a.js", 0}},
      // The first 100 bytes from the old a.mjs, then 300 from the new a.js
      // (which begins behind the old file's 300 bytes).
      on_base(kCompactPatch, "a.mjs", kMjs, kNewJs, 0, kNewMjs, {{0, 0, 100}, {100, 300 + 50, 300}}),
      EntrySpec{.old_image = kC, .compact = true, .target = {kCompactRemove, "lib/c", 0}},
      on_base(kCompactCreate, "n/b.mjs", {}, kNewMjs, 1, kNewB, {{0, 10, 200}}),
  };
}

TEST_F(TreeRunTest, EntriesBuiltOnBasesMakeTheNewTree) {
  lay_out_tree("t", kOldTwins);
  write_file("p.bdf", make_patch(twin_specs()));
  EXPECT_EQ(run({"--check", "p", "t/*"}), 0);
  EXPECT_EQ(snapshot("t"), kOldTwins);
  EXPECT_EQ(run({"p", "t/*"}), 0);
  EXPECT_TRUE(story().ends_with("new t/a.js created\r\nnew t/a.mjs created\r\nt/lib/c removed\r\n"
                                "t/n/b.mjs created\r\n"))
      << story();
  EXPECT_EQ(snapshot("t"), kNewTwins);
  EXPECT_EQ(run({"p", "t/*"}), 0);
  EXPECT_EQ(snapshot("t"), kNewTwins);

  // Half done (a.js new, the rest old, as a kill may leave it): the base is
  // taken from its place, also when only the entries on it are selected.
  Tree half = kOldTwins;
  half["a.js"] = kNewTwins.at("a.js");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"p", "t/*"}, std::vector<std::string>{"p", "t/*.mjs"}}) {
    lay_out_tree("t", half);
    EXPECT_EQ(run(args), 0) << story();
    Tree expected = kNewTwins;
    if (args[1] == "t/*.mjs") expected["lib/c"] = kOldTwins.at("lib/c"), expected["lib/"] = {};
    EXPECT_EQ(snapshot("t"), expected);
  }
  // A base this run neither builds nor finds new: nothing changes.
  lay_out_tree("t", kOldTwins);
  EXPECT_EQ(run({"p", "t/*.mjs"}), 1);
  EXPECT_NE(story().find("Brindlex: t/a.mjs is built on the new release of t/a.js, which this run "
                         "does not build\r\n"),
            std::string::npos)
      << story();
  EXPECT_TRUE(story().ends_with("Brindlex: nothing was changed\r\n")) << story();
  EXPECT_EQ(snapshot("t"), kOldTwins);
}

// The section of specs[at] with the header's base set to base (or none).
Bytes with_base(const EntrySpec& spec, std::optional<uint64_t> base) {
  const Bytes section = make_section(spec);
  CompactHeader h;
  size_t size = 0;
  EXPECT_EQ(read_compact_header(std::span(section).subspan(kEntrySize), h, size), HeaderStatus::Ok);
  h.flags = base ? h.flags | kHasBase : h.flags & ~kHasBase;
  h.base_entry = base.value_or(0);
  const Bytes head = write_compact_header(h);
  PatchEntry rec = read_entry(section.data());
  Bytes out(kEntrySize);
  rec.section_size = static_cast<uint32_t>(section.size() - size + head.size());
  write_entry(rec, out.data());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), section.begin() + static_cast<long>(kEntrySize + size), section.end());
  return out;
}

TEST_F(TreeRunTest, ABaseThatIsNoEarlierEntryWithANewReleaseMakesThePatchInvalid) {
  struct Case {
    const char* what;
    size_t entry;
    std::optional<uint64_t> base;
    std::string names;  // how the message names the base
  } cases[] = {
      {"itself", 1, 1, "'a.mjs'"},
      {"a later entry", 1, 3, "'n/b.mjs'"},
      {"an entry that removes its file", 3, 2, "'lib/c'"},
      {"past the last entry", 1, 4, "an entry the patch does not hold"},
      {"far out of range", 1, uint64_t{1} << 40, "an entry the patch does not hold"},
      {"on a removal", 2, 0, "'a.js'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out_tree("t", kOldTwins);
    std::vector<EntrySpec> specs = twin_specs();
    Bytes patch;
    for (size_t i = 0; i < specs.size(); ++i) {
      const Bytes section = i == c.entry ? with_base(specs[i], c.base) : make_section(specs[i]);
      patch.insert(patch.end(), section.begin(), section.end());
    }
    write_file("p.bdf", patch);
    for (bool check : {true, false}) {
      EXPECT_EQ(run(check ? std::vector<std::string>{"--check", "p", "t/*"}
                          : std::vector<std::string>{"p", "t/*"}),
                1);
      EXPECT_EQ(story(), "Brindlex: the patch is invalid: the entry for '" + specs[c.entry].target.path +
                             "' is built on " + c.names +
                             ", which is no earlier entry with a new release; nothing was "
                             "changed\r\n");
      EXPECT_EQ(snapshot("t"), kOldTwins);
    }
  }
}

TEST_F(TreeRunTest, ABaseThatFailsLeavesTheTreeAsItWas) {
  struct Case {
    const char* what;
    Tree tree;
    Bytes patch;
  };
  std::vector<EntrySpec> specs = twin_specs();
  // The base's new release does not rebuild as the patch says: its CRC is
  // of other bytes, so it fails before anything is built on it.
  std::vector<EntrySpec> wrong_release = specs;
  Bytes bad = make_section(wrong_release[0]);
  bad[64] ^= 1;
  Bytes wrong_crc = bad;
  for (size_t i = 1; i < specs.size(); ++i) {
    const Bytes s2 = make_section(specs[i]);
    wrong_crc.insert(wrong_crc.end(), s2.begin(), s2.end());
  }
  Tree other = kOldTwins;
  other["a.js"] = {changed(kNewJs), 0644};
  Case cases[] = {
      {"the base's file is another release", other, make_patch(specs)},
      {"the base's new release is not the one stored", kOldTwins, wrong_crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out_tree("t", c.tree);
    write_file("p.bdf", c.patch);
    EXPECT_EQ(run({"p", "t/*"}), 1);
    EXPECT_TRUE(story().ends_with("Brindlex: nothing was changed\r\n")) << story();
    EXPECT_EQ(story().find("t/a.mjs ->"), std::string::npos) << story();
    EXPECT_EQ(snapshot("t"), c.tree);
  }
}

// The n-th operation of a kind fails in a run over entries built on bases:
// afterwards the tree is wholly old or wholly new, and a second run ends
// with the new tree.
TEST_F(TreeRunTest, AFailureAtEveryStepOfARunWithBasesLeavesTheTreeOldOrNew) {
  write_file("p.bdf", make_patch(twin_specs()));
  sweep_faults(kOldTwins, kNewTwins, [&] { return run({"p", "t/*"}); });
}

// A date that names no day (a patch may store zeros, or a 13th month) is
// passed over, as a classic run passes it over: the files keep the time
// they were written at, and the run goes through.
TEST_F(TreeRunTest, AStoredDateThatNamesNoDayIsPassedOver) {
  for (uint16_t date : {uint16_t{0}, uint16_t{45 << 9 | 13 << 5 | 1}}) {
    SCOPED_TRACE(date);
    std::vector<EntrySpec> specs = twin_specs();
    for (EntrySpec& spec : specs) spec.new_date = date;
    lay_out_tree("t", kOldTwins);
    write_file("p.bdf", make_patch(specs));
    EXPECT_EQ(run({"p", "t/*"}), 0) << story();
    EXPECT_EQ(snapshot("t"), kNewTwins);
  }
}

// ------------------------------------------------------------ moved files

// a/orig.js is gone from the new tree: most of it went to b/moved.js (a new
// file) and some to c.js (patched); both are built on its old release.
const Bytes kOrig = random_bytes(700, 21), kCjs = random_bytes(300, 22);
const Bytes kMoved = [] {
  Bytes b = changed(slice(kOrig, 0, 500));
  b.insert(b.end(), kE.begin(), kE.end());
  return b;
}();
const Bytes kNewCjs = [] {
  Bytes b = kCjs;
  const Bytes tail = slice(kOrig, 500, 200);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}();
const Tree kOldMoves = {{"a/", {}}, {"a/orig.js", {kOrig, 0644}}, {"c.js", {kCjs, 0644}}};
const Tree kNewMoves = {{"b/", {}}, {"b/moved.js", {kMoved, 0644}}, {"c.js", {kNewCjs, 0644}}};

EntrySpec on_removed(uint64_t op, const std::string& path, const Bytes& own, uint64_t removal,
                     const Bytes& new_image, std::vector<CompactMove> moves) {
  EntrySpec spec = on_base(op, path, own, kOrig, removal, new_image, std::move(moves));
  spec.target.base_is_removed = true;
  return spec;
}

std::vector<EntrySpec> move_specs() {
  return {
      on_removed(kCompactCreate, "b/moved.js", {}, 2, kMoved, {{0, 0, 500}}),
      on_removed(kCompactPatch, "c.js", kCjs, 2, kNewCjs, {{0, 0, 300}, {300, 300 + 500, 200}}),
      EntrySpec{.old_image = kOrig, .compact = true, .target = {kCompactRemove, "a/orig.js", 0}},
  };
}

TEST_F(TreeRunTest, AMovedFileIsBuiltOnTheOldReleaseOfTheFileRemoved) {
  write_file("p.bdf", make_patch(move_specs()));
  lay_out_tree("t", kOldMoves);
  EXPECT_EQ(run({"--check", "p", "t/*"}), 0) << story();
  EXPECT_EQ(snapshot("t"), kOldMoves);
  EXPECT_EQ(run({"p", "t/*"}), 0) << story();
  EXPECT_TRUE(story().ends_with("t/b/moved.js created\r\nnew t/c.js created\r\nt/a/orig.js removed\r\n"))
      << story();
  EXPECT_EQ(snapshot("t"), kNewMoves);
  EXPECT_EQ(run({"p", "t/*"}), 0) << story();
  EXPECT_EQ(snapshot("t"), kNewMoves);

  // Stopped after the entries built on it were swapped in, before the
  // removal: the rerun needs the old release no more.
  Tree half = kOldMoves;
  half["b/"] = {};
  half["b/moved.js"] = kNewMoves.at("b/moved.js");
  half["c.js"] = kNewMoves.at("c.js");
  lay_out_tree("t", half);
  EXPECT_EQ(run({"p", "t/*"}), 0) << story();
  EXPECT_EQ(snapshot("t"), kNewMoves);

  // The removal left out by the file arguments: its file stays, and still
  // serves.
  lay_out_tree("t", kOldMoves);
  EXPECT_EQ(run({"p", "t/moved.js"}), 0) << story();
  Tree expected = kOldMoves;
  expected["b/"] = {};
  expected["b/moved.js"] = kNewMoves.at("b/moved.js");
  EXPECT_EQ(snapshot("t"), expected);
  // Nor does a removal go that an entry left out still needs.
  lay_out_tree("t", kOldMoves);
  EXPECT_EQ(run({"p", "t/*.js"}), 0) << story();  // c.js, orig.js and moved.js: all of them
  EXPECT_EQ(snapshot("t"), kNewMoves);
  lay_out_tree("t", kOldMoves);
  EXPECT_EQ(run({"p", "t/orig.js", "t/c.js"}), 0) << story();
  EXPECT_NE(story().find("Brindlex: t/a/orig.js is left in place for t/b/moved.js, which is built on "
                         "it and which this run does not build\r\n"),
            std::string::npos)
      << story();
  expected = kOldMoves;
  expected["c.js"] = kNewMoves.at("c.js");
  EXPECT_EQ(snapshot("t"), expected);
}

TEST_F(TreeRunTest, AMovedFileWhoseOldReleaseIsNotThereChangesNothing) {
  write_file("p.bdf", make_patch(move_specs()));
  Tree edited = kOldMoves;
  edited["a/orig.js"] = {changed(kOrig), 0644};
  Tree gone = kOldMoves;
  gone.erase("a/orig.js");
  for (const Tree* tree : {&edited, &gone}) {
    for (bool check : {true, false}) {
      lay_out_tree("t", *tree);
      EXPECT_EQ(run(check ? std::vector<std::string>{"--check", "p", "t/*"}
                          : std::vector<std::string>{"p", "t/*"}),
                1);
      EXPECT_NE(story().find("Brindlex: t/b/moved.js is built on the old release of t/a/orig.js, "
                             "which is not there\r\n"),
                std::string::npos)
          << story();
      if (!check) {
        EXPECT_TRUE(story().ends_with("Brindlex: nothing was changed\r\n")) << story();
      }
      EXPECT_EQ(snapshot("t"), *tree);
    }
  }
}

TEST_F(TreeRunTest, ARemovedFileServesOnlyEntriesBeforeItsRemoval) {
  struct Case {
    const char* what;
    std::vector<EntrySpec> specs;
    std::string message;
  };
  std::vector<EntrySpec> not_a_removal = move_specs();
  not_a_removal[0].target.base_entry = 1;
  std::vector<EntrySpec> earlier = move_specs();
  std::swap(earlier[0], earlier[2]);  // the removal first, the new file last
  earlier[2].target.base_entry = 0;
  earlier[1].target.base_entry = 0;
  std::vector<EntrySpec> outside = move_specs();
  outside[0].target.base_entry = 7;
  Case cases[] = {
      {"a patched file", not_a_removal, "'b/moved.js' is built on 'c.js', which is no later entry that "
                                        "removes a file"},
      {"an earlier removal", earlier, "'c.js' is built on 'a/orig.js', which is no later entry that "
                                      "removes a file"},
      {"past the last entry", outside, "'b/moved.js' is built on an entry the patch does not hold, "
                                       "which is no later entry that removes a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out_tree("t", kOldMoves);
    write_file("p.bdf", make_patch(c.specs));
    EXPECT_EQ(run({"p", "t/*"}), 1);
    EXPECT_EQ(story(), "Brindlex: the patch is invalid: the entry for " + c.message +
                           "; nothing was changed\r\n");
    EXPECT_EQ(snapshot("t"), kOldMoves);
  }
}

TEST_F(TreeRunTest, AFailureAtEveryStepOfARunWithAMovedFileLeavesTheTreeOldOrNew) {
  write_file("p.bdf", make_patch(move_specs()));
  sweep_faults(kOldMoves, kNewMoves, [&] { return run({"p", "t/*"}); });
}

// ------------------------------------------------------------ packed entries

// The twins' sections, the first `packed` of them in one pack and the rest
// as they are.
Bytes packed_twins(size_t packed = 4) {
  std::vector<Bytes> sections;
  for (const EntrySpec& spec : twin_specs()) sections.push_back(make_section(spec));
  Bytes patch = write_pack_section(std::span(sections).first(packed), 19);
  for (size_t i = packed; i < sections.size(); ++i)
    patch.insert(patch.end(), sections[i].begin(), sections[i].end());
  return patch;
}

// Packed or not, a patch says and does the same: a check, a run, a rerun
// and a run on a half-done tree.
TEST_F(TreeRunTest, PackedEntriesSayAndDoWhatTheyWouldUnpacked) {
  Tree half = kOldTwins;
  half["a.js"] = kNewTwins.at("a.js");
  struct Step {
    const Tree* tree;  // laid out before the run; null: the tree as the last run left it
    std::vector<std::string> args;
  } steps[] = {
      {&kOldTwins, {"--check", "p", "t/*"}}, {nullptr, {"p", "t/*"}}, {nullptr, {"p", "t/*"}},
      {&half, {"p", "t/*.mjs"}},             {&half, {"--check", "p", "t/*"}},
  };
  const Bytes patches[] = {make_patch(twin_specs()), packed_twins(), packed_twins(2)};
  Tree state[3] = {kOldTwins, kOldTwins, kOldTwins};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    std::string said[3];
    int status[3];
    for (size_t k = 0; k < 3; ++k) {
      lay_out_tree("t", step.tree ? *step.tree : state[k]);
      write_file("p.bdf", patches[k]);
      status[k] = run(step.args);
      said[k] = story();
      state[k] = snapshot("t");
    }
    for (size_t k = 1; k < 3; ++k) {
      EXPECT_EQ(status[k], status[0]);
      EXPECT_EQ(said[k], said[0]);
      EXPECT_EQ(state[k], state[0]);
    }
    if (step.args == std::vector<std::string>{"p", "t/*"}) {
      EXPECT_EQ(state[0], kNewTwins);
    }
  }
}

const char kUnreadableHeader[] =
    "Brindlex: damaged patch data: the header of an entry cannot be read (a newer Brindlex may "
    "have made the patch); nothing was changed\r\n";

TEST_F(TreeRunTest, DamagedPackedEntriesChangeNothing) {
  const Bytes good = packed_twins();
  Bytes flipped = good;
  flipped[good.size() - 10] ^= 0x01;
  // A pack inside a pack, and a member that asks for an unknown operation.
  std::vector<Bytes> sections;
  for (const EntrySpec& spec : twin_specs()) sections.push_back(make_section(spec));
  const Bytes inner = write_pack_section(std::span(sections).first(2), 1);
  const Bytes nested = write_pack_section(std::vector<Bytes>{inner, sections[2], sections[3]}, 1);
  Bytes unknown = sections[2];
  {
    CompactHeader h;
    size_t size = 0;
    ASSERT_EQ(read_compact_header(std::span(unknown).subspan(kEntrySize), h, size), HeaderStatus::Ok);
    h.operation = 9;
    const Bytes head = write_compact_header(h);
    ASSERT_EQ(head.size(), size);
    std::copy(head.begin(), head.end(), unknown.begin() + kEntrySize);
  }
  const Bytes with_unknown =
      write_pack_section(std::vector<Bytes>{sections[0], sections[1], unknown, sections[3]}, 1);
  // A header this program cannot read (a flag that needs another it lacks),
  // packed and not.
  Bytes unreadable = sections[2];
  {
    CompactHeader h;
    size_t size = 0;
    ASSERT_EQ(read_compact_header(std::span(unreadable).subspan(kEntrySize), h, size), HeaderStatus::Ok);
    h.flags |= kBaseIsRemoved;
    const Bytes head = write_compact_header(h);
    ASSERT_EQ(head.size(), size);
    std::copy(head.begin(), head.end(), unreadable.begin() + kEntrySize);
  }
  const Bytes packed_unreadable =
      write_pack_section(std::vector<Bytes>{sections[0], sections[1], unreadable, sections[3]}, 1);
  Bytes unpacked_unreadable;
  for (const Bytes* b : {&sections[0], &sections[1], &unreadable, &sections[3]})
    unpacked_unreadable.insert(unpacked_unreadable.end(), b->begin(), b->end());
  struct Case {
    const char* what;
    Bytes patch;
    std::string message;
  } cases[] = {
      {"a byte of the pack flipped", flipped,
       "Brindlex: damaged patch data in packed entries; nothing was changed\r\n"},
      {"the pack cut short", Bytes(good.begin(), good.end() - 1),
       "Brindlex: damaged patch data in packed entries; nothing was changed\r\n"},
      {"a pack inside a pack", nested,
       "Brindlex: the patch is invalid: packed entries hold packed entries; nothing was changed\r\n"},
      {"an unknown operation", with_unknown,
       "Brindlex: the patch is invalid: an entry for '' asks for an operation this program does not "
       "know; nothing was changed\r\n"},
      {"a packed header it cannot read", packed_unreadable, kUnreadableHeader},
      {"a header it cannot read", unpacked_unreadable, kUnreadableHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool check : {true, false}) {
      lay_out_tree("t", kOldTwins);
      write_file("p.bdf", c.patch);
      EXPECT_EQ(run(check ? std::vector<std::string>{"--check", "p", "t/*"}
                          : std::vector<std::string>{"p", "t/*"}),
                1);
      EXPECT_EQ(story(), c.message);
      EXPECT_EQ(snapshot("t"), kOldTwins);
    }
  }
}

// The n-th operation of a kind fails in a run of packed entries: afterwards
// the tree is wholly old or wholly new, and a second run ends with the new
// tree.
TEST_F(TreeRunTest, AFailureAtEveryStepOfARunOfPackedEntriesLeavesTheTreeOldOrNew) {
  write_file("p.bdf", packed_twins(3));
  sweep_faults(kOldTwins, kNewTwins, [&] { return run({"p", "t/*"}); });
}

// ------------------------------------------------------------ directories

// The new tree has the empty directories e/f and keep (whose one file is
// removed); the old tree's empty old/empty and gone/inner, and gone with
// its file, are no longer there.
const Tree kOldDirs = {{"a", {kA, 0644}},       {"keep/", {}},  {"keep/x", {kB, 0644}},
                       {"old/", {}},            {"old/empty/", {}}, {"gone/", {}},
                       {"gone/inner/", {}},     {"gone/g", {kC, 0644}}};
const Tree kNewDirs = {{"a", {changed(kA), 0644}}, {"keep/", {}}, {"e/", {}}, {"e/f/", {}},
                       {"old/", {}}};

std::vector<EntrySpec> dir_specs() {
  auto dir = [](uint64_t op, const std::string& path) {
    return EntrySpec{.compact = true, .target = {op, path, 0}};
  };
  return {
      EntrySpec{.old_image = kA, .new_image = changed(kA), .compact = true,
                .target = {kCompactPatch, "a", 0}},
      EntrySpec{.old_image = kB, .compact = true, .target = {kCompactRemove, "keep/x", 0}},
      EntrySpec{.old_image = kC, .compact = true, .target = {kCompactRemove, "gone/g", 0}},
      dir(kCompactMakeDir, "e/f"),
      dir(kCompactMakeDir, "keep"),
      dir(kCompactRemoveDir, "gone"),
      dir(kCompactRemoveDir, "gone/inner"),
      dir(kCompactRemoveDir, "old/empty"),
  };
}

TEST_F(TreeRunTest, EmptyDirectoriesAreMadeAndOnesTheNewTreeLacksRemoved) {
  lay_out_tree("t", kOldDirs);
  write_file("p.bdf", make_patch(dir_specs()));
  EXPECT_EQ(run({"--check", "p", "t/*"}), 0);
  EXPECT_NE(story().find("Brindlex: the directory t/e/f would be made\r\n"), std::string::npos)
      << story();
  EXPECT_NE(story().find("Brindlex: the directory t/gone would be removed when empty\r\n"),
            std::string::npos)
      << story();
  EXPECT_EQ(snapshot("t"), kOldDirs);

  EXPECT_EQ(run({"p", "t/*"}), 0);
  EXPECT_TRUE(story().ends_with("directory t/e/f made\r\nnew t/a created\r\nt/keep/x removed\r\n"
                                "t/gone/g removed\r\ndirectory t/gone/inner removed\r\n"
                                "directory t/old/empty removed\r\ndirectory t/gone removed\r\n"))
      << story();
  EXPECT_EQ(snapshot("t"), kNewDirs);

  // Again: nothing to do.
  EXPECT_EQ(run({"p", "t/*"}), 0);
  EXPECT_NE(story().find("Brindlex: the directory t/e/f is already there\r\n"), std::string::npos)
      << story();
  EXPECT_NE(story().find("Brindlex: the directory t/gone is already removed\r\n"), std::string::npos)
      << story();
  EXPECT_EQ(snapshot("t"), kNewDirs);

  // A directory to remove that holds a file of the user's own stays.
  Tree with_own = kOldDirs;
  with_own["gone/inner/mine"] = {kD, 0644};
  lay_out_tree("t", with_own);
  EXPECT_EQ(run({"p", "t/*"}), 0);
  EXPECT_NE(story().find("Brindlex: the directory t/gone/inner is not empty; it is left in place\r\n"),
            std::string::npos)
      << story();
  Tree expected = kNewDirs;
  expected["gone/"] = expected["gone/inner/"] = {};
  expected["gone/inner/mine"] = {kD, 0644};
  EXPECT_EQ(snapshot("t"), expected);

  // A file where a directory is to be made fails the run, and the
  // directories made on the way are taken away again.
  Tree blocked = kOldDirs;
  blocked["e"] = {kE, 0644};
  lay_out_tree("t", blocked);
  EXPECT_EQ(run({"p", "t/*"}), 1);
  EXPECT_TRUE(story().ends_with("Brindlex: nothing was changed\r\n")) << story();
  EXPECT_EQ(snapshot("t"), blocked);
}

// A failure at every step of a run that makes and removes directories:
// afterwards the tree is wholly old or wholly new (directories included).
TEST_F(TreeRunTest, AFailureAtEveryStepOfARunWithDirectoriesLeavesTheTreeOldOrNew) {
  write_file("p.bdf", make_patch(dir_specs()));
  sweep_faults(kOldDirs, kNewDirs, [&] { return run({"p", "t/*"}); });
}

}  // namespace
}  // namespace brindlex
