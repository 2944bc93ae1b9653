#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace brindlex {
namespace {

// The rows that were seen, in table order, separated by blanks; a row with a
// value shows it behind "=" ("w=" is an empty value, "w" none).
std::string describe(std::span<const OptionSpec> table) {
  std::string text;
  for (const OptionSpec& row : table) {
    if (!row.seen && !row.value) continue;
    if (!text.empty()) text += ' ';
    if (!row.seen) text += '!';  // a value without seen: never valid
    text += row.name;
    if (row.value) text += "=" + *row.value;
  }
  return text;
}

struct OptionCase {
  std::vector<std::string> typed;      // the arguments behind the program's path
  std::vector<std::string> remaining;  // what parse_options leaves behind the path
  std::string rows;                    // describe() of the table afterwards
  std::string err;                     // the warnings, byte for byte
};

class Options : public ::testing::Test {
 protected:
  void SetUp() override { capture_console(&err_, &out_); }
  void TearDown() override { capture_console(nullptr, nullptr); }

  void check(const std::vector<OptionCase>& cases, std::span<OptionSpec> table) {
    for (const auto& c : cases) {
      std::string label = "args:";
      for (const auto& a : c.typed) label += " [" + a + "]";
      SCOPED_TRACE(label);
      err_.clear();
      out_.clear();
      // Leftovers of an earlier call must not survive: every row is reset.
      for (OptionSpec& row : table) {
        row.seen = true;
        row.value = "stale";
      }
      std::vector<std::string> args = {"prog"};
      args.insert(args.end(), c.typed.begin(), c.typed.end());
      EXPECT_EQ(parse_options(args, table), ParseOutcome::parsed);
      std::vector<std::string> expected = {"prog"};
      expected.insert(expected.end(), c.remaining.begin(), c.remaining.end());
      EXPECT_EQ(args, expected);
      EXPECT_EQ(describe(table), c.rows);
      EXPECT_EQ(err_, c.err);
      EXPECT_EQ(out_, "");
    }
  }

  std::string err_;
  std::string out_;
};

std::string warning(std::string_view format, std::string_view name) {
  std::string text(format);
  text.replace(text.find('%'), 1, name);
  return text;
}
std::string reassumed(std::string_view name) {
  return warning("Brindlex warning: option '%' reassumed\r\n", name);
}
std::string unknown(std::string_view rest) {
  return warning("Brindlex warning: unknown option '%', ignored\r\n", rest);
}
std::string lacks(std::string_view name) {
  return warning("Brindlex warning: arg of option '%' lacks, reset the switch\r\n", name);
}
const std::string kInvalid = "Brindlex warning: invalid option '', ignored\r\n";

TEST_F(Options, ProgramTable) {
  OptionTable table = make_option_table();
  check(
      {
          // Nothing to do.
          {{}, {}, "", ""},
          {{"patch"}, {"patch"}, "", ""},
          {{"patch", "-i"}, {"patch", "-i"}, "", ""},
          {{"", "-i"}, {"", "-i"}, "", ""},
          // Flags, combined or apart.
          {{"-is", "patch"}, {"patch"}, "i s", ""},
          {{"-si", "patch"}, {"patch"}, "i s", ""},
          {{"-i", "-s", "patch", "a;b"}, {"patch", "a;b"}, "i s", ""},
          {{"-s"}, {}, "s", ""},
          {{"-o", "p"}, {"p"}, "o", ""},
          {{"-ii"}, {}, "i", reassumed("i")},
          {{"-i", "-i", "-x"}, {}, "i", reassumed("i") + unknown("x")},
          // Unknown letters: the rest of the argument is ignored.
          {{"-ix", "p"}, {"p"}, "i", unknown("x")},
          {{"-xi", "p"}, {"p"}, "", unknown("xi")},
          {{"-I"}, {}, "", unknown("I")},
          {{"--"}, {}, "", unknown("-")},
          {{"-HELP", "x"}, {"x"}, "", unknown("HELP")},
          {{"-?x"}, {}, "", unknown("?x")},
          {{"-?", "p"}, {"p"}, "", unknown("?")},
          {{"-HELPX"}, {}, "", unknown("HELPX")},
          // A lone minus sign is removed; processing goes on.
          {{"-", "-i", "p"}, {"p"}, "i", kInvalid},
          {{"-"}, {}, "", kInvalid},
          // The work directory is attached to its letter.
          {{"-wD:\\WORK\\", "p"}, {"p"}, "w=D:\\WORK\\", ""},
          {{"-w../work/", "p"}, {"p"}, "w=../work/", ""},
          {{"-w"}, {}, "w=", ""},
          {{"-w", "D:\\WORK\\"}, {"D:\\WORK\\"}, "w=", ""},
          {{"-w", "-i"}, {}, "i w=", ""},
          {{"-wi"}, {}, "w=i", ""},
          {{"-iwX", "-o"}, {}, "i o w=X", ""},
          {{"-ow"}, {}, "o w=", ""},
          {{"-wA", "-wB", "p"}, {"p"}, "w=A", reassumed("w")},
          {{"-wA", "-w"}, {}, "w=A", reassumed("w")},
      },
      table);
}

TEST_F(Options, HelpRequestAlone) {
  const std::string expected_help =
      "Help for Brindlex:\r\n"
      "   usage:Brindlex [-i[s]][-wdir] patchfile [file[;source]]*\r\n"
      "   where,\r\n"
      "-i[s]: ignore time comparison. with s sub option, also checksum comparison"
      "       omitted.\r\n"
      "-wdir: assume working directory.\r\n"
      "\r\n"
      "   'file' is a template of filename to treat. if output file and reference\r\n"
      "file name is different, assume reference file name just after ';'.\r\n";
  for (const char* request : {"-HELP", "-help", "-Help", "-hElP", "-?", "--help", "-h"}) {
    SCOPED_TRACE(request);
    err_.clear();
    out_.clear();
    OptionTable table = make_option_table();
    table[OPTION_I].seen = true;  // the table is not touched
    std::vector<std::string> args = {"prog", request};
    EXPECT_EQ(parse_options(args, table), ParseOutcome::help_shown);
    EXPECT_EQ(out_, expected_help);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(args, (std::vector<std::string>{"prog", request}));
    EXPECT_TRUE(table[OPTION_I].seen);
  }
  EXPECT_EQ(help_text(), expected_help);
}

TEST_F(Options, VersionRequestAlone) {
  for (const char* request : {"--version", "-V"}) {
    SCOPED_TRACE(request);
    OptionTable table = make_option_table();
    std::vector<std::string> args = {"prog", request};
    EXPECT_EQ(parse_options(args, table), ParseOutcome::version_asked);
    EXPECT_EQ(out_ + err_, "");
    EXPECT_EQ(args, (std::vector<std::string>{"prog", request}));
  }
}

TEST_F(Options, TodaysSpellingsAreOptionsOnlyWhenAlone) {
  // Beside other arguments they are parsed as before: letters of the table
  // or unknown ones.
  for (const char* request : {"--help", "-h", "--version", "-V"}) {
    SCOPED_TRACE(request);
    err_.clear();
    out_.clear();
    OptionTable table = make_option_table();
    std::vector<std::string> args = {"prog", request, "p"};
    EXPECT_EQ(parse_options(args, table), ParseOutcome::parsed);
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "p"}));
    EXPECT_TRUE(out_.empty());
    EXPECT_NE(err_.find("unknown option"), std::string::npos) << err_;
  }
}

TEST_F(Options, RowsThatTakeFollowingArguments) {
  std::array<OptionSpec, 3> table = {{
      {"a", OptionType::following, false, std::nullopt},
      {"b", OptionType::following, false, std::nullopt},
      {"c", OptionType::attached_or_following, false, std::nullopt},
  }};
  check(
      {
          // Several in one argument take the following arguments in order.
          {{"-ab", "x", "y", "z"}, {"z"}, "a=x b=y", ""},
          {{"-ab", "x"}, {}, "a=x", lacks("b")},
          {{"-a", "-b", "x"}, {"x"}, "a=-b", ""},
          {{"-a", "x", "-b", "y", "z"}, {"z"}, "a=x b=y", ""},
          // A missing argument resets the row, so the next one is a first
          // acceptance again and warns again.
          {{"-a"}, {}, "", lacks("a")},
          {{"-aa"}, {}, "", lacks("a") + lacks("a")},
          // A repetition uses up its argument and drops it, silently when
          // there is none.
          {{"-a", "x", "-a", "y", "z"}, {"z"}, "a=x", reassumed("a")},
          {{"-aa", "x", "y", "z"}, {"z"}, "a=x", reassumed("a")},
          {{"-aa", "x"}, {}, "a=x", reassumed("a")},
          // Attached text when there is some, else the next argument.
          {{"-cX", "y"}, {"y"}, "c=X", ""},
          {{"-c", "Y", "z"}, {"z"}, "c=Y", ""},
          {{"-c"}, {}, "", lacks("c")},
          {{"-ca", "x"}, {"x"}, "c=a", ""},
          {{"-cX", "-c", "Y", "z"}, {"z"}, "c=X", reassumed("c")},
          {{"-cX", "-cZ", "q"}, {"q"}, "c=X", reassumed("c")},
          {{"-cX", "-c"}, {}, "c=X", reassumed("c")},
      },
      table);
}

TEST_F(Options, RowChoice) {
  // A first acceptance beats a repetition, and of several repeated rows the
  // last one in the table decides what is dropped.
  std::array<OptionSpec, 3> table = {{
      {"ab", OptionType::flag, false, std::nullopt},
      {"a", OptionType::flag, false, std::nullopt},
      {"x", OptionType::flag, false, std::nullopt},
  }};
  check(
      {
          {{"-ab"}, {}, "ab", ""},
          {{"-aab"}, {}, "ab a", ""},
          {{"-abab"}, {}, "ab a", unknown("b")},
          {{"-abx"}, {}, "ab x", ""},
      },
      table);

  std::array<OptionSpec, 2> same_name = {{
      {"a", OptionType::flag, false, std::nullopt},
      {"a", OptionType::attached, false, std::nullopt},
  }};
  check(
      {
          {{"-a", "-aV"}, {}, "a a=V", ""},
          // Both seen: the attached row repeats and drops "X" without a
          // warning about it.
          {{"-a", "-a", "-aX"}, {}, "a a=", reassumed("a")},
      },
      same_name);
}

}  // namespace
}  // namespace brindlex
