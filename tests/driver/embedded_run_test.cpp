// Embedded-block entries run through the driver in this process, where the
// platform's fault hook can make the write-back fail on the way. The
// successful runs are tested through the binary (tests/integration).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "driver/driver.h"
#include "patch_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBanner = "Brindlex V1.2\r\n\n";

Bytes body_of(uint16_t id, size_t n, uint32_t seed) {
  Bytes b = random_bytes(n, seed);
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  return b;
}

class EmbeddedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    reload_time_zone();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    reset_unique_name_counter();
    write_file("self", random_bytes(3000, 99));  // a program file without a block
    capture_console(&err_, nullptr);
  }
  void TearDown() override {
    capture_console(nullptr, nullptr);
    set_fault_hook(nullptr);
    fs::current_path(old_cwd_);
  }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "brindlex");
    return run_brindlex(std::move(args), "self");
  }
  std::string story() const {
    EXPECT_TRUE(err_.starts_with(kBanner)) << err_;
    return err_.substr(std::min(err_.size(), kBanner.size()));
  }
  std::vector<std::string> files() const { return list_dir(dir_.path().string()); }

  TempDir dir_;
  fs::path old_cwd_;
  std::string err_;
};

// The write-back builds the rewritten file as a second work file,
// _T_00002.TMP, beside the target; the first holds the new body. Whatever
// fails there, the target keeps its bytes and its date, no work file is
// left, and the run goes on with the next entry.
TEST_F(EmbeddedRunTest, AFailureDuringTheWriteBackLeavesTheTargetAsItWas) {
  const Bytes prefix = random_bytes(3000, 1), old_body = body_of(0x1234, 1500, 2);
  const Bytes tail_body = body_of(0x4444, 800, 3);
  const Bytes host = with_block(with_block(prefix, old_body), tail_body);
  Bytes new_body = old_body;
  new_body.resize(1400);
  for (size_t i = 5; i < new_body.size(); i += 11) new_body[i] ^= 0x33;
  const Bytes other = random_bytes(200, 4), new_other = random_bytes(210, 5);
  write_file("p.bdf",
             make_patch({{.name = "", .old_image = old_body, .new_image = new_body,
                          .block_id = 0x1234},
                         {.name = "OTHER", .old_image = other, .new_image = new_other}}));

  auto rewritten = [](std::string_view path) { return path.ends_with("_T_00002.TMP"); };
  struct Case {
    const char* what;
    FaultPoint point;
    std::function<bool(std::string_view)> on;
    std::string message;
  } cases[] = {
      {"full disk while it is written", FaultPoint::Write, rewritten,
       "No space left on device\nBrindlex: error writing _T_00002.TMP\r\n"},
      {"sync fails", FaultPoint::Sync, rewritten,
       "No space left on device\nBrindlex: error writing _T_00002.TMP\r\n"},
      {"not created", FaultPoint::Create, rewritten, "_T_00002.TMP: Input/output error\n"},
      {"old file not set aside", FaultPoint::Rename, [](std::string_view p) { return p == "HOST"; },
       "\r\nBrindlex: error renaming HOST to HOST.000\r\n"},
      {"rewritten file not renamed", FaultPoint::Rename, rewritten,
       "\r\nBrindlex: error on renaming _T_00002.TMP to HOST\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    err_.clear();
    reset_unique_name_counter();
    write_file("HOST", host);
    chmod("HOST", 0755);
    set_dos_date_time("HOST", kOldDate, kOldTime);
    write_file("OTHER", other);
    set_fault_hook([&](FaultPoint point, std::string_view path) {
      return point == c.point && c.on(path);
    });
    EXPECT_EQ(run({"p", "HOST", "OTHER"}), 1);
    set_fault_hook(nullptr);
    const std::string s = story();
    const std::string failed = "100% done\r\n" + c.message;
    EXPECT_NE(s.find(failed + "100% Checksummed\r\r\nOTHER -> new OTHER\r\n"), std::string::npos)
        << s;
    EXPECT_TRUE(s.ends_with("new OTHER created\r\n")) << s;
    EXPECT_EQ(read_file("HOST"), host);
    EXPECT_EQ(dos_date_time_of("HOST"), std::pair(kOldDate, kOldTime));
    EXPECT_EQ(mode_of("HOST"), 0755u);
    EXPECT_EQ(files(), (std::vector<std::string>{"HOST", "OTHER", "p.bdf", "self"}));
  }
}

}  // namespace
}  // namespace brindlex
