/*
 * Writes patch files and self-contained programs into temporary directories, then reads them back
 * as raw bytes, as an entry table and as listing text. One helper makes a pair of sections, and
 * the expected file is built by hand from the stub, those sections and a trailer, so the layout is
 * checked apart from the writer. Failures are forced through a fault hook that stays set until it
 * is cleared. The listing tests write their programs with the same writer before reading them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "container/chain.h"
#include "container/entry_table.h"
#include "maker/entry_maker.h"
#include "maker/entry_name.h"
#include "maker/listing.h"
#include "maker/patch_output.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using testing::Bytes;
using testing::random_bytes;

// The two images differ in one bit of byte 10. The first section goes from a to b and carries a
// name and time; the second goes back from b to a and carries a block id but no name, so a test
// can tell the entries apart.
std::vector<std::vector<uint8_t>> two_sections() {
  const Bytes a = random_bytes(4000, 1);
  Bytes b = a;
  b[10] ^= 1;
  EntryRequest first{a, b, PatchEntry{}, true};
  first.fields.name = *pack_entry_name("PROG.EXE");
  // Years count from 1980 in the top seven bits, then four bits of month and five of day: 15 is
  // 1995.
  first.fields.new_date = (15 << 9) | (8 << 5) | 29;  // 1995-08-29
  // Seconds are stored halved, so 12 stands for 24.
  first.fields.new_time = (11 << 11) | (39 << 5) | 12;  // 11:39:24
  EntryRequest second{b, a, PatchEntry{}, true};
  second.fields.block_id = kExecutableBlockId;
  return {make_entry(first).section, make_entry(second).section};
}

// The sections follow the stub with nothing between them; with an empty stub this is the whole of
// a patch file.
Bytes joined(const Bytes& stub, const std::vector<std::vector<uint8_t>>& sections) {
  Bytes out = stub;
  for (const auto& s : sections) out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(PatchOutput, PatchFileHoldsTheSectionsAndReplacesAnOldOne) {
  testing::TempDir dir;
  const std::string path = dir.file("p.bdf");
  // The path is taken beforehand, so the write has to replace a file and not just create one.
  testing::write_file(path, std::string("an older patch"));
  const auto sections = two_sections();
  ASSERT_EQ(write_patch_output(path, {}, sections, false), OutputStatus::Written);
  EXPECT_EQ(testing::read_file(path), joined({}, sections));
  // A single name in the directory shows that no work file stays beside the result.
  EXPECT_EQ(testing::list_dir(dir.path().string()), std::vector<std::string>{"p.bdf"});
}

TEST(PatchOutput, ProgramIsTheStubWithOneTrailedBlock) {
  testing::TempDir dir;
  const std::string path = dir.file("update");
  const Bytes stub = random_bytes(7000, 2);
  const auto sections = two_sections();
  ASSERT_EQ(write_patch_output(path, stub, sections, true), OutputStatus::Written);

  const Bytes file = testing::read_file(path);
  Bytes expected = joined(stub, sections);
  // The block length takes in the sections and the trailer itself but not the stub. The trailer's
  // last four bytes hold it low byte first, so a length of 300 (0x012C) would end in 2C 01 00 00.
  const uint64_t block = expected.size() - stub.size() + kTrailerSize;
  const uint8_t trailer[kTrailerSize] = {0x00, 0x83, 0x50, 0, 0, 0, 0, 0, 0, 0,
                                         static_cast<uint8_t>(block), static_cast<uint8_t>(block >> 8),
                                         static_cast<uint8_t>(block >> 16), static_cast<uint8_t>(block >> 24)};
  expected.insert(expected.end(), trailer, trailer + kTrailerSize);
  EXPECT_EQ(file, expected);
  const auto perms = std::filesystem::status(path).permissions();
  // The mask keeps just the nine read, write and execute bits, which must be exactly 0755.
  EXPECT_EQ(perms & std::filesystem::perms::all, static_cast<std::filesystem::perms>(0755));

  // The applier's way in: the last block, then its entry table.
  StreamPtr in = open_read(path);
  ASSERT_TRUE(in);
  ASSERT_TRUE(seek_last_block(*in));
  // The stream must stand at the first byte after the stub, as the table is read from the current
  // position.
  EXPECT_EQ(tell_stream(*in), stub.size());
  std::vector<PatchEntry> table;
  ASSERT_EQ(read_entry_table(*in, table), TableStatus::Ok);
  // An assertion, not an expectation, since the lines below index both entries.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].section_size, sections[0].size());
  EXPECT_EQ(table[1].block_id, kExecutableBlockId);
}

TEST(PatchOutput, FailuresLeaveNothingBehind) {
  // Each point fails in a run of its own, with a fresh directory and an old file that must keep
  // its bytes.
  const FaultPoint points[] = {FaultPoint::Create, FaultPoint::Write, FaultPoint::Sync};
  for (FaultPoint point : points) {
    testing::TempDir dir;
    const std::string path = dir.file("p.bdf");
    testing::write_file(path, std::string("keep me"));
    set_fault_hook([&](FaultPoint p, std::string_view) { return p == point; });
    const OutputStatus status = write_patch_output(path, random_bytes(100, 3), two_sections(), true);
    // The hook refers to the loop's point and would outlive it, so it is cleared before the turn
    // ends and before the files are looked at.
    set_fault_hook(nullptr);
    EXPECT_NE(status, OutputStatus::Written) << static_cast<int>(point);
    EXPECT_EQ(testing::list_dir(dir.path().string()), std::vector<std::string>{"p.bdf"});
    EXPECT_EQ(testing::read_file(path), testing::to_bytes("keep me"));
  }
  // No hook here: a directory that doesn't exist makes the creation itself fail, and the exact
  // status is asked for.
  EXPECT_EQ(write_patch_output("/nonexistent-dir/p.bdf", {}, two_sections(), false),
            OutputStatus::CreateFailed);
}

TEST(Listing, DosTimes) {
  EXPECT_EQ(format_dos_time(0, 0), "(none)");
  EXPECT_EQ(format_dos_time(0x171D, 0x5CEC), "1991-08-29 11:39:24");
  // The last time of day the format can hold: 29 halved seconds give 58, and 27 years after 1980
  // give 2007.
  EXPECT_EQ(format_dos_time((27 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29),
            "2007-12-31 23:59:58");
}

// The listing tells a Linux program from a Windows one by its first bytes.
TEST(Listing, NamesTheKindOfProgram) {
  testing::TempDir dir;
  struct Case {
    Bytes start;
    const char* heading;
  };
  // The third start matches neither known kind, so its heading names no system.
  const Case cases[] = {
      {{0x7F, 'E', 'L', 'F', 2, 1}, "update: self-contained patch program for Linux, patch block"},
      {{'M', 'Z', 0x90, 0, 3, 0}, "update: self-contained patch program for Windows, patch block"},
      {{'#', '!', '/', 'b', 'i', 'n'}, "update: self-contained patch program, patch block"},
  };
  // Each turn writes to the same path, so from the second on it also replaces the program before
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    Bytes image = c.start;
    const Bytes rest = random_bytes(300, 4);
    image.insert(image.end(), rest.begin(), rest.end());
    const std::string program = dir.file("update");
    ASSERT_EQ(write_patch_output(program, image, two_sections(), true), OutputStatus::Written);
    StreamPtr in = open_read(program);
    const PatchListing listing = read_patch_listing(*in);
    EXPECT_EQ(listing.entries.size(), 2u);
    EXPECT_TRUE(format_listing(listing, "update").starts_with(c.heading)) << format_listing(listing, "update");
  }
}

TEST(Listing, ShowsEveryEntryOfAProgramOrFile) {
  testing::TempDir dir;
  const auto sections = two_sections();
  const std::string program = dir.file("update");
  ASSERT_EQ(write_patch_output(program, random_bytes(300, 4), sections, true), OutputStatus::Written);
  StreamPtr in = open_read(program);
  const PatchListing listing = read_patch_listing(*in);
  EXPECT_TRUE(listing.program);
  // The stub is 300 bytes long, so the patch begins at offset 300.
  EXPECT_EQ(listing.patch_offset, 300u);
  ASSERT_EQ(listing.entries.size(), 2u);
  const std::string text = format_listing(listing, "update");
  // The name and time come from the first section's fields, the block id from the second's; having
  // no name, that one is listed as a block entry.
  for (const char* part : {"self-contained patch program", "entry 1: PROG.EXE", "1995-08-29 11:39:24",
                           "block id   0x5A4D", "entry 2: (block entry"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  const std::string junk = dir.file("junk");
  // Bytes with no patch in them must come back as a table status that the listing can still put
  // into words.
  testing::write_file(junk, random_bytes(500, 5));
  StreamPtr j = open_read(junk);
  const PatchListing none = read_patch_listing(*j);
  EXPECT_EQ(none.table, TableStatus::InvalidId);
  EXPECT_NE(format_listing(none, "junk").find("not a patch"), std::string::npos);
}

}  // namespace
}  // namespace brindlex
