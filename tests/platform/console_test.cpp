#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace brindlex {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_console(&err, &out); }
  void TearDown() override { capture_console(nullptr, nullptr); }
  std::string err, out;
};

TEST_F(ConsoleTest, TextsAndNumbersGoOutAsTheyStand) {
  write_err_text("Brindlex: ");
  write_err_number(0);
  write_err_text(" ");
  write_err_number(32767);
  write_err_text(" ");
  write_err_number(4294967295u);
  write_err_text("% done\r\n");
  write_out_text("help\r\n");
  EXPECT_EQ(err, "Brindlex: 0 32767 4294967295% done\r\n");
  EXPECT_EQ(out, "help\r\n");
}

TEST_F(ConsoleTest, ReportErrorNamesTheLastError) {
  errno = ENOENT;
  report_error("x.bdf");
  errno = ENOSPC;
  report_error("");
  EXPECT_EQ(err, std::string("x.bdf: ") + std::strerror(ENOENT) + "\n" + std::strerror(ENOSPC) + "\n");
}

TEST_F(ConsoleTest, WritingKeepsErrnoForALaterReport) {
  errno = EACCES;
  write_err_text("Brindlex: ");
  report_error("a.exe");
  EXPECT_EQ(err, std::string("Brindlex: a.exe: ") + std::strerror(EACCES) + "\n");
}

// The applier may be linked with another C library than the tests; its texts
// are the GNU C library's, which the tests' own strerror gives.
TEST(ErrorTextTest, EveryErrorSaysWhatTheGnuLibrarySays) {
#ifdef __GLIBC__
  for (int number = 0; number < 134; ++number) {
    const std::string gnu = std::strerror(number);  // the next call may reuse its buffer
    EXPECT_EQ(error_text(number), gnu) << "errno " << number;
  }
#else
  GTEST_SKIP() << "the tests are not linked with the GNU C library";
#endif
}

}  // namespace
}  // namespace brindlex
