/*
 * Checks that a path is taken apart into drive, directory, name and extension and put together
 * again without loss, under the DOS, POSIX and Windows syntaxes. Tables of cases give the expected
 * parts for each syntax, and check_split runs a case through split_path and back through
 * merge_path. The later tests use the same two functions to change an extension and to confirm
 * that what name_only returns holds neither drive nor directory. The syntax is passed explicitly
 * nearly everywhere, so the results do not depend on the host.
 */
#include "files/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex {
namespace {

// The flags are a sum: 16 for a drive, 8 for a directory and 2 for an extension, so 26 means that
// all three are present. An empty name has no flag of its own.
struct SplitCase {
  std::string path;
  std::string drive, dir, name, ext;
  uint16_t flags;
};

// Every case: the parts, the flags, and the parts joined back into the path.
void check_split(const SplitCase& c, PathSyntax syntax) {
  PathParts parts;
  const uint16_t flags = split_path(c.path, parts, syntax);
  EXPECT_EQ(parts.drive, c.drive);
  EXPECT_EQ(parts.dir, c.dir);
  EXPECT_EQ(parts.name, c.name);
  EXPECT_EQ(parts.ext, c.ext);
  EXPECT_EQ(flags, c.flags);
  // The joined parts must equal the input exactly, so each character, separators and dots
  // included, belongs to one part.
  EXPECT_EQ(merge_path(parts), c.path);
}

// Only the backslash separates here, so D:/X/Y.Z has no directory and /X/Y is its name. The
// extension starts at the last dot after the last separator, which makes the second dot of ".." an
// extension.
const std::vector<SplitCase> kDosCases = {
    {"D:\\DIR\\NAME.EXT", "D:", "\\DIR\\", "NAME", ".EXT", 26},
    {"NAME", "", "", "NAME", "", 0},
    {"", "", "", "", "", 0},
    {"NAME.", "", "", "NAME", ".", 2},
    {"A.B.Z", "", "", "A.B", ".Z", 2},
    {"\\DIR.X\\NAME", "", "\\DIR.X\\", "NAME", "", 8},
    {"D:\\TMP", "D:", "\\", "TMP", "", 24},
    {"D:\\TMP\\", "D:", "\\TMP\\", "", "", 24},
    {"D:NAME", "D:", "", "NAME", "", 16},
    {"D:/X/Y.Z", "D:", "", "/X/Y", ".Z", 18},
    {"..\\X", "", "..\\", "X", "", 8},
    {"..", "", "", ".", ".", 2},
    {"D:", "D:", "", "", "", 16},
    {"1:X", "1:", "", "X", "", 16},          // any character before the colon is a drive
    {":X", "", "", ":X", "", 0},             // the colon must be the second character
    {"A:B:C", "A:", "", "B:C", "", 16},
    {"\\", "", "\\", "", "", 8},
    {"D:.EXT", "D:", "", "", ".EXT", 18},
    {"DIR\\.X\\", "", "DIR\\.X\\", "", "", 8},
    {"X.\\Y", "", "X.\\", "Y", "", 8},
};

// Both slashes separate, whichever comes last, and the drive is empty in each case. A name that
// starts with its only dot, such as .profile, is all extension.
const std::vector<SplitCase> kPosixCases = {
    {"D:\\DIR\\NAME.EXT", "", "D:\\DIR\\", "NAME", ".EXT", 10},
    {"NAME", "", "", "NAME", "", 0},
    {"", "", "", "", "", 0},
    {"NAME.", "", "", "NAME", ".", 2},
    {"A.B.Z", "", "", "A.B", ".Z", 2},
    {"/DIR.X/NAME", "", "/DIR.X/", "NAME", "", 8},
    {"\\DIR.X\\NAME", "", "\\DIR.X\\", "NAME", "", 8},
    {"/tmp", "", "/", "tmp", "", 8},
    {"/tmp/", "", "/tmp/", "", "", 8},
    {"D:NAME", "", "", "D:NAME", "", 0},     // no drives: the colon is ordinary
    {"D:/X/Y.Z", "", "D:/X/", "Y", ".Z", 10},
    {"../x", "", "../", "x", "", 8},
    {"..\\X", "", "..\\", "X", "", 8},
    {"..", "", "", ".", ".", 2},
    {"a/b\\c.d", "", "a/b\\", "c", ".d", 10},
    {"a\\b/c.d", "", "a\\b/", "c", ".d", 10},
    {"x.d\\y", "", "x.d\\", "y", "", 8},
    {"dir/.profile", "", "dir/", "", ".profile", 10},
    {"/usr/lib/libz.so.1", "", "/usr/lib/", "libz.so", ".1", 10},
};

// The Windows syntax: the DOS one, with '/' a separator as well.
const std::vector<SplitCase> kWindowsCases = {
    {"D:\\DIR\\NAME.EXT", "D:", "\\DIR\\", "NAME", ".EXT", 26},
    {"D:/X/Y.Z", "D:", "/X/", "Y", ".Z", 26},
    {"D:X/Y.Z", "D:", "X/", "Y", ".Z", 26},
    {"a/b\\c.d", "", "a/b\\", "c", ".d", 10},
    {"x.d/y", "", "x.d/", "y", "", 8},
    {"tmp/", "", "tmp/", "", "", 8},
    {"D:NAME", "D:", "", "NAME", "", 16},
    {"A:B:C", "A:", "", "B:C", "", 16},
    {"NAME", "", "", "NAME", "", 0},
};

TEST(SplitPath, DosSyntax) {
  for (const auto& c : kDosCases) {
    SCOPED_TRACE(c.path);
    check_split(c, PathSyntax::Dos);
  }
}

TEST(SplitPath, PosixSyntax) {
  for (const auto& c : kPosixCases) {
    SCOPED_TRACE(c.path);
    check_split(c, PathSyntax::Posix);
  }
}

TEST(SplitPath, WindowsSyntax) {
  for (const auto& c : kWindowsCases) {
    SCOPED_TRACE(c.path);
    check_split(c, PathSyntax::Windows);
  }
  // Without a forward slash it splits as DOS does.
  for (const auto& c : kDosCases) {
    // The skipped case, D:/X/Y.Z, is the one on which the two syntaxes disagree: DOS gives flags
    // 18 and Windows 26.
    if (c.path.find('/') != std::string::npos) continue;
    SCOPED_TRACE(c.path);
    check_split(c, PathSyntax::Windows);
  }
}

TEST(SplitPath, HostSyntaxOnLinuxIsPosix) {
#if defined(__linux__)
  EXPECT_EQ(kHostPathSyntax, PathSyntax::Posix);
#endif
  PathParts parts;
  // Leaving out the syntax must mean the host's. The path is chosen to show a wrong default: POSIX
  // gives 10 for it and DOS only 2.
  EXPECT_EQ(split_path("d/x.y", parts), split_path("d/x.y", parts, kHostPathSyntax));
}

TEST(SplitPath, EveryPartIsOverwritten) {
  PathParts parts;
  split_path("D:\\DIR\\NAME.EXT", parts, PathSyntax::Dos);
  // The parts still hold the first path, and a split that set only the parts it found would leave
  // the old drive, directory and extension standing.
  EXPECT_EQ(split_path("OTHER", parts, PathSyntax::Dos), 0);
  EXPECT_EQ(parts.drive, "");
  EXPECT_EQ(parts.dir, "");
  EXPECT_EQ(parts.name, "OTHER");
  EXPECT_EQ(parts.ext, "");
}

TEST(SplitPath, LongPartsAreKeptWhole) {
  const std::string name(200, 'n');
  const std::string ext = "." + std::string(50, 'x');
  for (PathSyntax syntax : {PathSyntax::Dos, PathSyntax::Posix}) {
    const char sep = syntax == PathSyntax::Dos ? '\\' : '/';
    // The directory comes to 403 characters, beside a name of 200 and an extension of 51, so a
    // part held in a short fixed buffer would be cut.
    const std::string dir = sep + std::string(300, 'd') + sep + std::string(100, 'e') + sep;
    PathParts parts;
    EXPECT_EQ(split_path(dir + name + ext, parts, syntax), SPLIT_DIR | SPLIT_EXT);
    EXPECT_EQ(parts.dir, dir);
    EXPECT_EQ(parts.name, name);
    EXPECT_EQ(parts.ext, ext);
  }
}

// The path is split under the given syntax, and with_org is the result of joining it with .org as
// its extension.
struct ExtCase {
  std::string path;
  PathSyntax syntax;
  std::string with_org;
};

TEST(MergePath, ReplacesTheExtension) {
  const std::vector<ExtCase> cases = {
      {"D:\\DIR\\NAME.EXT", PathSyntax::Dos, "D:\\DIR\\NAME.org"},
      {"A.B.Z", PathSyntax::Dos, "A.B.org"},
      {"\\DIR.X\\NAME", PathSyntax::Dos, "\\DIR.X\\NAME.org"},
      {"NAME.", PathSyntax::Dos, "NAME.org"},
      {"D:/X/Y.Z", PathSyntax::Dos, "D:/X/Y.org"},
      {"D:TMP\\", PathSyntax::Dos, "D:TMP\\.org"},
      {"D:/X/Y.Z", PathSyntax::Posix, "D:/X/Y.org"},
      {"dir.d/name", PathSyntax::Posix, "dir.d/name.org"},
      {"../a.tar.gz", PathSyntax::Posix, "../a.tar.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts parts;
    split_path(c.path, parts, c.syntax);
    // Only the last extension gives way, so a.tar.gz becomes a.tar.org. A dot in a directory is
    // not touched, and an empty name leaves .org directly behind the separator.
    EXPECT_EQ(merge_path(parts.drive, parts.dir, parts.name, ".org"), c.with_org);
  }
}

TEST(MergePath, JoinsWithoutAddingSeparators) {
  // The parts are simply strung together: neither the backslash before X nor the dot before EXE is
  // supplied, so callers must bring them along.
  EXPECT_EQ(merge_path("C:", "\\TMP", "X", "EXE"), "C:\\TMPXEXE");
  EXPECT_EQ(merge_path("", "", "", ""), "");
  EXPECT_EQ(merge_path("", "work/", "_T_00001", ".TMP"), "work/_T_00001.TMP");
}

// The expected results differ only where a colon occurs, because POSIX has no drives.
struct NameCase {
  std::string stored;
  std::string dos;    // kept in the DOS syntax
  std::string posix;  // kept in the POSIX syntax
};

// Both slashes are cut at in each syntax, even under DOS, where split_path keeps a forward slash
// in the name. DOS and Windows also cut at the last colon, so A:B:C gives C; stopping at the first
// would leave B:C, which splits into a drive again.
TEST(NameOnly, NeverKeepsADirectory) {
  const std::vector<NameCase> cases = {
      {"FOO.EXE", "FOO.EXE", "FOO.EXE"},
      {"..\\X.EXE", "X.EXE", "X.EXE"},
      {"../x", "x", "x"},
      {"A/B.C", "B.C", "B.C"},
      {"A.B/C", "C", "C"},
      {"\\DOS\\X.SYS", "X.SYS", "X.SYS"},
      {"/etc/passwd", "passwd", "passwd"},
      {"C:\\X.EXE", "X.EXE", "X.EXE"},
      {"C:X.EXE", "X.EXE", "C:X.EXE"},
      {"A:B:C", "C", "A:B:C"},
      {"..", "..", ".."},
      {"DIR\\", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(name_only(c.stored, PathSyntax::Dos), c.dos);
    EXPECT_EQ(name_only(c.stored, PathSyntax::Posix), c.posix);
    EXPECT_EQ(name_only(c.stored, PathSyntax::Windows), c.dos);
    for (PathSyntax syntax : {PathSyntax::Dos, PathSyntax::Posix, PathSyntax::Windows}) {
      PathParts parts;
      // The result is split once more under the same syntax, which proves the rule for each case
      // apart from the expected text. An empty result, as from DIR\, is allowed.
      const uint16_t flags = split_path(name_only(c.stored, syntax), parts, syntax);
      EXPECT_EQ(flags & (SPLIT_DRIVE | SPLIT_DIR), 0);
      EXPECT_EQ(parts.drive, "");
      EXPECT_EQ(parts.dir, "");
    }
  }
}

}  // namespace
}  // namespace brindlex
