#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// The command tail's split, which Windows applies to its command line.
TEST(CommandTail, SplitsAsTheFormatsSystemDid) {
  struct Case {
    std::string tail;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"update", {"update"}},
      {"  -i   upd  *.EXE ", {"-i", "upd", "*.EXE"}},
      {"a\tb c", {"a\tb", "c"}},                       // a tab is no separator
      {"a\tb", {"a\tb"}},
      {"\"C:\\Program Files\\*.EXE\" x", {"C:\\Program Files\\*.EXE", "x"}},
      {"\"ab\"cd", {"ab", "cd"}},                     // the closing quote ends it
      {"\"open to the end", {"open to the end"}},
      {"\"\"", {""}},                                   // an empty argument
      {"\"a\\\"b\" c", {"a\"b", "c"}},               // inside: \" is a quote
      {"\"a\\\\\" c", {"a\\", "c"}},               // inside: \\ is one backslash
      {"\"a\\b\"", {"a\\b"}},                         // other backslashes stay
      {"a\\\"b c", {"a\"b", "c"}},                     // outside: only \" loses it
      {"a\\\\b", {"a\\\\b"}},
      {"a\"b c\"", {"a\"b", "c\""}},                    // a quote inside a word is ordinary
      {"-wC:\\W\\ p", {"-wC:\\W\\", "p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(split_command_tail(c.tail), c.args);
  }
}

}  // namespace
}  // namespace brindlex
