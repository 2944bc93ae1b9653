#include "files/stored_path.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

using V = StoredPathVerdict;

TEST(StoredPath, OnlyRelativePathsThatStayInsideAreAccepted) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    V verdict;
  } cases[] = {
      {"package.json", V::Ok},
      {"lib/typescript.js", V::Ok},
      {"a/b/c/d.e.f", V::Ok},
      {"..x/y..", V::Ok},                       // dots inside a name are a name
      {".bin/tsc", V::Ok},
      {"ab:c", V::Ok},                          // a colon past the second byte is no drive
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", V::Ok},
      {"", V::Empty},
      {"../x", V::DotComponent},
      {"a/../../x", V::DotComponent},
      {"a/..", V::DotComponent},
      {"./x", V::DotComponent},
      {"a/./b", V::DotComponent},
      {".", V::DotComponent},
      {"/etc/x", V::Absolute},
      {"/", V::Absolute},
      {"//server/x", V::Absolute},
      {"C:x", V::Drive},
      {"c:/x", V::Drive},
      {"a:b", V::Drive},
      {"a\\..\\x", V::Backslash},
      {"\\x", V::Backslash},
      {"a\0b"s, V::Nul},
      {"x\0/../../etc"s, V::Nul},
      {"a//b", V::EmptyComponent},
      {"a/", V::EmptyComponent},
      {"a/../", V::EmptyComponent},             // the empty component comes first
      {"\xC0\xAF", V::NotUtf8},                 // an overlong '/'
      {"\xE0\x80\xAF", V::NotUtf8},             // the same in three bytes
      {"\xED\xA0\x80", V::NotUtf8},             // a surrogate
      {"\xF4\x90\x80\x80", V::NotUtf8},         // past U+10FFFF
      {"\xFF", V::NotUtf8},
      {"x\xC3", V::NotUtf8},                    // cut short
      {"\x80x", V::NotUtf8},                    // a continuation byte first
  };
  for (const Case& c : cases) EXPECT_EQ(check_stored_path(c.path), c.verdict) << c.path;
}

TEST(StoredPath, ComponentsAndProblems) {
  EXPECT_EQ(stored_path_components("a/bc/d"), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_EQ(stored_path_components("x"), (std::vector<std::string_view>{"x"}));
  EXPECT_EQ(stored_path_problem(V::Ok), "");
  EXPECT_EQ(stored_path_problem(V::DotComponent), "it has a '.' or '..' component");
}

}  // namespace
}  // namespace brindlex
