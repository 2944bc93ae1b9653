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

struct Call {
  FaultPoint point;
  std::string path;
};

// One file a patch brings to its new release.
struct Target {
  std::string name;    // the target
  std::string source;  // the file holding the old release (the target itself when in place)
  Bytes old_file;      // the source's content
  Bytes new_file;      // the target's content once patched
  bool in_place() const { return source == name; }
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

// Three entries: a program with a block appended behind it (carried to the
// new release), a data file, and a new file made from a separate source.
// Each is more than one buffer long, so the work file is written in pieces.
Scenario three_entries(const std::string& work_dir) {
  const Bytes a = random_bytes(12000, 1), b = random_bytes(15000, 2), c = random_bytes(6000, 3);
  const Bytes block = random_bytes(500, 4);
  const Bytes a_new = changed(a, 50, 12500), b_new = changed(b, 40, 14000), c_new = changed(c, 30, 7000);
  Scenario s;
  s.targets = {{"A.EXE", "A.EXE", with_block(a, block), with_block(a_new, block)},
               {"B.DAT", "B.DAT", b, b_new},
               {"NEW.TXT", "C.TXT", c, c_new}};
  s.patch = make_patch({{.name = "A.EXE", .old_image = a, .new_image = a_new,
                         .old_date = kOldDate, .old_time = kOldTime},
                        {.name = "B.DAT", .old_image = b, .new_image = b_new,
                         .old_date = kOldDate, .old_time = kOldTime},
                        {.name = "NEW.TXT", .old_image = c, .new_image = c_new,
                         .old_date = kOldDate, .old_time = kOldTime}});
  s.work_dir = work_dir;
  if (!work_dir.empty()) s.args.push_back("-w" + work_dir + "/");
  s.args.insert(s.args.end(), {"p.bdf", "A.EXE", "B.DAT", "NEW.TXT;C.TXT"});
  return s;
}

// What a failing call does to the run, by what the call was for.
enum class Kind {
  WorkCreate,    // the work file cannot be made: run stopped
  Scratch,       // the delta stream's scratch file cannot be made: run stopped
  ScratchWrite,  // nor written: run stopped
  WorkWrite,     // the work file cannot be written, flushed or synced: run stopped
  SetAside,      // the old file cannot take the backup name: entry failed
  WorkRename,    // the work file cannot take the target's name: entry failed
  DirSync,       // the directory cannot be synced after the swap: the entry stands
  BackupRemove,  // the set-aside old file cannot be deleted
  WorkRemove,    // the work file cannot be deleted after the copy (-w)
  TargetCreate,  // the target cannot be opened for the copy (-w): entry failed
  TargetWrite,   // the copy onto the target fails (-w): entry failed, target incomplete
};

struct Expected {
  Kind kind;
  size_t entry;         // the entry whose step failed
  std::string message;  // what the run writes for it
  std::string work{};   // that entry's work file
};

bool is_work_path(const std::string& path) { return path.find("_T_") != std::string::npos; }

// Classifies call k of the clean run; the entry is counted by the work
// files created before it.
Expected classify(const std::vector<Call>& calls, size_t k, const Scenario& s, std::string& work);

Expected expected_for(const std::vector<Call>& calls, size_t k, const Scenario& s) {
  std::string work;
  Expected e = classify(calls, k, s, work);
  e.work = work;
  return e;
}

Expected classify(const std::vector<Call>& calls, size_t k, const Scenario& s, std::string& work) {
  size_t entry = 0;
  bool seen_work = false;
  for (size_t j = 0; j <= k; ++j) {
    if (calls[j].point == FaultPoint::Create && is_work_path(calls[j].path)) {
      if (seen_work) ++entry;
      seen_work = true;
      work = calls[j].path;
    }
  }
  const Target& t = s.targets.at(entry);
  const std::string backup = t.name.substr(0, t.name.find('.')) + ".000";
  const Call& c = calls[k];
  const bool on_work = is_work_path(c.path);
  switch (c.point) {
    case FaultPoint::Create:
      if (on_work) return {Kind::WorkCreate, entry, work + ": Input/output error\n"};
      return {Kind::TargetCreate, entry, t.name + ": Input/output error\n"};
    case FaultPoint::Scratch: return {Kind::Scratch, entry, "Brindlex: Input/output error\n"};
    case FaultPoint::Write:
    case FaultPoint::Flush:
    case FaultPoint::Sync:
      if (c.path.empty()) return {Kind::ScratchWrite, entry, "Brindlex: No space left on device\n"};
      if (on_work)
        return {Kind::WorkWrite, entry, "No space left on device\nBrindlex: error writing " + work + "\r\n"};
      if (c.path == t.name)
        return {Kind::TargetWrite, entry,
                t.name + ": No space left on device\nBrindlex: " + t.name +
                    " is incomplete; the new release is kept in " + work + "\r\n"};
      return {Kind::DirSync, entry, ""};
    case FaultPoint::Rename:
      if (on_work)
        return {Kind::WorkRename, entry,
                "\r\nBrindlex: error on renaming " + work + " to " + t.name + "\r\n"};
      return {Kind::SetAside, entry,
              "\r\nBrindlex: error renaming " + t.source + " to " + backup + "\r\n"};
    case FaultPoint::Remove:
      if (on_work) return {Kind::WorkRemove, entry, ""};
      return {Kind::BackupRemove, entry, ""};
  }
  return {Kind::DirSync, entry, ""};
}

bool stops_the_run(Kind k) {
  return k == Kind::WorkCreate || k == Kind::Scratch || k == Kind::ScratchWrite || k == Kind::WorkWrite;
}
bool entry_stands(Kind k) { return k == Kind::DirSync || k == Kind::BackupRemove || k == Kind::WorkRemove; }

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

  // Runs the scenario with the fault hook answering fail_at for the call
  // of that number (none: no call fails); notes every call.
  int run(const Scenario& s, std::optional<size_t> fail_at, std::vector<Call>* calls = nullptr) {
    lay_out(s);
    size_t n = 0;
    set_fault_hook([&](FaultPoint point, std::string_view path) {
      if (calls) calls->push_back({point, std::string(path)});
      return fail_at && n++ == *fail_at;
    });
    err_.clear();
    capture_console(&err_, nullptr);
    std::vector<std::string> args = s.args;
    args.insert(args.begin(), "brindlex");
    const int status = run_brindlex(args, "p.bdf");
    capture_console(nullptr, nullptr);
    set_fault_hook(nullptr);
    return status;
  }

  // Every target holds its old release (a new target: does not exist) or
  // its new one, dated as the patch says; every source is untouched.
  // Returns the targets that hold the new release.
  std::vector<bool> check_releases(const Scenario& s, const std::string& context,
                                   std::optional<size_t> excused = std::nullopt) {
    std::vector<bool> is_new;
    for (const Target& t : s.targets) {
      if (excused && &t == &s.targets[*excused]) {
        is_new.push_back(false);
        continue;
      }
      if (!t.in_place()) {
        EXPECT_EQ(read_file(t.source), t.old_file) << context << t.source;
      }
      if (!fs::exists(t.name)) {
        EXPECT_FALSE(t.in_place()) << context << t.name << " is gone";
        is_new.push_back(false);
        continue;
      }
      const Bytes got = read_file(t.name);
      const bool now_new = got == t.new_file;
      EXPECT_TRUE(now_new || (t.in_place() && got == t.old_file))
          << context << t.name << " holds neither release (" << got.size() << " bytes)";
      if (now_new) {
        EXPECT_EQ(dos_date_time_of(t.name), std::make_pair(kNewDate, kNewTime)) << context << t.name;
      }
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

    for (size_t k = 0; k < calls.size(); ++k) {
      const Expected want = expected_for(calls, k, s);
      const std::string context = "call " + std::to_string(k) + " (" + point_name(calls[k].point) +
                                  " " + calls[k].path + "), entry " + std::to_string(want.entry) +
                                  ": ";
      const int status = run(s, k);
      const std::string story = err_.substr(std::min(err_.size(), kBanner.size()));

      EXPECT_EQ(status, entry_stands(want.kind) ? 0 : 1) << context << story;
      if (!want.message.empty()) {
        if (stops_the_run(want.kind))
          EXPECT_TRUE(story.ends_with(want.message)) << context << story;
        else
          EXPECT_NE(story.find(want.message), std::string::npos) << context << story;
      }

      // Entries before the failing one are applied, the failing one is not
      // (unless the failure came after its swap), later ones are applied
      // unless the run stopped.
      std::optional<size_t> excused;
      if (want.kind == Kind::TargetWrite) {
        // The documented exception: the copy onto the target broke off, and
        // the work file keeps the only complete copy of the new release.
        excused = want.entry;
        EXPECT_EQ(read_file(want.work), s.targets[want.entry].new_file) << context;
        remove_file(want.work);
      }
      const std::vector<bool> is_new = check_releases(s, context, excused);
      for (size_t i = 0; i < s.targets.size(); ++i) {
        if (i == excused) continue;
        bool want_new = i < want.entry || (i == want.entry && entry_stands(want.kind)) ||
                        (i > want.entry && !stops_the_run(want.kind));
        EXPECT_EQ(is_new[i], want_new) << context << s.targets[i].name;
      }
      // A file that could not be deleted stays, holding a release (whether
      // the run names it is tested on its own below).
      std::vector<std::string> extra = leftovers(s);
      if (want.kind == Kind::BackupRemove || want.kind == Kind::WorkRemove) {
        const Target& t = s.targets[want.entry];
        const std::string kept = calls[k].path;
        if (std::erase(extra, kept) == 1) {
          EXPECT_EQ(read_file(kept), want.kind == Kind::BackupRemove ? t.old_file : t.new_file)
              << context;
        }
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
    set_fault_hook([&](FaultPoint, std::string_view) {
      states.push_back(snapshot(s));
      return false;
    });
    err_.clear();
    capture_console(&err_, nullptr);
    std::vector<std::string> args = s.args;
    args.insert(args.begin(), "brindlex");
    const int status = run_brindlex(args, "p.bdf");
    capture_console(nullptr, nullptr);
    set_fault_hook(nullptr);
    EXPECT_EQ(status, 0) << err_;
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
      err_.clear();
      capture_console(&err_, nullptr);
      std::vector<std::string> args = s.args;
      args.insert(args.begin(), "brindlex");
      const int status = run_brindlex(args, "p.bdf");
      capture_console(nullptr, nullptr);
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
        // A new release in place fails the time comparison; a separate
        // target that exists is not renamed over, but with -w overwritten.
        if (!was_new || (!t.in_place() && !s.work_dir.empty())) continue;
        all_applied = false;
        const std::string reason = t.in_place() ? "Brindlex: " + t.name + ": time comparison error\r\n"
                                                : "Brindlex: error on renaming ";
        EXPECT_NE(err_.find(reason), std::string::npos) << context << t.name << "\n" << err_;
      }
      if (!any_torn) {
        EXPECT_EQ(status, all_applied ? 0 : 1) << context << err_;
      }
      // What the crash left stays as it was; the rerun leaves nothing.
      DirState after = snapshot(s);
      for (const auto& [name, file] : state) {
        bool is_target = name == "p.bdf";
        for (const Target& t : s.targets) is_target = is_target || name == t.name || name == t.source;
        if (is_target) continue;
        EXPECT_TRUE(after.count(name) && after[name].data == file.data) << context << name;
        after.erase(name);
      }
      for (const auto& [name, file] : after) {
        bool known = name == "p.bdf";
        for (const Target& t : s.targets) known = known || name == t.name || name == t.source;
        EXPECT_TRUE(known) << context << "the rerun left " << name;
      }
    }
  }

  TempDir dir_;
  fs::path old_cwd_;
  std::string err_;
};

TEST_F(FaultTest, EveryFailurePointOfAMultiEntryPatch) { fail_every_call(three_entries("")); }

TEST_F(FaultTest, EveryFailurePointWithAWorkDirectory) { fail_every_call(three_entries("work")); }

TEST_F(FaultTest, ACrashAtAnyMomentOfAMultiEntryPatch) { crash_at_every_call(three_entries("")); }

TEST_F(FaultTest, ACrashAtAnyMomentWithAWorkDirectory) { crash_at_every_call(three_entries("work")); }

// Once the new release is in place, a file that cannot be deleted (the old
// release set aside under its backup name; with -w the work file) is no
// damage, but it stays behind, and the run must say so rather than leave it
// without a word.
TEST_F(FaultTest, AFileThatCannotBeDeletedAfterTheSwapIsNamed) {
  for (const std::string work_dir : {"", "work"}) {
    const Scenario s = three_entries(work_dir);
    std::vector<Call> calls;
    ASSERT_EQ(run(s, std::nullopt, &calls), 0) << err_;
    size_t k = 0;
    while (k < calls.size() && calls[k].point != FaultPoint::Remove) ++k;
    ASSERT_LT(k, calls.size());
    const std::string kept = calls[k].path;  // A.000, or work/_T_00001.TMP
    run(s, k);
    ASSERT_TRUE(fs::exists(kept)) << kept;
    EXPECT_NE(err_.find(kept), std::string::npos) << kept << " left without a word:\n" << err_;
  }
}

}  // namespace
}  // namespace brindlex
