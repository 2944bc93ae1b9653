// brindlex-make and brindlex together, as a user runs them: a patch made by
// the one and applied by the other, as a patch file and as a self-contained
// patch program, and the check of the new release that the maker stores.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "apply/compact_rebuild.h"
#include "apply/rebuild.h"
#include "container/records.h"
#include "patch_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class MakerBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "release");
    // An executable-like old release and a new one with scattered changes
    // and an insertion. The maker's bytes, not the applier's: the applier
    // may be smaller than the old release, which would then carry its mark
    // and pass for a stub.
    old_ = read_file(BRINDLEX_MAKE_BINARY);
    old_.resize(200000);
    fresh_ = old_;
    for (size_t i = 0; i < fresh_.size(); i += 1013) fresh_[i] ^= 0x21;
    const Bytes inserted = random_bytes(2500, 4);
    fresh_.insert(fresh_.begin() + 7000, inserted.begin(), inserted.end());
    write_file(run_at("PROG.EXE"), old_);
    set_dos_date_time(run_at("PROG.EXE"), kOldDate, kOldTime);
    write_file(release_at("PROG.EXE"), fresh_);
    set_dos_date_time(release_at("PROG.EXE"), kNewDate, kNewTime);
  }

  std::string run_at(const std::string& name) const { return dir_.file("run/" + name); }
  std::string release_at(const std::string& name) const { return dir_.file("release/" + name); }

  ProgramResult make(std::vector<std::string> args) {
    return run_program(BRINDLEX_MAKE_BINARY, "brindlex-make", args, dir_.path(), dir_.path());
  }
  ProgramResult apply(std::vector<std::string> args, const std::string& program = BRINDLEX_BINARY) {
    return run_program(program, "brindlex", args, dir_.file("run"), dir_.path());
  }

  TempDir dir_;
  Bytes old_, fresh_;
};

TEST_F(MakerBinaryTest, APatchFileMadeByTheMakerBringsTheFileUpToTheNewRelease) {
  const ProgramResult made = make({"-q", run_at("PROG.EXE"), release_at("PROG.EXE"), "-o", "fix.bdf"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  fs::copy_file(dir_.file("fix.bdf"), run_at("fix.bdf"));

  const ProgramResult applied = apply({"fix"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_TRUE(applied.err.ends_with("100% done\r\nnew PROG.EXE created\r\n")) << applied.err;
  EXPECT_EQ(read_file(run_at("PROG.EXE")), fresh_);
  EXPECT_EQ(dos_date_time_of(run_at("PROG.EXE")), std::pair(kNewDate, kNewTime));
  EXPECT_EQ(list_dir(dir_.file("run")), (std::vector<std::string>{"PROG.EXE", "fix.bdf"}));
  // Far smaller than the file: the edits, not the release.
  EXPECT_LT(fs::file_size(dir_.file("fix.bdf")), fresh_.size() / 10);
}

TEST_F(MakerBinaryTest, ASelfContainedPatchProgramPatchesItsDirectory) {
  const ProgramResult made =
      make({"-q", "-x", "--stub", BRINDLEX_BINARY, run_at("PROG.EXE"), release_at("PROG.EXE"),
            "-o", run_at("update")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(mode_of(run_at("update")) & 0111, 0111u);

  const Bytes old = read_file(run_at("PROG.EXE"));
  const ProgramResult checked = apply({"--check"}, run_at("update"));
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.err.ends_with("Brindlex: PROG.EXE would be patched\r\n")) << checked.err;
  EXPECT_EQ(read_file(run_at("PROG.EXE")), old);
  EXPECT_EQ(list_dir(dir_.file("run")), (std::vector<std::string>{"PROG.EXE", "update"}));

  const ProgramResult applied = apply({}, run_at("update"));
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read_file(run_at("PROG.EXE")), fresh_);
  // A second run finds the new release in place and leaves it.
  const ProgramResult again = apply({}, run_at("update"));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "Brindlex V1.2\r\n\nBrindlex: PROG.EXE is already the new release\r\n");
  EXPECT_EQ(read_file(run_at("PROG.EXE")), fresh_);
  // A file that is neither release is still refused.
  write_file(run_at("PROG.EXE"), Bytes(fresh_.begin(), fresh_.end() - 1));
  const ProgramResult other = apply({}, run_at("update"));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Brindlex: bad source file length 'PROG.EXE'"), std::string::npos)
      << other.err;
}

// The rebuild of section in memory; none when it does not finish.
std::optional<Bytes> rebuild_in_memory(const Bytes& section, const Bytes& old_image) {
  StreamPtr patch = open_memory(section), old_stream = open_memory(old_image), work = open_memory();
  const PatchEntry e = read_entry(section.data());
  DecoderSlots slots;
  RebuildOutput out;
  std::string quiet;
  capture_console(&quiet, &quiet);
  const RebuildStatus status =
      is_compact(e) ? rebuild_compact_entry(*patch, *old_stream, *work, e, out)
                    : rebuild_entry(*patch, *old_stream, *work, e, make_zero_bit_table(), slots,
                                    false, out);
  capture_console(nullptr, nullptr);
  if (status != RebuildStatus::Done) return std::nullopt;
  Bytes image = memory_contents(*work);
  image.resize(e.new_length);
  return image;
}

// A damaged patch whose streams still decode: with the check the target is
// refused untouched; the same patch without it replaces the file with the
// wrong image, as every patch without the check is applied.
TEST_F(MakerBinaryTest, TheCheckOfTheNewReleaseRefusesAFlippedDeltaBit) {
  ASSERT_EQ(make({"-q", "--classic", run_at("PROG.EXE"), release_at("PROG.EXE"), "-o", "fix.bdf"}).status, 0);
  const Bytes patch = read_file(dir_.file("fix.bdf"));
  const PatchEntry e = read_entry(patch.data());
  ASSERT_TRUE(entry_has_new_crc(e));

  // The first bit of the delta stream whose flip still rebuilds, to another image.
  std::optional<Bytes> flipped, wrong_image;
  for (size_t bit = 8 * (kEntrySize + e.control_size); bit < 8 * patch.size() && !flipped; ++bit) {
    Bytes candidate = patch;
    candidate[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    const std::optional<Bytes> image = rebuild_in_memory(candidate, old_);
    if (image && *image != fresh_) {
      flipped = candidate;
      wrong_image = image;
    }
  }
  ASSERT_TRUE(flipped);

  write_file(run_at("fix.bdf"), *flipped);
  const ProgramResult refused = apply({"fix"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with(
      "100% done\r\nBrindlex: new release of 'PROG.EXE' does not match the patch; nothing was "
      "changed\r\n"))
      << refused.err;
  EXPECT_EQ(read_file(run_at("PROG.EXE")), old_);
  EXPECT_EQ(dos_date_time_of(run_at("PROG.EXE")), std::pair(kOldDate, kOldTime));
  EXPECT_EQ(list_dir(dir_.file("run")), (std::vector<std::string>{"PROG.EXE", "fix.bdf"}));

  Bytes unchecked = *flipped;
  std::fill(unchecked.begin() + 62, unchecked.begin() + 68, 0);
  write_file(run_at("fix.bdf"), unchecked);
  const ProgramResult applied = apply({"fix"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read_file(run_at("PROG.EXE")), *wrong_image);
}

// The check covers exactly the new_length bytes the file ends up with: a
// patch whose new_length was raised rebuilds the right bytes, and the zeros
// behind them would make the file far larger.
// A compact entry's script ends before the raised length: damaged.
TEST_F(MakerBinaryTest, ARaisedNewLengthIsRefused) {
  for (const bool classic : {true, false}) {
  SCOPED_TRACE(classic ? "classic" : "compact");
  std::vector<std::string> args = {"-q", run_at("PROG.EXE"), release_at("PROG.EXE"), "-o", "fix.bdf"};
  if (classic) args.insert(args.begin() + 1, "--classic");
  ASSERT_EQ(make(args).status, 0);
  Bytes patch = read_file(dir_.file("fix.bdf"));
  PatchEntry e = read_entry(patch.data());
  for (uint32_t raised : {e.new_length + 1, uint32_t{1420944285}}) {
    SCOPED_TRACE(raised);
    e.new_length = raised;
    write_entry(e, patch.data());
    write_file(run_at("fix.bdf"), patch);
    const ProgramResult refused = apply({"fix"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with(
        classic ? "Brindlex: new release of 'PROG.EXE' does not match the patch; nothing was changed\r\n"
                : "Brindlex: damaged patch data for 'PROG.EXE'\r\n"))
        << refused.err;
    EXPECT_EQ(read_file(run_at("PROG.EXE")), old_);
    EXPECT_EQ(list_dir(dir_.file("run")), (std::vector<std::string>{"PROG.EXE", "fix.bdf"}));
  }
  }
}

// A minified script whose next release gave its short names out anew: the
// maker renames the old file's words, the listing says so, the applier
// brings the file up to the new release, and a damaged rename table
// changes nothing.
TEST_F(MakerBinaryTest, AMinifiedScriptWithRenamedNamesIsPatchedThroughItsRenamedOldFile) {
  // Two-letter local names, each given another in the new release.
  std::mt19937 rng(1617);
  std::vector<std::string> names;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b : std::string("0123456789_$")) names.push_back({a, b});
  std::vector<std::string> renamed = names;
  std::shuffle(renamed.begin(), renamed.end(), rng);
  std::string old_text, new_text;
  for (int f = 0; f < 400; ++f) {
    const size_t n = rng() % names.size(), a = rng() % names.size(), b = rng() % names.size();
    const std::string k = std::to_string(rng() % 1000);
    auto function = [&](const std::vector<std::string>& v) {
      return "function " + v[n] + "(" + v[a] + "," + v[b] + "){return " + v[a] + ".length+" + v[b] + "[" +
             k + "]}";
    };
    old_text += function(names);
    new_text += function(renamed);
  }
  new_text += "console.log(1);";
  const Bytes old_script = to_bytes(old_text);
  const Bytes new_script = to_bytes(new_text);
  write_file(run_at("BUNDLE.JS"), old_script);
  write_file(release_at("BUNDLE.JS"), new_script);
  const ProgramResult made = make({run_at("BUNDLE.JS"), release_at("BUNDLE.JS"), "-o", "fix.bdf"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("compact, renamed identifiers ("), std::string::npos) << made.err;
  const ProgramResult listed = make({"--list", "fix.bdf"});
  EXPECT_NE(listed.out.find("  renamed    identifiers renamed in the old image ("), std::string::npos)
      << listed.out;
  const Bytes patch = read_file(dir_.file("fix.bdf"));

  // The rename table's frame follows the header: a byte of it flipped.
  Bytes damaged = patch;
  const size_t table_frame = kEntrySize + patch[kEntrySize];
  damaged[table_frame + 20] ^= 0x40;
  write_file(run_at("fix.bdf"), damaged);
  const ProgramResult refused = apply({"fix"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with("Brindlex: damaged patch data for 'BUNDLE.JS'\r\n")) << refused.err;
  EXPECT_EQ(read_file(run_at("BUNDLE.JS")), old_script);
  EXPECT_EQ(list_dir(dir_.file("run")), (std::vector<std::string>{"BUNDLE.JS", "PROG.EXE", "fix.bdf"}));

  write_file(run_at("fix.bdf"), patch);
  const ProgramResult applied = apply({"fix"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(read_file(run_at("BUNDLE.JS")), new_script);
  // Once more: already the new release.
  const ProgramResult again = apply({"fix"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("BUNDLE.JS is already the new release"), std::string::npos) << again.err;
}

// A stamp block holds each installation's own bytes; the maker knows only
// its own old file's. An installation whose stamp bytes differ still gets
// the new release, with its stamp carried over, with or without the options
// that skip the comparisons.
TEST_F(MakerBinaryTest, InstallationsWithOtherStampBytesArePatched) {
  const auto stamp = [](uint8_t fill) {
    Bytes b(43, fill);
    const uint8_t counted[] = {0x2D, 0x63, 0x25, 0x37, 0x40, 0x01};  // the marker and one more
    std::copy(std::begin(counted), std::end(counted), b.begin());
    b[42] = 0x02;
    return b;
  };
  Bytes old_release = random_bytes(30229, 8);
  const Bytes makers = stamp(0x55);
  std::copy(makers.begin(), makers.end(), old_release.begin() + 9000);
  Bytes new_release = old_release;
  for (size_t i = 0; i < new_release.size(); i += 701) new_release[i] ^= 0x11;
  std::copy(makers.begin(), makers.end(), new_release.begin() + 9000);
  const Bytes inserted = random_bytes(300, 9);
  new_release.insert(new_release.begin() + 500, inserted.begin(), inserted.end());
  write_file(dir_.file("old.dat"), old_release);
  write_file(dir_.file("NEW.DAT"), new_release);
  Bytes installed = old_release;
  const Bytes own = stamp(0xA7);
  std::copy(own.begin(), own.end(), installed.begin() + 9000);
  installed[9004] = 0x23;  // the marker as installed copies may read it

  // Both entry kinds: classic and the maker's default.
  for (const std::vector<std::string>& kind : {std::vector<std::string>{"--classic"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(kind.empty() ? "default entry kind" : "classic entries");
    std::vector<std::string> make_args = {"-q", "-T", dir_.file("old.dat"), dir_.file("NEW.DAT"), "-o", "fix.bdf"};
    make_args.insert(make_args.begin(), kind.begin(), kind.end());
    const ProgramResult made = make(make_args);
    ASSERT_EQ(made.status, 0) << made.err;
    const PatchEntry e = read_entry(read_file(dir_.file("fix.bdf")).data());
    ASSERT_TRUE(e.flags & kFlagCarryStamp);
    ASSERT_EQ(~e.new_stamp_offset, 9300u);
    fs::copy_file(dir_.file("fix.bdf"), run_at("fix.bdf"), fs::copy_options::overwrite_existing);

    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-i"}, std::vector<std::string>{"-is"}}) {
      SCOPED_TRACE(options.empty() ? "no options" : options[0]);
      write_file(run_at("NEW.DAT"), installed);
      std::vector<std::string> args = options;
      args.push_back("fix");
      const ProgramResult applied = apply(args);
      EXPECT_EQ(applied.status, 0) << applied.err;
      const Bytes now = read_file(run_at("NEW.DAT"));
      ASSERT_EQ(now.size(), new_release.size());
      // Outside the stamp block the new release, byte for byte; the block is
      // the installation's own unless -is skipped the pass that finds it.
      Bytes outside = now, expected = new_release;
      outside.erase(outside.begin() + 9300, outside.begin() + 9343);
      expected.erase(expected.begin() + 9300, expected.begin() + 9343);
      EXPECT_TRUE(outside == expected);
      if (options.empty() || options[0] == "-i") {
        EXPECT_EQ(Bytes(now.begin() + 9300, now.begin() + 9343),
                  Bytes(installed.begin() + 9000, installed.begin() + 9043));
      }
    }
  }
}

// Makers started together, each writing its own patch into one directory:
// every one succeeds with its own pair's patch, and no temporary file is
// left behind.
std::string numbered(const char* prefix, int i, const char* suffix) {
  std::string name = prefix;
  name += std::to_string(i);
  name += suffix;
  return name;
}

TEST_F(MakerBinaryTest, FortyMakersWritingIntoOneDirectoryEachWriteTheirOwnPatch) {
  constexpr int kMakers = 40;
  fs::create_directories(dir_.file("out"));
  std::vector<Bytes> news(kMakers);
  for (int i = 0; i < kMakers; ++i) {
    const std::string d = dir_.file(numbered("pair", i, ""));
    fs::create_directories(d + "/scratch");
    news[i] = old_;
    news[i][1000 + 97 * i] ^= 0x5A;
    const Bytes extra = random_bytes(100 + i, 100 + i);
    news[i].insert(news[i].begin() + 3000, extra.begin(), extra.end());
    write_file(d + "/OLD.BIN", old_);
    write_file(d + "/NEW.BIN", news[i]);
  }
  std::vector<ProgramResult> results(kMakers);
  std::latch start(kMakers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMakers; ++i)
    threads.emplace_back([&, i] {
      const std::string d = dir_.file(numbered("pair", i, ""));
      start.arrive_and_wait();
      results[i] = run_program(BRINDLEX_MAKE_BINARY, "brindlex-make",
                               {"-q", "-j1", d + "/OLD.BIN", d + "/NEW.BIN", "-o",
                                numbered("out/p", i, ".bdf")},
                               dir_.path(), d + "/scratch");
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> expected;
  for (int i = 0; i < kMakers; ++i) {
    EXPECT_EQ(results[i].status, 0) << i << ": " << results[i].err;
    const Bytes patch = read_file(dir_.file(numbered("out/p", i, ".bdf")));
    ASSERT_GE(patch.size(), kEntrySize) << i;
    EXPECT_EQ(patch.size(), read_entry(patch.data()).section_size) << i;
    EXPECT_EQ(rebuild_in_memory(patch, old_), news[i]) << i;
    expected.push_back(numbered("p", i, ".bdf"));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(dir_.file("out")), expected);
}

// The program copied into a self-contained patch must be a brindlex applier,
// known by the mark it carries also when stripped; brindlex-make itself and
// other files are refused.
TEST_F(MakerBinaryTest, OnlyABrindlexApplierIsTakenAsTheStub) {
  const std::string stripped = dir_.file("stripped");
  fs::copy_file(BRINDLEX_BINARY, stripped);
  ASSERT_EQ(std::system(("strip --strip-all '" + stripped + "' 2>/dev/null").c_str()), 0);
  struct Case {
    std::string stub;
    int status;
  };
  const Case cases[] = {
      {BRINDLEX_BINARY, 0},
      {stripped, 0},
      {BRINDLEX_MAKE_BINARY, 1},
      {release_at("PROG.EXE"), 1},
      {"/etc/passwd", 1},
  };
  for (const Case& c : cases) {
    const ProgramResult made = make({"-q", "-x", "--stub", c.stub, run_at("PROG.EXE"),
                                     release_at("PROG.EXE"), "-o", "update"});
    EXPECT_EQ(made.status, c.status) << c.stub << "\n" << made.err;
    if (c.status != 0) {
      EXPECT_NE(made.err.find("is not a brindlex program"), std::string::npos) << c.stub << made.err;
      EXPECT_FALSE(fs::exists(dir_.file("update"))) << c.stub;
    }
    fs::remove(dir_.file("update"));
  }
}

// A tree of near-twins (each .mjs the .js with another first line, as
// bundlers write them) made into a tree patch: the .mjs entries are built
// on their twins' new releases and cost a fraction of them, the thread
// count changes no byte, and the patch applied in a copy of the old tree
// gives the new tree.
TEST_F(MakerBinaryTest, ATreeOfTwinsIsBuiltOnItsBases) {
  std::map<std::string, Bytes> old_tree, new_tree;
  for (int i = 0; i < 3; ++i) {
    const std::string stem = "plugins/p" + std::to_string(i);
    const Bytes body = random_bytes(30000, 40 + i);
    Bytes changed = body;
    for (size_t k = 50; k < changed.size(); k += 997) changed[k] ^= 0x5A;
    const Bytes more = random_bytes(4000, 50 + i);
    changed.insert(changed.begin() + 9000, more.begin(), more.end());
    auto with_head = [](const std::string& head, const Bytes& b) {
      Bytes out(head.begin(), head.end());
      out.insert(out.end(), b.begin(), b.end());
      return out;
    };
    old_tree[stem + ".js"] = with_head("module.exports = (function () {\n", body);
    old_tree[stem + ".mjs"] = with_head("export default (function () {\n", body);
    new_tree[stem + ".js"] = with_head("module.exports = (function () {\n", changed);
    new_tree[stem + ".mjs"] = with_head("export default (function () {\n", changed);
  }
  new_tree["plugins/fresh.mjs"] = Bytes(new_tree["plugins/p1.js"].begin() + 100,
                                        new_tree["plugins/p1.js"].begin() + 20100);
  for (const auto& [path, data] : old_tree) {
    fs::create_directories(fs::path(dir_.file("old/" + path)).parent_path());
    write_file(dir_.file("old/" + path), data);
    fs::create_directories(fs::path(run_at("tree/" + path)).parent_path());
    write_file(run_at("tree/" + path), data);
  }
  for (const auto& [path, data] : new_tree) {
    fs::create_directories(fs::path(dir_.file("new/" + path)).parent_path());
    write_file(dir_.file("new/" + path), data);
  }
  // An empty directory the new tree gains, and one (with one inside) it loses.
  fs::create_directories(dir_.file("new/plugins/empty"));
  fs::create_directories(dir_.file("old/legacy/sub"));
  fs::create_directories(run_at("tree/legacy/sub"));
  const ProgramResult made = make({dir_.file("old"), dir_.file("new"), "-o", "t.bdf"});
  ASSERT_EQ(made.status, 0) << made.err;
  for (int i = 0; i < 3; ++i) {
    const std::string stem = "plugins/p" + std::to_string(i);
    EXPECT_NE(made.err.find(stem + ".mjs: "), std::string::npos) << made.err;
    EXPECT_NE(made.err.find(", built on " + stem + ".js\n"), std::string::npos) << made.err;
  }
  EXPECT_NE(made.err.find("plugins/fresh.mjs: "), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("a new file, built on plugins/p1."), std::string::npos) << made.err;
  const ProgramResult one = make({"-q", "-j1", dir_.file("old"), dir_.file("new"), "-o", "t1.bdf"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(read_file(dir_.file("t1.bdf")), read_file(dir_.file("t.bdf")));
  const ProgramResult listed = make({"--list", "t.bdf"});
  EXPECT_NE(listed.out.find("  base       entry "), std::string::npos) << listed.out;

  fs::copy_file(dir_.file("t.bdf"), run_at("t.bdf"));
  const ProgramResult applied = apply({"t", "tree/*"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  for (const auto& [path, data] : new_tree) EXPECT_EQ(read_file(run_at("tree/" + path)), data) << path;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(run_at("tree"))) files += e.is_regular_file();
  EXPECT_EQ(files, new_tree.size());
  EXPECT_TRUE(fs::is_directory(run_at("tree/plugins/empty")));
  EXPECT_FALSE(fs::exists(run_at("tree/legacy")));
}

// A tree patch for an installation of more files than a classic patch holds
// entries, spread over more directories than the usual limit of 1,024 open
// files: the applier is run with that soft limit, as a user's shell gives it.
TEST_F(MakerBinaryTest, ATreeOfOverAThousandChangedFilesInTheirOwnDirectories) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096)
    GTEST_SKIP() << "the hard limit on open files is " << limit.rlim_max;
  constexpr int kDirectories = 1100;
  auto directory = [](int i) {
    std::string name = "d";
    name += std::to_string(i);
    return name;
  };
  for (const char* side : {"old", "new", "inst"}) {
    for (int i = 0; i < kDirectories; ++i) {
      const fs::path d = dir_.path() / side / directory(i);
      fs::create_directories(d);
      Bytes content = random_bytes(700, static_cast<uint32_t>(i));
      if (std::string_view(side) == "new") content[i % 700] ^= 0x5A;
      write_file((d / "f.bin").string(), content);
    }
  }
  const ProgramResult made = make({"-q", "old", "new", "-o", "tree.bdf"});
  ASSERT_EQ(made.status, 0) << made.err;

  const rlimit saved = limit;
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);  // the applier inherits it
  const ProgramResult applied =
      run_program(BRINDLEX_BINARY, "brindlex", {"../tree.bdf"}, dir_.file("inst"), dir_.path());
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(applied.status, 0) << applied.err.substr(applied.err.size() > 2000 ? applied.err.size() - 2000 : 0);
  for (int i = 0; i < kDirectories; ++i) {
    const fs::path rel = fs::path(directory(i)) / "f.bin";
    if (read_file((dir_.path() / "inst" / rel).string()) != read_file((dir_.path() / "new" / rel).string()))
      FAIL() << rel << " is not the new release";
  }
  EXPECT_EQ(list_dir(dir_.file("inst/d0")), std::vector<std::string>{"f.bin"});
}

}  // namespace
}  // namespace brindlex
