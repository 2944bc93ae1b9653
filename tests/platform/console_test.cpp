#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// A progress line in one piece: the same bytes as the number and the text
// written one after the other, whatever the number's length and the text's.
TEST_F(ConsoleTest, AProgressLineIsTheNumberAndItsText) {
  const std::string long_text(80, 'x');
  struct Case {
    uint32_t value;
    std::string text;
  } cases[] = {{0, "% done\r"}, {100, "% Checksummed\r"}, {4294967295u, "% done\r"},
               {7, ""}, {12, std::string(54, 'y')}, {4294967295u, long_text}};
  for (const Case& c : cases) {
    err.clear();
    write_err_number(c.value);
    write_err_text(c.text);
    const std::string apart = err;
    err.clear();
    write_err_progress(c.value, c.text);
    EXPECT_EQ(err, apart) << c.value << " " << c.text.size();
  }
}

// The names of work and backup files ("_T_00001.TMP", ".007") are made with
// decimal_text; printf's "%0*lld" is the model.
TEST(DecimalText, PadsWithZerosAsPrintfDoes) {
  const int64_t values[] = {0, 1, 7, 42, 999, 1000, 12345, 99999, 100000, 4294967295LL,
                            -1, -42, -12345, INT64_MAX, INT64_MIN};
  for (int64_t value : values) {
    for (int width : {0, 1, 3, 5, 12, 25}) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%0*lld", width, static_cast<long long>(value));
      EXPECT_EQ(decimal_text(value, static_cast<size_t>(width)), expected)
          << value << " in " << width;
    }
  }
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
