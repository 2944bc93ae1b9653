/*
 * Pins down how a command-line argument, a file template optionally followed by a semicolon and a
 * source name, is split, matched and chosen for a patch entry. The splitting and matching tests
 * are tables: each row goes through the function under test, with a trace that identifies the row
 * on failure. Entries are built in memory from a bare name, so no test touches a file. The
 * selection tests then combine name reading and matching, and expect the index of an argument or
 * nothing.
 */
#include "files/templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// Copies exactly length bytes, so a name may contain a NUL with more bytes behind it. Nothing
// checks length against the name field; callers must keep it within the twelve characters.
PatchEntry entry_named(const char* name, size_t length) {
  PatchEntry e;
  std::memcpy(e.name.data(), name, length);
  return e;
}
// strlen stops at the first NUL, so a name with bytes behind one needs the explicit length:
// "AB\0CD.EXE" would shrink from 9 bytes to 2 here.
PatchEntry entry_named(const char* name) { return entry_named(name, std::strlen(name)); }

TEST(EntryName, EndsAtTheFirstNulOrAfterTwelveCharacters) {
  // 8 + 1 + 3 characters fill all twelve places and leave no terminating NUL, so the end must come
  // from the field's size.
  EXPECT_EQ(entry_name(entry_named("ABCDEFGH.EXE")), "ABCDEFGH.EXE");
  EXPECT_EQ(entry_name(entry_named("A.B")), "A.B");
  EXPECT_EQ(entry_name(entry_named("")), "");
  EXPECT_EQ(entry_name(entry_named("AB\0CD.EXE", 9)), "AB");
}

struct SplitArgCase {
  std::string argument;
  std::string template_text;
  std::optional<std::string> source;
};

// The source runs from behind the first group of semicolons to the next one: "a;;b" gives "b", and
// "a;b;c" gives "b" without the "c". Semicolons with nothing behind them give no source, not an
// empty one.
TEST(FileArgument, TemplateAndSourceName) {
  const std::vector<SplitArgCase> cases = {
      {"a", "a", std::nullopt},
      {"a;b", "a", "b"},
      {"a;;b", "a", "b"},
      {"a;", "a", std::nullopt},
      {"a;;", "a", std::nullopt},
      {";b", "", "b"},
      {";;b;c", "", "b"},
      {"a;b;c", "a", "b"},
      {";", "", std::nullopt},
      {"", "", std::nullopt},
      {"D:\\GAME\\*.EXE;C:\\OLD\\RUN.EXE", "D:\\GAME\\*.EXE", "C:\\OLD\\RUN.EXE"},
      {"game/*.exe;../old/run.exe", "game/*.exe", "../old/run.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(template_part(c.argument), c.template_text);
    const auto source = source_part(c.argument);
    // Stops the test on a mismatch, so that *c.source below is read only when it holds a value.
    ASSERT_EQ(source.has_value(), c.source.has_value());
    if (source) {
      EXPECT_EQ(*source, *c.source);
    }
  }
}

struct MatchCase {
  std::string argument;
  std::string name;
  bool matches;
};

// The rows hold the argument first, but template_matches takes the name first. Both are strings,
// so swapping them would still compile.
void check_matches(const std::vector<MatchCase>& cases, PathSyntax syntax) {
  for (const auto& c : cases) {
    SCOPED_TRACE("template \"" + c.argument + "\", name \"" + c.name + "\"");
    EXPECT_EQ(template_matches(c.name, c.argument, syntax), c.matches);
  }
}

// Cases that involve no drive or directory and so hold in both syntaxes.
const std::vector<MatchCase> kNameCases = {
    // Everything.
    {"*", "FOO.EXE", true},
    {"*", "README", true},
    {"*", "ABCDEFGH.XYZ", true},
    {"*.*", "FOO.EXE", true},
    {"*.*", "README", true},
    {";OLD.EXE", "FOO.EXE", true},
    {";OLD.EXE", "README", true},
    {"", "FOO.EXE", true},
    // No dot: every extension, and none.
    {"README", "README", true},
    {"README", "README.TXT", true},
    {"README", "README.DOC", true},
    {"README", "READMEX", false},
    {"README", "READ", false},
    {"README", "README.", true},
    // A dot with nothing behind it: no extension only.
    {"README.", "README", true},
    {"README.", "README.", true},
    {"README.", "README.TXT", false},
    // '?' takes a character or the end, never more.
    {"AB?", "AB", true},
    {"AB?", "ABC", true},
    {"AB?", "ABCD", false},
    {"AB??", "AB", true},
    {"AB??", "ABC", true},
    {"AB??", "ABCD", true},
    {"AB??", "ABCDE", false},
    {"A?C", "A", false},
    {"A?C", "AXC", true},
    {"???????", "ABCDEFG", true},
    {"???????", "ABCDEFGH", false},
    {"?.?", "A", true},
    {"?.?", "A.B", true},
    {"?.?", "AB", false},
    {"?.?", "A.BC", false},
    // Only the first '*' counts; what follows it is ignored.
    {"A*B", "A", true},
    {"A*B", "AX", true},
    {"A*B", "AXYZ.COM", true},
    {"A*B", "B", false},
    {"*A*", "BBB", true},
    {"*.E*", "X.EXE", true},
    {"*.E*", "X.E", true},
    {"*.E*", "LONGNAME.ELF", true},
    {"*.E*", "X.COM", false},
    {"*.E*", "X", false},
    {"*.EXE", "FOO.EXE", true},
    {"*.EXE", "FOO.EX", false},
    {"*.EXE", "FOO", false},
    {"FOO.E?E", "FOO.EXE", true},
    {"FOO.E?E", "FOO.ECE", true},
    {"FOO.E?E", "FOO.EEX", false},
    {"X.A*", "X.A", true},
    {"X.A*", "X.ABC", true},
    {"X.A*", "X.B", false},
    // Eight name positions and three extension positions; the rest takes no part.
    {"ABCDEFGHIJ", "ABCDEFGH", true},
    {"ABCDEFGHIJ", "ABCDEFGHXY", true},
    {"ABCDEFGHIJ", "ABCDEFG", false},
    {"ABCDEFGH", "ABCDEFGHIJ.TXT", true},
    {"X.EXE", "X.EXEC", true},
    {"X.EXEC", "X.EXE", true},
    {"X.EX*Q", "X.EXE", true},
    // The last dot starts the extension.
    {"A.B.Z", "A.B.Z", true},
    {"A.B.Z", "A.C.Z", false},
    // Upper and lower case are distinct.
    {"foo.exe", "FOO.EXE", false},
    {"FOO.EXE", "FOO.EXE", true},
    {"FOO.EXE", "FOO.exe", false},
    {"f*", "FOO.EXE", false},
};

TEST(TemplateMatches, NameAndExtensionDos) { check_matches(kNameCases, PathSyntax::Dos); }
TEST(TemplateMatches, NameAndExtensionPosix) { check_matches(kNameCases, PathSyntax::Posix); }

// "\GAME.X\RUN" is reduced to "RUN", which has no dot and so accepts every extension.
TEST(TemplateMatches, DriveAndDirectoryAreIgnoredDos) {
  check_matches(
      {
          {"D:\\GAME\\*.EXE", "RUN.EXE", true},
          {"D:\\GAME\\RUN.EXE", "RUN.EXE", true},
          {"D:\\GAME\\RUN.EXE", "GAME.EXE", false},
          {"C:RUN.EXE", "RUN.EXE", true},
          {"\\GAME.X\\RUN", "RUN.EXE", true},  // a dot in a directory is no extension
          {"D:\\GAME\\", "RUN.EXE", true},     // no name: everything
          {"D:\\GAME\\;OLD\\RUN.EXE", "RUN.EXE", true},
          {"D:/GAME/RUN.EXE", "RUN.EXE", false},  // slashes are part of the name here
      },
      PathSyntax::Dos);
}

// Both slash and backslash end a directory here, so "D:/GAME/RUN.EXE" loses "D:" as a directory,
// not as a drive.
TEST(TemplateMatches, DriveAndDirectoryAreIgnoredPosix) {
  check_matches(
      {
          {"/opt/game/*.EXE", "RUN.EXE", true},
          {"game/RUN.EXE", "RUN.EXE", true},
          {"game/RUN.EXE", "GAME.EXE", false},
          {"..\\game\\RUN.EXE", "RUN.EXE", true},
          {"D:/GAME/RUN.EXE", "RUN.EXE", true},
          {"game.d/RUN", "RUN.EXE", true},
          {"game/", "RUN.EXE", true},
          {"C:RUN.EXE", "RUN.EXE", false},  // no drives: "C:RUN" is the name
      },
      PathSyntax::Posix);
}

// B.COM fits arguments 1, 2 and 3, and the lowest index wins. "a.exe" misses "A.EXE" by case and
// falls through to "*".
TEST(SelectArgument, FirstMatchingArgumentInCommandLineOrder) {
  const std::vector<std::string> args = {"A.EXE", "*.COM;old.com", "*.COM", "*"};
  EXPECT_EQ(select_argument(entry_named("A.EXE"), args), 0u);
  EXPECT_EQ(select_argument(entry_named("B.COM"), args), 1u);
  EXPECT_EQ(select_argument(entry_named("C.DAT"), args), 3u);
  EXPECT_EQ(select_argument(entry_named("a.exe"), args), 3u);
}

// The empty result must stay distinct from index 0, which is a valid choice. Even an entry without
// a name gets nothing from an empty list.
TEST(SelectArgument, NoneWhenNothingMatches) {
  const std::vector<std::string> args = {"A.EXE", "*.COM"};
  EXPECT_EQ(select_argument(entry_named("B.EXE"), args), std::nullopt);
  EXPECT_EQ(select_argument(entry_named("B.EXE"), std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(select_argument(entry_named(""), std::vector<std::string>{}), std::nullopt);
}

// "XYZ.COM" would not match an empty name as a template, so index 0 shows that matching is
// bypassed.
TEST(SelectArgument, EmptyNameTakesTheFirstArgumentWhateverItHolds) {
  const std::vector<std::string> args = {"XYZ.COM;OLD", "*"};
  EXPECT_EQ(select_argument(entry_named(""), args), 0u);
  EXPECT_EQ(select_argument(entry_named("\0ABC", 4), args), 0u);
}

TEST(SelectArgument, UsesTwelveCharactersUpToTheFirstNul) {
  const std::vector<std::string> twelve = {"ABCDEFGH.EXE"};
  EXPECT_EQ(select_argument(entry_named("ABCDEFGH.EXE"), twelve), 0u);
  // "AB" followed by NUL and leftovers: the leftovers are not part of the name.
  const std::vector<std::string> ab = {"ABCD", "AB"};
  // If the leftovers counted, the name would begin with "ABCD" and could take argument 0; ending
  // at the NUL, it fits only "AB".
  EXPECT_EQ(select_argument(entry_named("AB\0CD.EXE", 9), ab), 1u);
}

TEST(SelectArgument, OneArgumentServesEveryEntryItMatches) {
  const std::vector<std::string> args = {"*.EXE;b"};
  for (const char* name : {"A.EXE", "B.EXE"}) {
    const auto chosen = select_argument(entry_named(name), args);
    // Must hold before *chosen is used as an index below.
    ASSERT_EQ(chosen, 0u);
    EXPECT_EQ(source_part(args[*chosen]), "b");
  }
}

TEST(SelectArgument, ArgumentIsLeftUnchanged) {
  const std::vector<std::string> args = {"D:\\X\\AB*.EXE;SRC"};
  const std::vector<std::string> before = args;
  // The result is dropped on purpose. The template reduces to "AB*.EXE", which fits ABC.EXE, so
  // splitting and matching both run before the comparison.
  select_argument(entry_named("ABC.EXE"), args, PathSyntax::Dos);
  EXPECT_EQ(args, before);
}

}  // namespace
}  // namespace brindlex
