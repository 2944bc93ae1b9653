// The renames between two releases of a minified script, and the entries
// made with them: the old file renamed, the section smaller and rebuilt
// from the real old file.
#include "maker/renames.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "maker/entry_maker.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::to_bytes;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FindRenames, VotesForTheNamesAtTheSamePlaceOfAgreeingStatements) {
  const Bytes old_image = to_bytes(
      "var a9=Object.create;var Ad=Object.defineProperty;function e(t,r){return t+r}"
      "var x1=function(n){for(var i=0;i<n.length;i++){a9(n[i])}};"
      "function Qb(a,b){if(a){return Ad(a,b,{value:e(a,9)})}else{return x1(b)}}"
      "longName.a9=Ad;");
  // The same with its short names given out anew, one statement changed
  // past the names and one added.
  const Bytes new_image = to_bytes(
      "var Xc=Object.create;var Kd=Object.defineProperty;function f(t,r){return t+r}"
      "var y2=function(n){for(var j=0;j<n.length;j++){Xc(n[j])}};"
      "function Qb(a,b){if(a){return Kd(a,b,{value:f(a,10)})}else{return y2(b)}}"
      "extra.q=1;longName.Xc=Kd;");
  const Pairs expected = {{"Ad", "Kd"}, {"a9", "Xc"}, {"e", "f"}, {"i", "j"}, {"x1", "y2"}};
  EXPECT_EQ(find_renames(old_image, new_image), expected);
  // Names that kept their place are not renamed, and nothing is from itself.
  EXPECT_TRUE(find_renames(old_image, old_image).empty());
  // Words longer than the short names are left as they are.
  RenameOptions one;
  one.short_name = 1;
  EXPECT_EQ(find_renames(old_image, new_image, one), (Pairs{{"e", "f"}, {"i", "j"}}));
  EXPECT_TRUE(find_renames({}, new_image).empty());
}

TEST(FindRenames, TheMostVotedNameWins) {
  // "a" becomes "b" in two statements and "c" in one.
  const Bytes old_image = to_bytes("f(a);g(a);h(a);");
  const Bytes new_image = to_bytes("f(b);g(c);h(b);");
  EXPECT_EQ(find_renames(old_image, new_image), (Pairs{{"a", "b"}}));
  // A tie goes to the smaller name.
  EXPECT_EQ(find_renames(to_bytes("f(a);g(a);"), to_bytes("f(z);g(y);")), (Pairs{{"a", "y"}}));
}

TEST(FindRenames, OnlyTextIsTried) {
  const Bytes text(kMinScript, 'a');
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    Bytes b = text;
    for (const auto& [at, value] : bytes) b[at] = value;
    return b;
  };
  Bytes tables = text;  // binary tables in a compiled script's strings
  for (size_t i = 0; i < kMinScript / 16; ++i) tables[i * 16] = 2;
  Bytes more_tables = tables;
  more_tables[1] = 1;
  Bytes zeros = text;
  for (size_t i = 0; i <= kMinScript / 1000; ++i) zeros[i * 100] = 0;
  Bytes punctuation(kMinScript, '+');
  for (size_t i = 0; i < kMinScript / 4; ++i) punctuation[i * 4] = 'x';
  Bytes less_words = punctuation;
  less_words[0] = '+';
  struct Case {
    const char* name;
    Bytes image;
    bool text;
  } cases[] = {
      {"letters", text, true},
      {"too short", Bytes(text.begin(), text.end() - 1), false},
      {"an ELF header", with({{0, 0x7F}, {1, 'E'}, {2, 'L'}, {3, 'F'}}), false},
      {"a PE header", with({{0, 'M'}, {1, 'Z'}}), false},
      {"a zero byte in a thousand", with({{5, 0}, {1005, 0}, {2005, 0}, {3005, 0}}), true},
      {"more zero bytes", zeros, false},
      {"a control byte in sixteen", tables, true},
      {"more control bytes", more_tables, false},
      {"a quarter word bytes", punctuation, true},
      {"fewer word bytes", less_words, false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_script(c.image), c.text) << c.name;
}

// A bundle of many small functions with two-letter local names, and its
// next release: every name given out anew, a few functions changed.
std::pair<Bytes, Bytes> renamed_bundle(uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::string> names;
  for (char a : letters)
    for (char b : std::string("0123456789_$"))
      names.push_back(std::string(1, a) + b);
  std::vector<std::string> renamed = names;
  std::shuffle(renamed.begin(), renamed.end(), rng);
  std::string old_text;
  std::string new_text;
  const char* props[] = {"defineProperty", "getOwnPropertyNames", "prototype", "hasOwnProperty",
                         "createElement", "addEventListener", "toString", "length"};
  for (int f = 0; f < 600; ++f) {
    const size_t n = rng() % names.size();
    const size_t a = rng() % names.size();
    const size_t b = rng() % names.size();
    const char* p = props[rng() % 8];
    const std::string num = std::to_string(rng() % 1000);
    auto statement = [&](const std::vector<std::string>& v) {
      return "function " + v[n] + "(" + v[a] + "," + v[b] + "){if(" + v[a] + "." + p + "){return " +
             v[b] + "[" + num + "]}return " + v[a] + "." + p + "(" + v[b] + ")}var " + v[b] + "=" + v[n] +
             ";";
    };
    old_text += statement(names);
    std::string next = statement(renamed);
    if (rng() % 50 == 0) next += "console.log(" + num + ");";
    new_text += next;
  }
  return {to_bytes(old_text), to_bytes(new_text)};
}

TEST(MakeEntry, RenamedScriptsAreSmallerAndRebuildFromTheRealOldFile) {
  const auto [old_image, new_image] = renamed_bundle(16);
  EntryRequest request{old_image, new_image, PatchEntry{}, true};
  MakeOptions plain;
  plain.rename = false;
  const MadeEntry without = make_entry(request, plain);
  ASSERT_EQ(without.status, MakeStatus::Made);
  EXPECT_EQ(without.renames, 0u);
  std::vector<Bytes> sections;
  for (unsigned threads : {1u, 4u}) {
    MakeOptions options;
    options.match.threads = threads;
    const MadeEntry made = make_entry(request, options);
    ASSERT_EQ(made.status, MakeStatus::Made);
    EXPECT_GE(made.renames, 400u);
    EXPECT_LT(made.section.size(), without.section.size() * 3 / 4);
    EXPECT_EQ(made.entry.old_length, old_image.size());
    EXPECT_TRUE(section_rebuilds(made.section, old_image, new_image));
    sections.push_back(made.section);
  }
  EXPECT_EQ(sections[0], sections[1]);
  // An old file of another release is no old release for it.
  Bytes other = old_image;
  other[100] ^= 1;
  EXPECT_FALSE(section_rebuilds(sections[0], other, new_image));
}

TEST(MakeEntry, RenamingIsKeptOnlyWhereItGains) {
  // The same release twice over, and text whose names did not change: no
  // table is worth its bytes.
  const auto [old_image, new_image] = renamed_bundle(17);
  EntryRequest same{old_image, old_image, PatchEntry{}, true};
  EXPECT_EQ(make_entry(same).renames, 0u);
  Bytes edited = old_image;
  edited.insert(edited.begin() + 5000, {'x', '=', '1', ';'});
  EntryRequest few{old_image, edited, PatchEntry{}, true};
  const MadeEntry made = make_entry(few);
  EXPECT_EQ(made.renames, 0u);
  EXPECT_TRUE(section_rebuilds(made.section, old_image, edited));
  // --classic never renames.
  MakeOptions classic;
  classic.classic = true;
  EntryRequest renamed{old_image, new_image, PatchEntry{}, true};
  EXPECT_EQ(make_entry(renamed, classic).renames, 0u);
}

}  // namespace
}  // namespace brindlex
