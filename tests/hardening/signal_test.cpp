// The brindlex binary interrupted by SIGINT, SIGTERM or SIGHUP while it
// builds the new release: it deletes its work file and any copy it made
// beside the target, leaves the target old, and ends as the signal ends a
// process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "patch_fixture.h"
#include "process.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct Release {
  Bytes old_file, new_file, patch;
};

// 48 MiB: the rebuild and the copy take long enough to be interrupted.
const Release& release() {
  static const Release r = [] {
    Release b;
    b.old_file = random_bytes(48 << 20, 21);
    b.new_file = b.old_file;
    for (size_t i = 10; i < b.new_file.size(); i += 5000) b.new_file[i] ^= 0x42;
    b.patch = make_patch({{.name = "A.DAT", .old_image = b.old_file, .new_image = b.new_file}});
    return b;
  }();
  return r;
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    umask(022);
    fs::create_directory(at(""));
    fs::create_directory(at("wd"));
    write_file(dir_.file("p.bdf"), release().patch);
  }
  std::string at(const std::string& name) const { return dir_.file("run/" + name); }

  // Waits until the run has made the file at path: true, or false when the
  // run ended first, how it ended in *end.
  static bool appears(const std::string& path, pid_t pid, Ending* end) {
    for (;;) {
      if (fs::exists(path)) return true;
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        *end = WIFEXITED(status) ? Ending{WEXITSTATUS(status), 0}
                                 : Ending{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  TempDir dir_;
};

TEST_F(SignalTest, AnInterruptedRunLeavesTheTargetOldAndNoFilesBehind) {
  struct Moment {
    const char* name;
    bool work_dir;
    const char* made;  // the file whose appearance is the moment
  } moments[] = {
      {"rebuilding beside the target", false, "_T_00001.TMP"},
      {"rebuilding in the work directory", true, "wd/_T_00001.TMP"},
      {"copying beside the target", true, "_T_00002.TMP"},
  };
  for (const Moment& m : moments) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(m.name) + ", signal " + std::to_string(sig));
      // A signal sent once the file appears lands during the rebuild or the
      // copy, unless this process gets the processor only after the swap (or
      // sees the file only once the run is over): a run that has swapped in
      // the new release has nothing left to undo, and the moment is tried
      // again. One that never lands in time is a run that does not stop.
      bool landed = false;
      for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
        write_file(at("A.DAT"), release().old_file);
        const pid_t pid = start_binary(m.work_dir ? std::vector<std::string>{"-wwd/", "../p.bdf"}
                                                  : std::vector<std::string>{"../p.bdf"},
                                       at(""), dir_.file("err"));
        ASSERT_GT(pid, 0);
        Ending end;
        const bool seen = appears(at(m.made), pid, &end);
        if (seen) {
          kill(pid, sig);
          end = wait_for(pid);
        }
        const std::string said = std::to_string(end.status) + " " + text_of(dir_.file("err"));
        landed = seen && read_file(at("A.DAT")) != release().new_file;
        if (landed) {
          EXPECT_EQ(end.signal, sig) << said;
          EXPECT_TRUE(read_file(at("A.DAT")) == release().old_file) << "the target is not the old release";
        } else if (seen) {
          EXPECT_TRUE(end.signal == sig || end.status == 0) << said;
        } else {
          EXPECT_EQ(end.status, 0) << said;
          EXPECT_TRUE(read_file(at("A.DAT")) == release().new_file) << "the run ended without the new release";
        }
        EXPECT_EQ(list_dir(at("")), (std::vector<std::string>{"A.DAT", "wd"}));
        EXPECT_TRUE(list_dir(at("wd")).empty());
      }
      EXPECT_TRUE(landed) << "every signal came after the new release was in place";
    }
  }
}

}  // namespace
}  // namespace brindlex
