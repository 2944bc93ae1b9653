// A file that is already the new release (left as it is and counted as
// applied), and --check, which tells each entry's verdict and changes
// nothing.
#include <gtest/gtest.h>

#include <map>

#include "run_fixture.h"

namespace brindlex {
namespace {

using namespace testing;

// A date between the old and the new release, for chains of entries.
constexpr uint16_t kMidDate = (44 << 9) | (9 << 5) | 1;
// The date fields put kMidDate at 1 September 2024, 44 years after 1980, and the hour field, which
// starts at bit 11, makes this 08:00:00.
constexpr uint16_t kMidTime = (8 << 11);

// A release of the same length with a few bytes changed, and a longer one.
Bytes edited(const Bytes& old) {
  // XOR with a nonzero value changes each byte it touches, so an image of four bytes or more comes
  // back different but equally long. For 300 bytes the changes fall at 3, 20, 37 and so on up to
  // 292. Without dates, only a checksum tells the two releases apart.
  Bytes b = old;
  for (size_t i = 3; i < b.size(); i += 17) b[i] ^= 0x5A;
  return b;
}
// This builds on edited(), so for one old image the longer release is the edited one plus three
// bytes: a2 has 300 bytes and a3 has 303, with the first 300 in common.
Bytes longer(const Bytes& old) {
  Bytes b = edited(old);
  b.insert(b.end(), {1, 2, 3});
  return b;
}

// The result is one byte longer than the old release and two bytes shorter than what longer()
// makes of it, so its length fits neither release.
Bytes concat_byte(Bytes b) {
  b.push_back(0);
  return b;
}

// An entry that stores the old release's date and time, so a file with another date is turned down
// before its checksum is computed. The new release's date is left at EntrySpec's default; a chain
// has to set it.
EntrySpec dated(const std::string& name, const Bytes& old, const Bytes& fresh) {
  return {.name = name, .old_image = old, .new_image = fresh, .old_date = kOldDate,
          .old_time = kOldTime, .new_crc = true};
}
// Without a stored old date the file's own date plays no part, and the length and then the
// checksum decide.
EntrySpec undated(const std::string& name, const Bytes& old, const Bytes& fresh) {
  return {.name = name, .old_image = old, .new_image = fresh, .new_crc = true};
}

// lay_out and expect_unchanged take the same map and the same date, so a test can hand what it
// laid out straight back to prove that the run touched neither bytes nor dates.
class UpToDateTest : public RunFixture {
 protected:
  // Files as a finished run leaves them: dated with the new release's date.
  void lay_out(const std::map<std::string, Bytes>& contents, uint16_t date = kNewDate,
               uint16_t time = kNewTime) {
    for (const auto& [name, data] : contents) {
      write_file(name, data);
      // The date is set after the contents are written, because writing would move it to the
      // present.
      set_dos_date_time(name, date, time);
    }
  }
  void expect_unchanged(const std::map<std::string, Bytes>& contents, uint16_t date = kNewDate,
                        uint16_t time = kNewTime) {
    for (const auto& [name, data] : contents) {
      EXPECT_EQ(read_file(name), data) << name;
      EXPECT_EQ(dos_date_time_of(name), std::pair(date, time)) << name;
    }
  }
};

// These are initialized in the order written, which a2 and a3 depend on since both are computed
// from a.
const Bytes a = random_bytes(300, 1), a2 = edited(a), a3 = longer(a);

TEST_F(UpToDateTest, AFileAtTheNewReleaseIsLeftAndCountsAsApplied) {
  EntrySpec unchecked = dated("A", a, a3);
  // Without the new release's checksum in the entry, the run cannot recognize the file as the new
  // release, and the date mismatch is reported as an error.
  unchecked.new_crc = false;
  EntrySpec first_step = dated("A", a, a2), second_step = dated("A", a2, a3);
  // Both steps must name the same middle date, as the second entry starts from the release that
  // the first one leaves.
  first_step.new_date = second_step.old_date = kMidDate;
  first_step.new_time = second_step.old_time = kMidTime;
  const std::string already = "Brindlex: A is already the new release\r\n";
  struct Case {
    const char* what;
    std::vector<EntrySpec> patch;
    std::map<std::string, Bytes> disk;
    std::vector<std::string> args;
    std::string story;
    int status;
  } cases[] = {
      {"its date differs", {dated("A", a, a3)}, {{"A", a3}}, {"p"}, already, 0},
      {"the same length, no dates: its checksum differs", {undated("A", a, a2)}, {{"A", a2}},
       {"p"}, "100% Checksummed\r\r\n" + already, 0},
      {"options i and s: no checksum to differ", {undated("A", a, a2)}, {{"A", a2}},
       {"-is", "p"}, already, 0},
      {"a separate target", {dated("A", a, a3)}, {{"A", a3}, {"OLD", a}}, {"p", "A;OLD"},
       already, 0},
      {"a chain's last step", {first_step, second_step}, {{"A", a3}}, {"p"}, already, 0},
      {"an entry without the check", {unchecked}, {{"A", a3}}, {"p"},
       "Brindlex: A: time comparison error\r\n", 1},
      {"neither release", {dated("A", a, a3)}, {{"A", Bytes(a3.begin(), a3.end() - 1)}}, {"p"},
       "Brindlex: A: time comparison error\r\n", 1},
  };
  for (const Case& c : cases) {
    // In the separate target case lay_out gives OLD the new date too, which does not match the
    // entry's old date. The run still succeeds, because A already answers the question. The chain
    // case prints its message once for two entries.
    SCOPED_TRACE(c.what);
    lay_out(c.disk);
    write_file("p.bdf", make_patch(c.patch));
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(story(), c.story);
    expect_unchanged(c.disk);
    // Beside the laid-out files only the patch and the fixture's "self" may remain, so a leftover
    // work or backup file fails here. The names are sorted to match the order of files().
    std::vector<std::string> expected{"p.bdf", "self"};
    for (const auto& [name, data] : c.disk) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
    // The cases share one directory. Without this, the OLD of the separate target case would still
    // be there in the next one and spoil its list of files.
    for (const auto& [name, data] : c.disk) std::filesystem::remove(name);
  }
}

TEST_F(UpToDateTest, TheRunGoesOnPastAFileAtTheNewRelease) {
  // A checksum mismatch would stop the run; the new release does not.
  const Bytes b = random_bytes(200, 2);
  // A has the old length but the new contents, so its checksum is computed and differs. B holds
  // its old release and must still be patched afterwards.
  lay_out({{"A", a2}, {"B", b}});
  write_file("p.bdf", make_patch({undated("A", a, a2), undated("B", b, longer(b))}));
  EXPECT_EQ(run({"p"}), 0);
  EXPECT_EQ(story(), "100% Checksummed\r\r\nBrindlex: A is already the new release\r\n"
                     "100% Checksummed\r\r\nB -> new B\r\n100% done\r\nnew B created\r\n");
  EXPECT_EQ(read_file("B"), longer(b));
}

// ---------------------------------------------------------------- --check

const std::string kChecksummed = "100% Checksummed\r\r\n";

TEST_F(UpToDateTest, ACheckTellsEveryEntrysVerdictAndChangesNothing) {
  const Bytes w = random_bytes(200, 3), n = random_bytes(210, 4), t = random_bytes(220, 5);
  const Bytes l = random_bytes(230, 6), c = random_bytes(240, 7), z = random_bytes(250, 8);
  // One flipped bit keeps the length at 240, so C passes the length test and fails only on the
  // checksum.
  Bytes c_other = c;
  c_other[10] ^= 1;
  write_file("p.bdf", make_patch({dated("W", w, longer(w)), dated("N", n, longer(n)),
                                  dated("T", t, longer(t)), undated("L", l, longer(l)),
                                  undated("C", c, longer(c)), undated("M", w, longer(w)),
                                  undated("Z", z, longer(z))}));
  // The files are split by date: W alone carries the old date. T has its old contents under the
  // new date, which is enough to turn it down, while Z has the same mismatch but an undated entry
  // and passes.
  const std::map<std::string, Bytes> old_dated{{"W", w}};
  const std::map<std::string, Bytes> new_dated{{"N", longer(n)}, {"T", t},
                                               {"L", concat_byte(l)}, {"C", c_other}, {"Z", z}};
  lay_out(old_dated, kOldDate, kOldTime);
  lay_out(new_dated);

  EXPECT_EQ(run({"--check", "p"}), 1);
  // The checksum line comes only before W, C and Z, the entries that get that far. N, T, L and M
  // are settled by date, length or absence. Four entries cannot be applied, hence status 1.
  EXPECT_EQ(story(), kChecksummed + "Brindlex: W would be patched\r\n"
                     "Brindlex: N is already the new release\r\n"
                     "Brindlex: T is not the old release: its date and time differ\r\n"
                     "Brindlex: L is not the old release: its length differs\r\n" +
                     kChecksummed + "Brindlex: C is not the old release: its checksum differs\r\n"
                     "Brindlex: M is missing\r\n" +
                     kChecksummed + "Brindlex: Z would be patched\r\n");
  expect_unchanged(old_dated, kOldDate, kOldTime);
  expect_unchanged(new_dated);
  EXPECT_EQ(files(), (std::vector<std::string>{"C", "L", "N", "T", "W", "Z", "p.bdf", "self"}));

  // Only the entries that would apply cleanly: exit status 0.
  EXPECT_EQ(run({"--check", "p", "W", "N", "Z"}), 0);
  EXPECT_EQ(story(), kChecksummed + "Brindlex: W would be patched\r\n"
                     "Brindlex: N is already the new release\r\n" +
                     kChecksummed + "Brindlex: Z would be patched\r\n");
  expect_unchanged(old_dated, kOldDate, kOldTime);
  expect_unchanged(new_dated);
}

TEST_F(UpToDateTest, ACheckFollowsAChainOfEntriesForOneFile) {
  // The second entry takes the file from where the first leaves it; the
  // check builds that release in a scratch file to judge the second.
  EntrySpec first_step = dated("A", a, a2), second_step = dated("A", a2, a3);
  first_step.new_date = second_step.old_date = kMidDate;
  first_step.new_time = second_step.old_time = kMidTime;
  write_file("p.bdf", make_patch({first_step, second_step}));
  const std::string would = kChecksummed + "Brindlex: A would be patched\r\n";
  // Each case starts the same two-entry patch from another point of the chain. Only the first
  // release needs both steps, so only there is the middle release built, between the two verdicts.
  // From the second release, the first entry passes without a message.
  struct Case {
    const char* what;
    Bytes file;
    uint16_t date, time;
    std::string story;
  } cases[] = {
      {"the first release", a, kOldDate, kOldTime, would + "82% done\r100% done\r\n" + would},
      {"the second release", a2, kMidDate, kMidTime, would},
      {"the last release", a3, kNewDate, kNewTime, "Brindlex: A is already the new release\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out({{"A", c.file}}, c.date, c.time);
    EXPECT_EQ(run({"--check", "p"}), 0);
    EXPECT_EQ(story(), c.story);
    expect_unchanged({{"A", c.file}}, c.date, c.time);
    // The scratch file must be gone after the check.
    EXPECT_EQ(files(), (std::vector<std::string>{"A", "p.bdf", "self"}));
  }
}

TEST_F(UpToDateTest, ACheckOfASeparateTarget) {
  // The 100 bytes in A are neither release, while OLD is the true source.
  lay_out({{"A", random_bytes(100, 9)}, {"OLD", a}});
  write_file("p.bdf", make_patch({undated("A", a, a3)}));
  // The rename would not replace the file there; a copy from a work
  // directory would.
  EXPECT_EQ(run({"--check", "p", "A;OLD"}), 1);
  // No checksum line comes first: the occupied target settles the matter before OLD is read
  // through.
  EXPECT_EQ(story(), "Brindlex: A exists and is not the new release\r\n");
  std::filesystem::create_directory("w");
  EXPECT_EQ(run({"--check", "-ww/", "p", "A;OLD"}), 0);
  EXPECT_EQ(story(), kChecksummed + "Brindlex: A would be made from OLD\r\n");
  std::filesystem::remove("A");
  EXPECT_EQ(run({"--check", "p", "A;OLD"}), 0);
  EXPECT_EQ(story(), kChecksummed + "Brindlex: A would be made from OLD\r\n");
  // A was removed above and must not come back, since the check only tells what would be made. The
  // work directory stays empty of consequence: only its own name is listed.
  EXPECT_EQ(files(), (std::vector<std::string>{"OLD", "p.bdf", "self", "w"}));
}

TEST_F(UpToDateTest, ASelfContainedPatchTakesTheOptionToo) {
  lay_out({{"A", a}}, kOldDate, kOldTime);
  write_file("prog", with_block(random_bytes(5000, 7), make_patch({dated("A", a, a3)})));
  // No patch name is given, because the program file carries the patch itself. Adding -i changes
  // neither the verdict nor the checksum line.
  for (std::vector<std::string> args : {std::vector<std::string>{"--check"}, {"-i", "--check"}}) {
    EXPECT_EQ(run(args, "prog"), 0);
    EXPECT_EQ(story(), kChecksummed + "Brindlex: A would be patched\r\n");
    expect_unchanged({{"A", a}}, kOldDate, kOldTime);
  }
}

}  // namespace
}  // namespace brindlex
