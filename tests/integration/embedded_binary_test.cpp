// Embedded-block entries through the real binary: one block of a file's
// block chain patched, the rest of the file and its date kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "container/records.h"
#include "patch_fixture.h"
#include "support/test_support.h"


namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBanner = "Brindlex V1.2\r\n\n";

struct Result {
  int status = -1;
  std::string err;
};

// Random content that opens with its block id, low byte first: 0x1234 is stored as 0x34, 0x12.
// chain_of reads the id back from there, so n must be at least 2.
Bytes body_of(uint16_t id, size_t n, uint32_t seed) {
  Bytes b = random_bytes(n, seed);
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  return b;
}

// The old body with some bytes changed, cut or grown to n bytes.
Bytes changed(const Bytes& old, size_t n) {
  Bytes b = old;
  for (size_t i = 9; i < b.size(); i += 23) b[i] ^= 0x6C;
  // From 1200 bytes to 1300, 100 random bytes are appended and the resize changes nothing; to
  // 1100, nothing is appended and the resize cuts the last 100.
  const Bytes more = random_bytes(n > b.size() ? n - b.size() : 0, 77);
  b.insert(b.end(), more.begin(), more.end());
  b.resize(n);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A block as chain_of finds it: offset is where its body starts in the file. The defaulted
// equality lets whole chains be compared in one expectation.
struct ChainBlock {
  uint16_t id;
  size_t offset;
  bool operator==(const ChainBlock&) const = default;
};

// The block chain walked back from the end of the file, nearest block first.
std::vector<ChainBlock> chain_of(const Bytes& f) {
  std::vector<ChainBlock> blocks;
  size_t pos = f.size();
  // A trailer is recognised by two marker bytes counted back from its end. The size is tested
  // first, since pos shrinks toward zero as blocks are passed.
  while (pos >= kTrailerSize && f[pos - 14] == 0x00 && f[pos - 13] == 0x83) {
    // The length is stored low byte first. The top byte is cast before its shift so that a value
    // of 0x80 or more does not run into the sign bit of an int.
    const uint32_t length = f[pos - 4] | f[pos - 3] << 8 | f[pos - 2] << 16 |
                            static_cast<uint32_t>(f[pos - 1]) << 24;
    // The length covers body and trailer together. A zero length would keep the loop in place
    // forever, and one beyond pos would wrap it around, so the walk stops at either.
    if (length < kTrailerSize || length > pos) break;
    pos -= length;
    blocks.push_back({static_cast<uint16_t>(f[pos] | f[pos + 1] << 8), pos});
  }
  return blocks;
}

// Gives each test a fresh directory with the patch and target under run/, which is also where the
// binary runs. Listing run/ therefore shows whether a run left work files beside the target.
class EmbeddedBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone and umask keep dates and file modes the same whatever the machine's settings.
    setenv("TZ", "UTC", 1);
    umask(022);
    fs::create_directory(dir_.path() / "run");
  }

  std::string at(const std::string& name) const { return dir_.file("run/" + name); }
  void put(const std::string& name, const Bytes& data) { write_file(at(name), data); }
  Bytes got(const std::string& name) const { return read_file(at(name)); }
  std::vector<std::string> files() const { return list_dir(dir_.file("run")); }

  // The target, executable and dated as an installed file is.
  void install(const std::string& name, const Bytes& data) {
    put(name, data);
    chmod(at(name).c_str(), 0755);
    // Dated last, because writing the content sets the modification time anew.
    set_dos_date_time(at(name), kOldDate, kOldTime);
  }
  // The date is compared as well, so a rewrite with identical bytes would also be noticed.
  void expect_untouched(const std::string& name, const Bytes& data) {
    EXPECT_EQ(got(name), data) << name;
    EXPECT_EQ(dos_date_time_of(at(name)), std::pair(kOldDate, kOldTime)) << name;
  }

  // Runs the binary in the run directory.
  Result run(std::vector<std::string> args) {
    const ProgramResult p = run_program(BRINDLEX_BINARY, "brindlex", args, dir_.file("run"), dir_.path());
    return Result{p.status, p.err};
  }

  TempDir dir_;
};

// An executable image, a block before the patched one, and the patched block.
const Bytes kImage = [] {
  Bytes b = random_bytes(2000, 1);
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}();
const Bytes kBefore = body_of(0x1111, 400, 2);
const Bytes kOldBody = body_of(0x2222, 1200, 3);
// Placed after the patched block in some tests, where a change in that block's size moves it to
// another offset.
const Bytes kBehind = body_of(0x3333, 600, 4);

// Covers shrinking and growing, with the patched block at the end of the file or followed by
// another. Each case builds the expected file from the same parts with only the patched body
// exchanged.
TEST_F(EmbeddedBinaryTest, TheBlockTakesItsNewBodyAndEverythingElseStays) {
  struct Case {
    const char* what;
    bool block_behind;
    size_t new_size;
  } cases[] = {
      {"last block, 100 bytes shorter", false, kOldBody.size() - 100},
      {"last block, 100 bytes longer", false, kOldBody.size() + 100},
      {"middle block, 100 bytes shorter", true, kOldBody.size() - 100},
      {"middle block, 100 bytes longer", true, kOldBody.size() + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes prefix = with_block(kImage, kBefore);
    // A block built on an empty image can be appended anywhere, because its trailer counts back
    // from its own end and holds no position in the file.
    const Bytes tail = c.block_behind ? with_block({}, kBehind) : Bytes{};
    install("HOST.EXE", cat({with_block(prefix, kOldBody), tail}));
    const Bytes new_body = changed(kOldBody, c.new_size);
    // The entry has no name, so the file comes from the command line and block_id selects the
    // block. Both images are block bodies, not whole files.
    put("p.bdf", make_patch({{.name = "", .old_image = kOldBody, .new_image = new_body,
                              .block_id = 0x2222}}));

    const Result r = run({"p", "HOST.EXE"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The announcement names the file; no "created" line follows.
    EXPECT_TRUE(r.err.starts_with(kBanner + "100% Checksummed\r\r\nHOST.EXE -> new HOST.EXE\r\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("100% done\r\n")) << r.err;

    const Bytes after = got("HOST.EXE");
    EXPECT_EQ(after, cat({with_block(prefix, new_body), tail}));
    // The additions come before the subtraction, so the unsigned sum does not wrap when the block
    // shrinks. For the last block cut to 1100 bytes, the old file size plus 1100 minus 1200 leaves
    // it 100 smaller.
    EXPECT_EQ(after.size(), prefix.size() + kOldBody.size() + kTrailerSize + tail.size() +
                                c.new_size - kOldBody.size());
    std::vector<ChainBlock> expected = {{0x2222, prefix.size()}, {0x1111, kImage.size()}};
    // chain_of starts at the end of the file, so the block behind comes first. Its offset follows
    // the new body's size, while the 0x1111 block stays at 2000, right after the image.
    if (c.block_behind)
      expected.insert(expected.begin(), {0x3333, prefix.size() + new_body.size() + kTrailerSize});
    EXPECT_EQ(chain_of(after), expected);
    EXPECT_EQ(dos_date_time_of(at("HOST.EXE")), std::pair(kOldDate, kOldTime));
    EXPECT_EQ(mode_of(at("HOST.EXE")), 0755u);
    // Nothing but the target and the patch may remain, neither a work file nor a saved old copy.
    EXPECT_EQ(files(), (std::vector<std::string>{"HOST.EXE", "p.bdf"}));
  }
}

TEST_F(EmbeddedBinaryTest, ABodyEndingInWholeBlocksKeepsThem) {
  // The block's body is the old image followed by a block of its own; the
  // length check on the body carries it behind the new image, and the
  // trailer's length counts both.
  const Bytes inner = with_block({}, body_of(0x4444, 300, 5));
  // The patch describes only the 1200 bytes before the inner block, which become 1100; the inner
  // block is not part of either image.
  const Bytes new_image = changed(kOldBody, kOldBody.size() - 100);
  const Bytes prefix = with_block(kImage, kBefore), tail = with_block({}, kBehind);
  install("HOST", cat({with_block(prefix, cat({kOldBody, inner})), tail}));
  put("p.bdf", make_patch({{.name = "", .old_image = kOldBody, .new_image = new_image,
                            .block_id = 0x2222}}));
  const Result r = run({"p", "HOST"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Bytes new_body = cat({new_image, inner});
  EXPECT_EQ(got("HOST"), cat({with_block(prefix, new_body), tail}));
  // The body is walked by itself, since a walk over the whole file jumps across it using the outer
  // trailer's length. The inner block must start at 1100, where the new image ends.
  EXPECT_EQ(chain_of(new_body), (std::vector<ChainBlock>{{0x4444, new_image.size()}}));
}

// The host's chain holds 0x2222 and 0x1111, so a search for 0x7777 passes both without a match.
// The message depends on the id asked for.
TEST_F(EmbeddedBinaryTest, ABlockThatIsNotThereLeavesTheFileUntouched) {
  struct Case {
    uint16_t id;
    std::string message;
  } cases[] = {
      {kExecutableBlockId, "Hollimar not installed\r\n"},
      {0x7777, "Drevonne not installed\r\n"},
  };
  const Bytes host = with_block(with_block(kImage, kBefore), kOldBody);
  for (const Case& c : cases) {
    install("HOST", host);
    put("p.bdf", make_patch({{.name = "", .old_image = kOldBody, .new_image = kOldBody,
                              .block_id = c.id}}));
    const Result r = run({"p", "HOST"});
    EXPECT_EQ(r.status, 1);
    // The whole error output is compared, so a progress or announcement line before the failure
    // would fail the test.
    EXPECT_EQ(r.err, kBanner + c.message);
    expect_untouched("HOST", host);
    EXPECT_EQ(files(), (std::vector<std::string>{"HOST", "p.bdf"}));
  }
}

TEST_F(EmbeddedBinaryTest, TheFileIsLookedForInTheCurrentDirectory) {
  const Bytes host = with_block(with_block(kImage, kBefore), kOldBody);
  // Same length as before, so only the flipped bytes tell the new body from the old.
  const Bytes new_body = changed(kOldBody, kOldBody.size());
  fs::create_directory(at("sub"));
  install("sub/HOST", host);
  put("p.bdf", make_patch({{.name = "", .old_image = kOldBody, .new_image = new_body,
                            .block_id = 0x2222}}));

  // Only the argument's name counts: without HOST here the entry fails.
  Result r = run({"p", "sub/HOST"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "HOST: No such file or directory\n");

  // Now both files exist with equal content, and the same argument must change the one in the
  // current directory while the one in sub keeps its bytes and date.
  install("HOST", host);
  r = run({"p", "sub/HOST"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got("HOST"), with_block(with_block(kImage, kBefore), new_body));
  expect_untouched("sub/HOST", host);
  EXPECT_EQ(list_dir(at("sub")), std::vector<std::string>{"HOST"});
}

TEST_F(EmbeddedBinaryTest, WithAWorkDirectoryTheFileIsStillSwappedInBesideItself) {
  const Bytes host = with_block(with_block(kImage, kBefore), kOldBody);
  const Bytes new_body = changed(kOldBody, kOldBody.size() + 100);
  fs::create_directory(at("w"));
  install("HOST", host);
  put("p.bdf", make_patch({{.name = "", .old_image = kOldBody, .new_image = new_body,
                            .block_id = 0x2222}}));
  // The option is -w with w/ as its value, joined in one argument.
  const Result r = run({"-ww/", "p", "HOST"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got("HOST"), with_block(with_block(kImage, kBefore), new_body));
  EXPECT_EQ(dos_date_time_of(at("HOST")), std::pair(kOldDate, kOldTime));
  EXPECT_EQ(files(), (std::vector<std::string>{"HOST", "p.bdf", "w"}));
  // The work directory stays but must be empty again, so no work file outlives the swap.
  EXPECT_TRUE(list_dir(at("w")).empty());
}

}  // namespace
}  // namespace brindlex
