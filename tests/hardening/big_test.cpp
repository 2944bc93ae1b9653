// Big files, with the brindlex binary: an old release larger than 2 GiB is
// patched correctly, and a file of 4 GiB or more, which the format's 32-bit
// lengths cannot describe, is refused untouched with a clear message. The
// old files are sparse and the patches small; only the patched
// release itself takes its full size on the disk for a moment. These tests
// carry the CTest label "big".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "codec/huff.h"
#include "container/records.h"
#include "patch_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

extern char** environ;

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A sparse file: zeros but for the given bytes.
using Sparse = std::map<uint64_t, uint8_t>;

void write_sparse(const std::string& path, uint64_t length, const Sparse& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0) << path;
  for (const auto& [at, value] : bytes)
    ASSERT_EQ(pwrite(fd, &value, 1, static_cast<off_t>(at)), 1) << path;
  close(fd);
}

// True when the file is length bytes of zeros but for the given bytes; read
// in pieces of a megabyte.
bool holds_sparse(const std::string& path, uint64_t length, const Sparse& bytes) {
  if (fs::file_size(path) != length) return false;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> piece(1 << 20);
  bool same = true;
  auto next = bytes.begin();
  for (uint64_t at = 0; same && at < length;) {
    const ssize_t n = pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
    if (n <= 0) {
      same = false;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t want = 0;
      if (next != bytes.end() && next->first == at + i) want = (next++)->second;
      if (piece[i] != want) {
        same = false;
        break;
      }
    }
    at += static_cast<uint64_t>(n);
  }
  close(fd);
  return same;
}

// An entry section that turns a sparse old file into a new one of the same
// length differing in the given bytes, coded as the entry writer codes a
// section without escapes (threshold -1): a control byte per eight
// positions, 0 where nothing changes, and delta bytes with the carry. The
// long runs of control bytes 0 shrink to repeats.
Bytes sparse_section(uint64_t length, const Sparse& old_bytes, const Sparse& new_bytes,
                     const std::string& name) {
  std::unique_ptr<HuffModel> control_slot, delta_slot;
  HuffModel& control = *huff_create(control_slot);
  HuffModel& delta = *huff_create(delta_slot);
  huff_prime(control);
  reset_encoder(control);
  reset_encoder(delta);
  StreamPtr control_out = open_memory(), delta_out = open_memory();
  auto byte_at = [](const Sparse& s, uint64_t at) -> uint8_t {
    const auto it = s.find(at);
    return it == s.end() ? 0 : it->second;
  };

  // The groups in which some byte changes, in order.
  std::vector<uint64_t> groups;
  Sparse either = old_bytes;
  either.insert(new_bytes.begin(), new_bytes.end());
  for (const auto& [at, value] : either)
    if (byte_at(new_bytes, at) != byte_at(old_bytes, at) && (groups.empty() || groups.back() != at / 8))
      groups.push_back(at / 8);

  const uint64_t group_count = (length + 7) / 8;
  uint64_t group = 0;
  unsigned carry = 0;
  for (uint64_t changed : groups) {
    // A group without changes clears the carry; right behind a changed
    // group it goes on.
    if (group < changed) carry = 0;
    for (; group < changed; ++group) encode_byte(control, *control_out, 0);
    unsigned bits = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const uint64_t at = group * 8 + i;
      if (byte_at(new_bytes, at) != byte_at(old_bytes, at)) bits |= 0x80u >> i;
    }
    encode_byte(control, *control_out, static_cast<uint8_t>(bits));
    for (unsigned i = 0; i < 8; ++i) {
      const uint64_t at = group * 8 + i;
      const unsigned o = byte_at(old_bytes, at);
      if (bits & (0x80u >> i)) {
        const auto d = static_cast<uint8_t>(byte_at(new_bytes, at) - o - carry);
        encode_byte(delta, *delta_out, d);
        carry = (o + d + carry) >> 8;
      } else {
        carry = 0;
      }
    }
    ++group;
  }
  for (; group < group_count; ++group) encode_byte(control, *control_out, 0);
  finish_encoder(control, *control_out);
  finish_encoder(delta, *delta_out);

  const std::vector<uint8_t>& c = memory_contents(*control_out);
  const std::vector<uint8_t>& d = memory_contents(*delta_out);
  uint32_t sum = 0;
  for (const auto& [at, value] : old_bytes) sum += value;

  PatchEntry e;
  e.section_size = static_cast<uint32_t>(kEntrySize + c.size() + d.size());
  e.old_length = static_cast<uint32_t>(length);
  e.new_length = static_cast<uint32_t>(length);
  e.control_size = static_cast<uint32_t>(c.size());
  e.decode_count = static_cast<uint32_t>(kEntrySize + get_byte_count(control) + get_byte_count(delta));
  e.control_counter = get_byte_count(control);
  e.delta_counter = get_byte_count(delta);
  e.old_checksum = static_cast<uint16_t>(sum);
  e.escape_threshold = 0xFFFF;
  e.old_date = kOldDate;
  e.old_time = kOldTime;
  e.new_date = kNewDate;
  e.new_time = kNewTime;
  std::memcpy(e.name.data(), name.data(), std::min(name.size(), kNameSize));
  Bytes section(kEntrySize);
  write_entry(e, section.data());
  section.insert(section.end(), c.begin(), c.end());
  section.insert(section.end(), d.begin(), d.end());
  return section;
}

class BigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    umask(022);
    fs::create_directory(run_dir());
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  std::string at(const std::string& name) const { return (run_dir() / name).string(); }

  uint64_t free_bytes() const {
    struct statvfs v;
    if (statvfs(run_dir().c_str(), &v) != 0) return 0;
    return uint64_t{v.f_bavail} * v.f_frsize;
  }

  // Runs the binary in the run directory; the exit status and its messages.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    static const std::string binary = fs::absolute(BRINDLEX_BINARY).string();
    std::vector<char*> argv{const_cast<char*>("brindlex")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = dir_.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, run_dir().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const Bytes b = read_file(err);
    return {status, std::string(b.begin(), b.end())};
  }

  TempDir dir_;
};

TEST_F(BigFileTest, AnOldFileBeyondTwoGibibytesIsPatched) {
  // 2 GiB and 3 MiB, with bytes at its start, around the 2 GiB mark (where
  // a signed 32-bit offset turns negative) and at its end.
  const uint64_t length = 2 * kGiB + (3 << 20);
  if (free_bytes() < length + kGiB) GTEST_SKIP() << "no room for a " << length << "-byte file";
  Sparse old_bytes, new_bytes;
  for (uint64_t base : {uint64_t{0}, 2 * kGiB - 8, length - 16})
    for (uint64_t i = 0; i < 16; ++i) old_bytes[base + i] = static_cast<uint8_t>(0xA0 + i);
  new_bytes = old_bytes;
  new_bytes[5] = 0x11;
  new_bytes[2 * kGiB - 1] = 0x10;  // with the next byte: a carry across the 2 GiB mark
  new_bytes[2 * kGiB] = 0x00;
  new_bytes[2 * kGiB + 4096] = 0x42;
  new_bytes[length - 1] = 0x99;

  write_sparse(at("A.EXE"), length, old_bytes);
  set_dos_date_time(at("A.EXE"), kOldDate, kOldTime);
  write_file(at("p.bdf"), sparse_section(length, old_bytes, new_bytes, "A.EXE"));
  ASSERT_LT(fs::file_size(at("p.bdf")), 1u << 20);

  const auto [status, said] = run({"p.bdf"});
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("A.EXE -> new A.EXE\r\n"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("100% done\r\nnew A.EXE created\r\n")) << said;
  EXPECT_TRUE(holds_sparse(at("A.EXE"), length, new_bytes));
  EXPECT_EQ(dos_date_time_of(at("A.EXE")), std::make_pair(kNewDate, kNewTime));
  EXPECT_EQ(list_dir(run_dir().string()), (std::vector<std::string>{"A.EXE", "p.bdf"}));
}

// Refused before anything is read or written: an in-place target of exactly
// 4 GiB, the separate source of a new target, and the file an embedded-block
// entry would patch.
TEST_F(BigFileTest, AFileOfFourGibibytesOrMoreIsRefusedUntouched) {
  const uint64_t four = 4 * kGiB;
  const Bytes small = random_bytes(300, 5);
  struct Case {
    std::string big_name;
    uint64_t length;
    EntrySpec entry;
    std::vector<std::string> args;
  } cases[] = {
      {"A.EXE", four, {.name = "A.EXE", .old_image = small, .new_image = small}, {"p.bdf"}},
      {"OLD.EXE", four + 1, {.name = "NEW.EXE", .old_image = small, .new_image = small},
       {"p.bdf", "NEW.EXE;OLD.EXE"}},
      {"HOST.DAT", four + 20, {.old_image = small, .new_image = small, .block_id = 0x1234},
       {"p.bdf", "HOST.DAT"}},
  };
  for (Case& c : cases) {
    for (const auto& e : fs::directory_iterator(run_dir())) fs::remove_all(e.path());
    const Sparse marks = {{0, 0x4D}, {c.length - 1, 0x5A}};
    write_sparse(at(c.big_name), c.length, marks);
    write_file(at("p.bdf"), make_patch({c.entry}));

    const auto [status, said] = run(c.args);
    EXPECT_EQ(status, 1) << said;
    EXPECT_EQ(said, "Brindlex V1.2\r\n\nBrindlex: " + c.big_name +
                        " is 4 GiB or larger; it cannot be patched\r\n");
    EXPECT_EQ(fs::file_size(at(c.big_name)), c.length);
    // Still sparse: nothing was copied into it or out of it.
    struct stat st;
    ASSERT_EQ(stat(at(c.big_name).c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{1} << 20) << c.big_name;
    std::vector<std::string> names = list_dir(run_dir().string());
    EXPECT_EQ(names, (std::vector<std::string>{c.big_name, "p.bdf"})) << c.big_name;
  }
}

}  // namespace
}  // namespace brindlex
