// A run of the driver in this process, in a fresh current directory, with
// the console captured and TZ=UTC, for the test programs of the driver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "patch_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex::testing {

inline const std::string kBanner = "Brindlex V1.2\r\n\n";

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    reload_time_zone();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    reset_unique_name_counter();
    write_file("self", random_bytes(3000, 99));  // a program file without a block
    capture_console(&err_, &out_);
  }
  void TearDown() override {
    capture_console(nullptr, nullptr);
    set_fault_hook(nullptr);
    std::filesystem::current_path(old_cwd_);
  }

  // args without the program's path; own is the file that may carry a patch.
  int run(std::vector<std::string> args, const std::string& own = "self") {
    err_.clear();
    out_.clear();
    args.insert(args.begin(), "brindlex");
    return run_brindlex(std::move(args), own);
  }
  // What the run wrote after its banner.
  std::string story() const {
    EXPECT_TRUE(err_.starts_with(kBanner)) << err_;
    return err_.substr(std::min(err_.size(), kBanner.size()));
  }
  std::vector<std::string> files() const { return list_dir(dir_.path().string()); }

  TempDir dir_;
  std::filesystem::path old_cwd_;
  std::string err_, out_;
};

}  // namespace brindlex::testing
