// Several brindlex runs started together in one directory, each on a file
// of its own: every name a run creates (work files, backups) is taken in one
// step, so no run writes, renames or deletes another's files, and each ends
// with its own file new and its own story.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "patch_fixture.h"
#include "process.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ConcurrentRuns : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    umask(022);
    fs::create_directory(run_dir());
  }
  std::string run_dir() const { return dir_.file("run"); }
  std::string at(const std::string& name) const { return dir_.file("run/" + name); }

  TempDir dir_;
};

std::string file_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%02d.BIN", i);
  return name;
}

TEST_P(ConcurrentRuns, EachRunPatchesItsOwnFile) {
  const auto [runs, work_dir] = GetParam();
  // Big enough that the runs overlap; one entry without a stored name, so
  // that the command line names each run's file.
  const Bytes old_file = random_bytes(3 << 20, 31);
  Bytes new_file = old_file;
  for (size_t i = 50; i < new_file.size(); i += 999) new_file[i] ^= 0x3C;
  write_file(dir_.file("p.bdf"), make_patch({{.name = "", .old_image = old_file, .new_image = new_file}}));
  for (int i = 0; i < runs; ++i) write_file(at(file_name(i)), old_file);
  // With a work directory, the runs share it, and each makes a copy beside
  // its file.
  if (work_dir) fs::create_directory(at("wd"));

  std::vector<pid_t> pids;
  for (int i = 0; i < runs; ++i)
    pids.push_back(start_binary(work_dir ? std::vector<std::string>{"-wwd/", "../p.bdf", file_name(i)}
                                         : std::vector<std::string>{"../p.bdf", file_name(i)},
                                run_dir(), dir_.file("err" + std::to_string(i))));
  for (int i = 0; i < runs; ++i) {
    const std::string name = file_name(i);
    SCOPED_TRACE(name);
    const Ending end = wait_for(pids[i]);
    const std::string story = text_of(dir_.file("err" + std::to_string(i)));
    EXPECT_EQ(end.status, 0) << story;
    EXPECT_NE(story.find(name + " -> new " + name + "\r\n"), std::string::npos) << story;
    // With a work directory no "created" line is written.
    EXPECT_EQ(story.find("new " + name + " created\r\n") != std::string::npos, !work_dir) << story;
    EXPECT_EQ(story.find("Brindlex:"), std::string::npos) << story;
    EXPECT_TRUE(read_file(at(name)) == new_file) << "the file is not the new release";
  }
  // Nothing but the patched files is left.
  std::vector<std::string> expected;
  for (int i = 0; i < runs; ++i) expected.push_back(file_name(i));
  if (work_dir) {
    expected.push_back("wd");
    EXPECT_TRUE(list_dir(at("wd")).empty());
  }
  EXPECT_EQ(list_dir(run_dir()), expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ConcurrentRuns,
                         ::testing::Combine(::testing::Values(2, 30), ::testing::Bool()),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "Runs" +
                                  (std::get<1>(info.param) ? "WithAWorkDirectory" : "");
                         });

}  // namespace
}  // namespace brindlex
