// The brindlex binary killed (SIGKILL, from this process) at moments spread
// over a large in-place patch. After each kill the target holds the old or
// the new release, byte for byte, and nothing of either is lost; a rerun of
// the same patch then finishes the job, or says why it cannot (the file is
// already the new release, or not there), and finishes once the old release
// is back, also when the killed run left its work file or its backup behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "patch_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct BigPatch {
  Bytes old_file, new_file, patch;
};

// An 8 MiB program whose new release differs in a byte of every 4096 and
// has grown by a few kilobytes: the rebuild takes most of the run. The
// patch holds a classic or a compact entry.
BigPatch make_big_patch(bool compact) {
  BigPatch b;
  b.old_file = random_bytes(8 << 20, 7);
  b.new_file = b.old_file;
  for (size_t i = 100; i < b.new_file.size(); i += 4096) b.new_file[i] ^= 0x21;
  const Bytes more = random_bytes(5000, 8);
  b.new_file.insert(b.new_file.end(), more.begin(), more.end());
  b.patch = make_patch({{.name = "A.EXE", .old_image = b.old_file, .new_image = b.new_file,
                         .old_date = kOldDate, .old_time = kOldTime, .compact = compact}});
  return b;
}

const BigPatch& big_patch(bool compact) {
  static const BigPatch classic_patch = make_big_patch(false);
  static const BigPatch compact_patch = make_big_patch(true);
  return compact ? compact_patch : classic_patch;
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);  // the child's local time, and the fixture's dates
    umask(022);
    fs::create_directory(run_dir());
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  std::string at(const std::string& name) const { return (run_dir() / name).string(); }

  void lay_out() {
    for (const auto& e : fs::directory_iterator(run_dir())) fs::remove_all(e.path());
    write_file(at("A.EXE"), big_->old_file);
    set_dos_date_time(at("A.EXE"), kOldDate, kOldTime);
    write_file(at("p.bdf"), big_->patch);
  }

  // Starts the binary in the run directory on the patch, its messages going
  // to a file.
  pid_t start() {
    static const std::string binary = fs::absolute(BRINDLEX_BINARY).string();
    char* argv[] = {const_cast<char*>("brindlex"), const_cast<char*>("p.bdf"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, run_dir().c_str());
    const std::string err = dir_.file("stderr");
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // The exit status, or -1 when the process was killed.
  static int finish(pid_t pid) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  std::string messages() const {
    const Bytes b = read_file(dir_.file("stderr"));
    return std::string(b.begin(), b.end());
  }

  // What may be left beside the target by a killed run: its work file and
  // the old release set aside under a backup name.
  static bool may_be_left(const std::string& name) {
    const auto digits = [&](size_t from, size_t n) {
      return name.size() >= from + n &&
             std::all_of(name.begin() + from, name.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool work = name.size() == 12 && name.starts_with("_T_") && digits(3, 5) && name.ends_with(".TMP");
    const bool backup = name.size() == 5 && name.starts_with("A.") && digits(2, 3);
    return work || backup;
  }

  void kill_at_any_moment(const BigPatch& big);

  TempDir dir_;
  const BigPatch* big_ = nullptr;
};

TEST_F(KillTest, KilledAtAnyMomentTheTargetIsOneReleaseAndARerunFinishes) {
  kill_at_any_moment(big_patch(false));
}

TEST_F(KillTest, KilledAtAnyMomentOfACompactEntry) { kill_at_any_moment(big_patch(true)); }

void KillTest::kill_at_any_moment(const BigPatch& big) {
  big_ = &big;

  // A clean run, to learn how long the binary takes here; the kills are
  // spread over that time (and a little beyond, where it has ended).
  lay_out();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(finish(start()), 0) << messages();
  const auto clean = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(read_file(at("A.EXE")), big.new_file);

  std::mt19937 rng(20240314);
  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(clean).count() * 11 / 10);
  int found_old = 0, found_new = 0, found_none = 0;
  for (int round = 0; round < 16; ++round) {
    const std::string context = "round " + std::to_string(round) + ": ";
    lay_out();
    const pid_t pid = start();
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    kill(pid, SIGKILL);
    finish(pid);

    // Nothing of either release is lost: the target is one of them, and a
    // backup holds the old one, a work file at most the new one.
    bool target_old = false;
    std::vector<std::string> left;
    for (const std::string& name : list_dir(run_dir().string())) {
      if (name == "A.EXE" || name == "p.bdf") continue;
      EXPECT_TRUE(may_be_left(name)) << context << name;
      left.push_back(name);
      if (name[0] == 'A') {
        EXPECT_EQ(read_file(at(name)), big.old_file) << context << name;
      }
    }
    if (fs::exists(at("A.EXE"))) {
      const Bytes now = read_file(at("A.EXE"));
      target_old = now == big.old_file;
      EXPECT_TRUE(target_old || now == big.new_file)
          << context << "A.EXE holds neither release (" << now.size() << " bytes)";
      ++(target_old ? found_old : found_new);
    } else {
      // Only where the file system can neither link nor exchange does the
      // old release leave the name for a moment: it is then under its
      // backup name, the new one complete in the work file (the moments of
      // a crash are FaultTest's subject).
      ++found_none;
      EXPECT_TRUE(fs::exists(at("A.000"))) << context << "A.EXE and its backup are both gone";
    }

    // The rerun finishes the job on the old release, whatever the killed
    // run left; on the new one it says why it cannot.
    const int status = finish(start());
    const std::string said = messages();
    if (target_old) {
      EXPECT_EQ(status, 0) << context << said;
      EXPECT_EQ(read_file(at("A.EXE")), big.new_file) << context;
    } else if (fs::exists(at("A.EXE"))) {
      // An entry with the new-release check (every compact one) finds the
      // new release and counts it as applied.
      const bool checked = is_compact(read_entry(big.patch.data()));
      EXPECT_EQ(status, checked ? 0 : 1) << context << said;
      EXPECT_NE(said.find(checked ? "Brindlex: A.EXE is already the new release\r\n"
                                  : "Brindlex: A.EXE: time comparison error\r\n"),
                std::string::npos)
          << context << said;
      EXPECT_EQ(read_file(at("A.EXE")), big.new_file) << context;
    } else {
      EXPECT_EQ(status, 1) << context << said;
      EXPECT_NE(said.find("A.EXE: No such file or directory\n"), std::string::npos) << context << said;
    }
    // With the old release put back (a copy the user kept), the rerun
    // finishes beside the killed run's leftovers: a backup name in use
    // makes it take the next one.
    if (!target_old) {
      write_file(at("A.EXE"), big.old_file);
      set_dos_date_time(at("A.EXE"), kOldDate, kOldTime);
      EXPECT_EQ(finish(start()), 0) << context << messages();
      EXPECT_EQ(read_file(at("A.EXE")), big.new_file) << context;
    }
    // The reruns add nothing to what the killed run left, and take nothing.
    std::vector<std::string> after;
    for (const std::string& name : list_dir(run_dir().string()))
      if (name != "A.EXE" && name != "p.bdf") after.push_back(name);
    EXPECT_EQ(after, left) << context;
  }
  RecordProperty("killed_on_old_release", found_old);
  RecordProperty("killed_on_new_release", found_new);
  RecordProperty("killed_with_the_name_empty", found_none);
}

}  // namespace
}  // namespace brindlex
