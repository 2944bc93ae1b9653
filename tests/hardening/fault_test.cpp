// Faults injected through the platform's fault hook, one at a time, at every
// failure point of a real run: the run is made once cleanly and every
// create, write, flush, sync, rename, remove and scratch-file call it makes
// is noted; then it is made again for each of those calls with that one call
// failing. After each run every target holds its old release or its new one,
// byte for byte, no work file or backup is left, and the messages and the
// exit status are those the applier documents for that failure.
//
// The same calls serve as the moments of a crash: the files as they are when
// a call is made are what the program leaves when it dies there. In each of
// these states every target must hold one of its releases, and a rerun of
// the patch must bring every target to its new release or say why not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "patch_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kBanner = "Brindlex V1.2\r\n\n";

const char* point_name(FaultPoint p) {
  switch (p) {
    case FaultPoint::Create: return "create";
    case FaultPoint::Write: return "write";
    case FaultPoint::Flush: return "flush";
    case FaultPoint::Sync: return "sync";
    case FaultPoint::Rename: return "rename";
    case FaultPoint::Remove: return "remove";
    case FaultPoint::Scratch: return "scratch";
  }
  return "?";
}

// One call of a run at a failure point, with the number of entries the run
// had announced when it was made.
struct Call {
  FaultPoint point;
  std::string path;
  size_t announced;
};

// One file a patch brings to its new release.
struct Target {
  std::string name;    // the target
  std::string source;  // the file holding the old release (the target itself when in place)
  Bytes old_file;      // the source's content
  Bytes new_file;      // the target's content once patched
  Bytes work_image;    // what the entry's work file holds once rebuilt
  std::pair<uint16_t, uint16_t> new_date_time{kNewDate, kNewTime};
  std::string rerun_refusal;  // what a rerun says of the new release
  bool rerun_applies = false; // the rerun counts the new release as applied (its entry
                              // carries the new-release check)
  bool block_entry = false;   // an embedded-block entry
  bool in_place() const { return source == name; }
  std::string backup() const { return name.substr(0, name.find('.')) + ".000"; }
};

struct Scenario {
  std::vector<Target> targets;  // in the patch's order
  std::vector<std::string> args;
  std::string work_dir;         // "" for none, else the directory -w names
  Bytes patch;
};

// A release changed in places, grown or shrunk at its end.
Bytes changed(Bytes b, uint32_t step, size_t new_size) {
  for (size_t i = 5; i < b.size(); i += step) b[i] ^= 0x5A;
  b.resize(new_size, 0x77);
  return b;
}

Target in_place(const std::string& name, const Bytes& old_file, const Bytes& new_file,
                const Bytes& work_image) {
  return {name, name, old_file, new_file, work_image, {kNewDate, kNewTime},
          "Brindlex: " + name + ": time comparison error\r\n"};
}

void with_work_dir(Scenario& s, const std::string& work_dir, std::vector<std::string> args) {
  s.work_dir = work_dir;
  if (!work_dir.empty()) s.args.push_back("-w" + work_dir + "/");
  s.args.insert(s.args.end(), args.begin(), args.end());
}

// Three entries: a program with a block appended behind it (carried to the
// new release), a data file, and a new file made from a separate source.
// Each is more than one buffer long, so the work file is written in pieces.
Scenario three_entries(const std::string& work_dir, bool compact = false) {
  const Bytes a = random_bytes(12000, 1), b = random_bytes(15000, 2), c = random_bytes(6000, 3);
  const Bytes block = random_bytes(500, 4);
  const Bytes a_new = changed(a, 50, 12500), b_new = changed(b, 40, 14000), c_new = changed(c, 30, 7000);
  Scenario s;
  s.targets = {in_place("A.EXE", with_block(a, block), with_block(a_new, block), with_block(a_new, block)),
               in_place("B.DAT", b, b_new, b_new),
               {"NEW.TXT", "C.TXT", c, c_new, c_new, {kNewDate, kNewTime}, "Brindlex: error on renaming "}};
  s.patch = make_patch({{.name = "A.EXE", .old_image = a, .new_image = a_new,
                         .old_date = kOldDate, .old_time = kOldTime, .compact = compact},
                        {.name = "B.DAT", .old_image = b, .new_image = b_new,
                         .old_date = kOldDate, .old_time = kOldTime, .compact = compact},
                        {.name = "NEW.TXT", .old_image = c, .new_image = c_new,
                         .old_date = kOldDate, .old_time = kOldTime, .compact = compact}});
  // A compact entry carries the new-release check: a rerun finds the new
  // release and counts it as applied.
  for (Target& t : s.targets)
    if (compact) {
      t.rerun_refusal = "Brindlex: " + t.name + " is already the new release\r\n";
      t.rerun_applies = true;
    }
  with_work_dir(s, work_dir, {"p.bdf", "A.EXE", "B.DAT", "NEW.TXT;C.TXT"});
  return s;
}

// An embedded-block entry, then (unless alone) a whole-file one. The block
// (id 0x1234) lies between a program image and a further block; its new body
// is longer, so the block behind it moves. The file keeps its date.
Scenario embedded_entries(const std::string& work_dir, bool alone = false, bool compact = false) {
  Bytes body = random_bytes(7000, 11);
  body[0] = 0x34;
  body[1] = 0x12;
  Bytes other = random_bytes(3000, 12);
  const Bytes image = random_bytes(9000, 13);
  Bytes body_new = changed(body, 70, 7500);
  const Bytes b = random_bytes(8000, 14), b_new = changed(b, 33, 8100);
  Scenario s;
  Target host = in_place("HOST.DAT", with_block(with_block(image, body), other),
                         with_block(with_block(image, body_new), other), body_new);
  host.block_entry = true;
  host.new_date_time = {kOldDate, kOldTime};
  host.rerun_refusal = "Brindlex: bad source file length 'HOST.DAT'\r\n";
  s.targets = {host, in_place("B.DAT", b, b_new, b_new)};
  std::vector<EntrySpec> entries = {
      {.old_image = body, .new_image = body_new, .block_id = 0x1234, .compact = compact},
      {.name = "B.DAT", .old_image = b, .new_image = b_new, .old_date = kOldDate,
       .old_time = kOldTime, .compact = compact}};
  if (alone) {
    s.targets.pop_back();
    entries.pop_back();
  }
  s.patch = make_patch(entries);
  with_work_dir(s, work_dir, {"p.bdf", "HOST.DAT", "B.DAT"});
  return s;
}

bool is_temporary(const std::string& path) { return path.find("_T_") != std::string::npos; }

// What a failing call does to the entry it serves, and to the run.
enum class Outcome {
  Stopped,  // the run stops: later entries are not looked at
  Failed,   // the entry fails, the run goes on
  Stands,   // the entry is applied all the same
};

struct Expected {
  size_t entry = 0;
  Outcome outcome = Outcome::Stands;
  std::string message;     // what the run writes for it ("" for nothing)
  bool copy_broke = false;  // -w's copy onto the target broke off (the documented exception)
  bool removal = false;     // a file could not be deleted after the swap
  std::string work;         // the entry's work file
};

// Tells for every call of the clean run which entry it serves and what its
// failure must do. The temporary files of an entry are created after its
// announcement: the first is its work file, a second (an embedded-block
// entry) the rewritten file. Calls on no file (scratch files) belong to the
// entry of the next call that names one; before the work file is created,
// they take the block's body out (embedded-block entries), after it they
// hold the delta stream.
std::vector<Expected> expectations(const std::vector<Call>& calls, const Scenario& s) {
  const size_t n = s.targets.size();
  std::map<std::string, size_t> owner;
  for (size_t i = 0; i < n; ++i) {
    owner[s.targets[i].name] = i;
    owner[s.targets[i].source] = i;
    owner[s.targets[i].backup()] = i;
  }
  std::vector<std::string> work(n), rewritten(n);
  std::vector<size_t> work_created(n, calls.size());
  std::vector<std::optional<size_t>> entry_of(calls.size());
  for (size_t j = 0; j < calls.size(); ++j) {
    const Call& c = calls[j];
    if (is_temporary(c.path)) {
      if (!owner.count(c.path)) {
        const size_t e = c.announced - 1;
        owner[c.path] = e;
        if (work[e].empty()) {
          work[e] = c.path;
          work_created[e] = j;
        } else {
          rewritten[e] = c.path;
        }
      }
    }
    if (owner.count(c.path)) entry_of[j] = owner[c.path];
  }
  const auto is_dir_sync = [](const Call& c) {
    return c.point == FaultPoint::Sync && !c.path.empty() && fs::is_directory(c.path);
  };
  for (size_t j = 0; j < calls.size(); ++j) {
    if (entry_of[j] || !is_dir_sync(calls[j])) continue;
    entry_of[j] = j > 0 ? entry_of[j - 1] : 0;
  }
  for (size_t j = calls.size(); j-- > 0;) {
    if (!entry_of[j]) entry_of[j] = j + 1 < calls.size() ? entry_of[j + 1] : std::optional<size_t>(n - 1);
  }

  std::vector<Expected> all;
  for (size_t j = 0; j < calls.size(); ++j) {
    const Call& c = calls[j];
    Expected x;
    x.entry = entry_of[j].value_or(0);
    const Target& t = s.targets.at(x.entry);
    const std::string& w = work[x.entry];
    const std::string& r = rewritten[x.entry];
    x.work = w;
    const bool taking_block_out = j < work_created[x.entry];
    // With -w a whole-file entry's second temporary file is the copy of the
    // new release beside the target, which then takes the target's name.
    const bool beside = !s.work_dir.empty() && !t.block_entry && c.path == r;
    const auto fail = [&](Outcome o, std::string message) {
      x.outcome = o;
      x.message = std::move(message);
    };
    switch (c.point) {
      case FaultPoint::Create:
        if (beside) fail(Outcome::Failed, t.name + ": Input/output error\n");
        else if (c.path == w) fail(Outcome::Stopped, w + ": Input/output error\n");
        else if (c.path == r) fail(Outcome::Failed, r + ": Input/output error\n");
        else fail(Outcome::Failed, t.name + ": Input/output error\n");  // -w: the target
        break;
      case FaultPoint::Scratch:
        if (taking_block_out) fail(Outcome::Failed, "Brindlex: can't create work file name\r\n");
        else fail(Outcome::Stopped, "Brindlex: Input/output error\n");
        break;
      case FaultPoint::Write:
      case FaultPoint::Flush:
      case FaultPoint::Sync:
        if (is_dir_sync(c)) {
          fail(Outcome::Stands, "");
        } else if (beside) {
          fail(Outcome::Failed, t.name + ": No space left on device\n");
        } else if (c.path.empty()) {
          if (taking_block_out) fail(Outcome::Failed, t.source + ": No space left on device\n");
          else fail(Outcome::Stopped, "Brindlex: No space left on device\n");
        } else if (c.path == w) {
          fail(Outcome::Stopped, "No space left on device\nBrindlex: error writing " + w + "\r\n");
        } else if (c.path == r) {
          fail(Outcome::Failed, "No space left on device\nBrindlex: error writing " + r + "\r\n");
        } else {  // -w: the copy onto the target
          fail(Outcome::Failed, t.name + ": No space left on device\nBrindlex: " + t.name +
                                    " is incomplete; the new release is kept in " + w + "\r\n");
          x.copy_broke = true;
        }
        break;
      case FaultPoint::Rename:
        if (beside)
          fail(Outcome::Failed, t.name + ": Input/output error\n");
        else if (c.path == t.source)
          fail(Outcome::Failed, "\r\nBrindlex: error renaming " + t.source + " to " + t.backup() + "\r\n");
        else
          fail(Outcome::Failed, "\r\nBrindlex: error on renaming " + (r.empty() ? w : r) + " to " +
                                    t.name + "\r\n");
        break;
      case FaultPoint::Remove:
        x.removal = true;
        fail(Outcome::Stands, "");
        break;
    }
    all.push_back(x);
  }
  return all;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    reload_time_zone();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    set_fault_hook(nullptr);
    capture_console(nullptr, nullptr);
    fs::current_path(old_cwd_);
  }

  // A fresh directory: the old releases, dated as the patch expects, the
  // patch and an empty work directory.
  void lay_out(const Scenario& s) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    for (const Target& t : s.targets) {
      write_file(t.source, t.old_file);
      set_dos_date_time(t.source, kOldDate, kOldTime);
    }
    write_file("p.bdf", s.patch);
    if (!s.work_dir.empty()) fs::create_directory(s.work_dir);
    reset_unique_name_counter();
  }

  // Runs the patch on the directory as it is, with the hook (when given)
  // asked at every failure point.
  int run_patch(const Scenario& s, FaultHook hook = nullptr) {
    err_.clear();
    capture_console(&err_, nullptr);
    set_fault_hook(std::move(hook));
    std::vector<std::string> args = s.args;
    args.insert(args.begin(), "brindlex");
    const int status = run_brindlex(args, "p.bdf");
    set_fault_hook(nullptr);
    capture_console(nullptr, nullptr);
    return status;
  }

  size_t announced() const {
    size_t n = 0;
    for (size_t at = err_.find(" -> "); at != std::string::npos; at = err_.find(" -> ", at + 1)) ++n;
    return n;
  }

  // Runs the scenario on a fresh directory with the call of number fail_at
  // failing (none: no call fails); notes every call.
  int run(const Scenario& s, std::optional<size_t> fail_at, std::vector<Call>* calls = nullptr) {
    lay_out(s);
    size_t n = 0;
    return run_patch(s, [&](FaultPoint point, std::string_view path) {
      if (calls) calls->push_back({point, std::string(path), announced()});
      return fail_at && n++ == *fail_at;
    });
  }

  // Every target holds its old release (a new target: does not exist) or
  // its new one, dated as it should be; every separate source is untouched.
  // Returns the targets that hold the new release.
  std::vector<bool> check_releases(const Scenario& s, const std::string& context,
                                   std::optional<size_t> excused = std::nullopt) {
    std::vector<bool> is_new;
    for (size_t i = 0; i < s.targets.size(); ++i) {
      const Target& t = s.targets[i];
      if (!t.in_place()) {
        EXPECT_EQ(read_file(t.source), t.old_file) << context << t.source;
      }
      if (excused == i || !fs::exists(t.name)) {
        EXPECT_TRUE(excused == i || !t.in_place()) << context << t.name << " is gone";
        is_new.push_back(false);
        continue;
      }
      const Bytes got = read_file(t.name);
      const bool now_new = got == t.new_file;
      EXPECT_TRUE(now_new || (t.in_place() && got == t.old_file))
          << context << t.name << " holds neither release (" << got.size() << " bytes)";
      EXPECT_EQ(dos_date_time_of(t.name),
                now_new ? t.new_date_time : std::make_pair(kOldDate, kOldTime))
          << context << t.name;
      is_new.push_back(now_new);
    }
    return is_new;
  }

  // The names in the directory and in the work directory, but for the
  // sources, the targets, the patch and the work directory.
  std::vector<std::string> leftovers(const Scenario& s) {
    std::vector<std::string> extra;
    for (const std::string& name : list_dir(".")) {
      bool known = name == "p.bdf" || name == s.work_dir;
      for (const Target& t : s.targets) known = known || name == t.name || name == t.source;
      if (!known) extra.push_back(name);
    }
    if (!s.work_dir.empty())
      for (const std::string& name : list_dir(s.work_dir)) extra.push_back(s.work_dir + "/" + name);
    return extra;
  }

  // The clean run, then one run for each of its calls with that call
  // failing.
  void fail_every_call(const Scenario& s) {
    std::vector<Call> calls;
    ASSERT_EQ(run(s, std::nullopt, &calls), 0) << err_;
    for (bool now_new : check_releases(s, "clean run: ")) EXPECT_TRUE(now_new);
    EXPECT_TRUE(leftovers(s).empty());
    ASSERT_FALSE(calls.empty());
    const std::vector<Expected> expected = expectations(calls, s);

    for (size_t k = 0; k < calls.size(); ++k) {
      const Expected& want = expected[k];
      const std::string context = "call " + std::to_string(k) + " (" + point_name(calls[k].point) +
                                  " " + calls[k].path + "), entry " + std::to_string(want.entry) +
                                  ": ";
      const int status = run(s, k);
      const std::string story = err_.substr(std::min(err_.size(), kBanner.size()));

      // (Whether a file that could not be deleted is named, and with which
      // status, is tested on its own below.)
      if (!want.removal) {
        EXPECT_EQ(status, want.outcome == Outcome::Stands ? 0 : 1) << context << story;
      }
      if (want.outcome == Outcome::Stopped) {
        EXPECT_TRUE(story.ends_with(want.message)) << context << story;
      } else if (!want.message.empty()) {
        EXPECT_NE(story.find(want.message), std::string::npos) << context << story;
      }

      // The documented exception: -w's copy onto the target broke off, and
      // the work file keeps the only complete copy of the new release.
      std::optional<size_t> excused;
      if (want.copy_broke) {
        excused = want.entry;
        EXPECT_EQ(read_file(want.work), s.targets[want.entry].new_file) << context;
        remove_file(want.work);
      }
      // Entries before the failing one are applied; the failing one is
      // applied only when the failure came after its swap; later ones are
      // applied unless the run stopped.
      const std::vector<bool> is_new = check_releases(s, context, excused);
      for (size_t i = 0; i < s.targets.size(); ++i) {
        if (i == excused) continue;
        const bool want_new = i < want.entry ||
                              (i == want.entry && want.outcome == Outcome::Stands) ||
                              (i > want.entry && want.outcome != Outcome::Stopped);
        EXPECT_EQ(is_new[i], want_new) << context << s.targets[i].name;
      }

      // A file that could not be deleted stays, holding one of the entry's
      // images; nothing else is left.
      std::vector<std::string> extra = leftovers(s);
      if (want.removal && std::erase(extra, calls[k].path) == 1) {
        const Target& t = s.targets[want.entry];
        const Bytes kept = read_file(calls[k].path);
        EXPECT_TRUE(kept == t.old_file || kept == t.new_file || kept == t.work_image)
            << context << calls[k].path << " holds none of the entry's images";
      }
      EXPECT_TRUE(extra.empty()) << context << "left: " << ::testing::PrintToString(extra) << "\n"
                                 << story;
    }
  }

  // The files of the directory and the work directory with their dates.
  struct FileState {
    Bytes data;
    std::pair<uint16_t, uint16_t> date_time;
  };
  using DirState = std::map<std::string, FileState>;

  static DirState snapshot(const Scenario& s) {
    DirState state;
    std::vector<std::string> names = list_dir(".");
    if (!s.work_dir.empty())
      for (const std::string& name : list_dir(s.work_dir)) names.push_back(s.work_dir + "/" + name);
    for (const std::string& name : names)
      if (fs::is_regular_file(name)) state[name] = {read_file(name), dos_date_time_of(name)};
    return state;
  }

  void restore(const Scenario& s, const DirState& state) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    if (!s.work_dir.empty()) fs::create_directory(s.work_dir);
    for (const auto& [name, file] : state) {
      write_file(name, file.data);
      set_dos_date_time(name, file.date_time.first, file.date_time.second);
    }
    reset_unique_name_counter();
  }

  // The states a crash can leave: the files before every call of a clean
  // run, and after its end.
  std::vector<DirState> crash_states(const Scenario& s) {
    lay_out(s);
    std::vector<DirState> states;
    EXPECT_EQ(run_patch(s, [&](FaultPoint, std::string_view) {
                states.push_back(snapshot(s));
                return false;
              }),
              0)
        << err_;
    states.push_back(snapshot(s));
    return states;
  }

  void crash_at_every_call(const Scenario& s) {
    const std::vector<DirState> states = crash_states(s);
    for (size_t k = 0; k < states.size(); ++k) {
      const std::string context = "crash before call " + std::to_string(k) + ": ";
      const DirState& state = states[k];
      // The target's name holds one of its releases; a new target made
      // from a separate source may not exist yet.
      for (const Target& t : s.targets) {
        const auto it = state.find(t.name);
        if (it == state.end()) {
          EXPECT_FALSE(t.in_place()) << context << "no release under the name " << t.name;
          continue;
        }
        EXPECT_TRUE(it->second.data == t.new_file || (t.in_place() && it->second.data == t.old_file))
            << context << t.name << " holds neither release";
      }

      // The rerun: every target that is there ends at its new release,
      // and an entry it cannot apply is explained. (A target found torn
      // above is not looked at again.)
      restore(s, state);
      const int status = run_patch(s);
      bool all_applied = true, any_torn = false;
      for (const Target& t : s.targets) {
        const auto it = state.find(t.name);
        if (it == state.end() && t.in_place()) {
          EXPECT_NE(err_.find(t.name + ": No such file or directory\n"), std::string::npos)
              << context << err_;
          all_applied = false;
          continue;
        }
        const bool was_new = it != state.end() && it->second.data == t.new_file;
        if (it != state.end() && !was_new && it->second.data != t.old_file) {
          any_torn = true;
          continue;
        }
        EXPECT_EQ(read_file(t.name), t.new_file) << context << t.name << "\n" << err_;
        // A separate target that exists is not renamed over, but with -w
        // it is overwritten.
        if (!was_new || (!t.in_place() && !s.work_dir.empty())) continue;
        if (!t.rerun_applies) all_applied = false;
        EXPECT_NE(err_.find(t.rerun_refusal), std::string::npos) << context << t.name << "\n" << err_;
      }
      if (!any_torn) {
        EXPECT_EQ(status, all_applied ? 0 : 1) << context << err_;
      }
      // What the crash left stays as it was; the rerun leaves nothing.
      DirState after = snapshot(s);
      const auto is_known = [&](const std::string& name) {
        bool known = name == "p.bdf";
        for (const Target& t : s.targets) known = known || name == t.name || name == t.source;
        return known;
      };
      for (const auto& [name, file] : state) {
        if (is_known(name)) continue;
        EXPECT_TRUE(after.count(name) && after[name].data == file.data) << context << name;
        after.erase(name);
      }
      for (const auto& [name, file] : after) EXPECT_TRUE(is_known(name)) << context << "the rerun left " << name;
    }
  }

  TempDir dir_;
  fs::path old_cwd_;
  std::string err_;
};

TEST_F(FaultTest, EveryFailurePointOfAMultiEntryPatch) { fail_every_call(three_entries("")); }

TEST_F(FaultTest, EveryFailurePointWithAWorkDirectory) { fail_every_call(three_entries("work")); }

TEST_F(FaultTest, EveryFailurePointOfACompactPatch) { fail_every_call(three_entries("", true)); }

TEST_F(FaultTest, EveryFailurePointOfACompactPatchWithAWorkDirectory) {
  fail_every_call(three_entries("work", true));
}

TEST_F(FaultTest, EveryFailurePointOfACompactEmbeddedBlockEntry) {
  fail_every_call(embedded_entries("", false, true));
}

TEST_F(FaultTest, ACrashAtAnyMomentOfACompactPatch) { crash_at_every_call(three_entries("", true)); }

TEST_F(FaultTest, EveryFailurePointOfAnEmbeddedBlockEntry) { fail_every_call(embedded_entries("")); }

TEST_F(FaultTest, EveryFailurePointOfAnEmbeddedBlockEntryWithAWorkDirectory) {
  fail_every_call(embedded_entries("work"));
}

TEST_F(FaultTest, ACrashAtAnyMomentOfAMultiEntryPatch) { crash_at_every_call(three_entries("")); }

TEST_F(FaultTest, ACrashAtAnyMomentWithAWorkDirectory) { crash_at_every_call(three_entries("work")); }

// (With -w alone: a whole-file entry's copy onto its target is the subject
// of ACrashAtAnyMomentWithAWorkDirectory.)
TEST_F(FaultTest, ACrashAtAnyMomentOfAnEmbeddedBlockEntry) {
  crash_at_every_call(embedded_entries(""));
  crash_at_every_call(embedded_entries("work", true));
}

// Once the new release is in place, a file that cannot be deleted (the old
// release's second name, the work file, the set-aside old file) is no
// damage, but it stays behind, and the run must say so rather than leave it
// without a word.
TEST_F(FaultTest, AFileThatCannotBeDeletedAfterTheSwapIsNamed) {
  for (const Scenario& s : {three_entries(""), three_entries("work"), embedded_entries("")}) {
    std::vector<Call> calls;
    ASSERT_EQ(run(s, std::nullopt, &calls), 0) << err_;
    for (size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].point != FaultPoint::Remove) continue;
      const std::string kept = calls[k].path;
      run(s, k);
      if (!fs::exists(kept)) continue;
      EXPECT_NE(err_.find(kept), std::string::npos) << kept << " left without a word:\n" << err_;
    }
  }
}

}  // namespace
}  // namespace brindlex
