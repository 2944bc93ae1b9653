#include "maker/cli.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/chain.h"
#include "driver/applier_mark.h"
#include "files/stored_path.h"
#include "maker/base_choice.h"
#include "maker/entry_maker.h"
#include "maker/entry_name.h"
#include "maker/listing.h"
#include "maker/packing.h"
#include "maker/patch_output.h"
#include "platform/platform.h"

namespace brindlex {
namespace {

constexpr uint64_t kMaxFile = 0xFFFFFFFF;  // the format's lengths are 32-bit

const char kHelp[] =
    "Usage: brindlex-make [OPTION]... OLD NEW [OLD NEW]... -o PATCH\n"
    "       brindlex-make [OPTION]... OLDDIR NEWDIR -o PATCH\n"
    "       brindlex-make --list PATCH\n"
    "\n"
    "Makes a patch that brings each OLD file up to its NEW release, checks that\n"
    "the patch rebuilds every NEW file exactly, and writes it as a patch file or\n"
    "as a self-contained patch program. Given two directories, it makes a tree\n"
    "patch: one entry for every file of NEWDIR, in any subdirectory, that differs\n"
    "from its counterpart in OLDDIR or is new, and one for every file that is\n"
    "only in OLDDIR, which the patch removes.\n"
    "\n"
    "  -o, --output=FILE      write the patch to FILE: a patch file, which gets the\n"
    "                         extension .bdf (the one brindlex looks for) when it\n"
    "                         has none; with -x a program, named as given\n"
    "  -x, --executable       write a self-contained patch program: a copy of\n"
    "                         brindlex with the patch appended\n"
    "      --stub=FILE        the brindlex program to copy (default: the one\n"
    "                         beside brindlex-make); only a brindlex applier\n"
    "  -n, --name=NAME        store NAME (8.3 form) for the next pair's entry instead\n"
    "                         of the NEW file's name; an empty NAME stores none\n"
    "      --no-names         store no names: the file to patch is then named on\n"
    "                         brindlex's command line\n"
    "  -b, --block=ID         the next pair patches the appended block ID (a number,\n"
    "                         0x... for hex) that both files carry in their chains\n"
    "      --time-check       store the old files' dates and times, which brindlex\n"
    "                         then compares (default: zeros, no comparison: the\n"
    "                         length and checksums identify the release, and a\n"
    "                         stored local time fails in another time zone or\n"
    "                         after a copy that did not keep times)\n"
    "  -T, --no-time-check    store zeros for them (the default)\n"
    "  -S, --no-stamp         do not carry a stamp block over\n"
    "      --classic          write classic entries, which appliers that know only\n"
    "                         them read (default: compact entries, smaller and\n"
    "                         faster to apply); of two directories only the files\n"
    "                         with 8.3 names directly in them, present in both\n"
    "  -j, --threads=N        use N threads (default: one per processor)\n"
    "  -q, --quiet            show no progress and no summary\n"
    "  -l, --list=PATCH       list what a patch file or patch program holds\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on bad usage.\n";

void say(const std::string& text) { write_err_text("brindlex-make: " + text + "\n"); }
// text, ": " and the system's reason.
void say_errno(const std::string& text) { report_error("brindlex-make: " + text); }

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ------------------------------------------------------------ command line

struct PairArgs {
  std::string old_path;
  std::string new_path;
  std::optional<std::string> name;  // --name before the pair
  uint16_t block_id = 0;            // --block before the pair
  // A tree patch's entry: its path, what it does (a new file has no old
  // path, a removed one no new path) and the permission bits stored.
  CompactTarget target{};
};

struct Settings {
  std::string output;
  bool program = false;
  std::string stub;
  bool no_names = false;
  bool time_check = false;
  bool no_stamp = false;
  bool classic = false;
  unsigned threads = 0;
  bool quiet = false;
  std::optional<std::string> list;
  std::vector<PairArgs> pairs;
};

enum class Parsed { Run, Help, Version, List, Usage };

enum LongOnly { kStub = 256, kNoNames, kClassic, kTimeCheck };

std::optional<unsigned long> parse_number(const char* text, unsigned long most) {
  if (!text || !*text || *text == '-' || *text == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > most) return std::nullopt;
  return v;
}

Parsed usage(const std::string& text) {
  say(text);
  write_err_text("Try 'brindlex-make --help' for more information.\n");
  return Parsed::Usage;
}

Parsed parse(int argc, char** argv, Settings& s) {
  static const option kLong[] = {
      {"output", required_argument, nullptr, 'o'},
      {"executable", no_argument, nullptr, 'x'},
      {"stub", required_argument, nullptr, kStub},
      {"name", required_argument, nullptr, 'n'},
      {"no-names", no_argument, nullptr, kNoNames},
      {"block", required_argument, nullptr, 'b'},
      {"no-time-check", no_argument, nullptr, 'T'},
      {"time-check", no_argument, nullptr, kTimeCheck},
      {"no-stamp", no_argument, nullptr, 'S'},
      {"classic", no_argument, nullptr, kClassic},
      {"threads", required_argument, nullptr, 'j'},
      {"quiet", no_argument, nullptr, 'q'},
      {"list", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // start afresh (run_maker may run more than once in a process)
  opterr = 0;
  bool help = false;
  bool version = false;
  size_t operands = 0;
  std::optional<std::string> pending_name;
  uint16_t pending_block = 0;  // 0: none
  // '-': operands come back in order as 1, so --name and --block can apply
  // to the pair that follows them; ':': a missing argument comes back as ':'.
  for (int c; (c = getopt_long(argc, argv, "-:o:xn:b:TSj:ql:hV", kLong, nullptr)) != -1;) {
    switch (c) {
      case 1:
        if (operands % 2 == 0) {
          s.pairs.push_back({optarg, "", pending_name, pending_block, {}});
          pending_name.reset();
          pending_block = 0;
        } else {
          s.pairs.back().new_path = optarg;
        }
        ++operands;
        break;
      case 'o': s.output = optarg; break;
      case 'x': s.program = true; break;
      case kStub: s.stub = optarg; break;
      case 'n': pending_name = optarg; break;
      case kNoNames: s.no_names = true; break;
      case 'b': {
        const auto id = parse_number(optarg, 0xFFFF);
        if (!id || *id == 0) return usage("invalid block id '" + std::string(optarg) + "' (1 to 0xFFFF)");
        pending_block = static_cast<uint16_t>(*id);
        break;
      }
      case 'T': s.time_check = false; break;
      case kTimeCheck: s.time_check = true; break;
      case 'S': s.no_stamp = true; break;
      case kClassic: s.classic = true; break;
      case 'j': {
        const auto n = parse_number(optarg, 1024);
        if (!n || *n == 0) return usage("invalid thread count '" + std::string(optarg) + "'");
        s.threads = static_cast<unsigned>(*n);
        break;
      }
      case 'q': s.quiet = true; break;
      case 'l': s.list = optarg; break;
      case 'h': help = true; break;
      case 'V': version = true; break;
      case ':': return usage("option '" + std::string(argv[optind - 1]) + "' needs an argument");
      default: return usage("unknown option '" + std::string(argv[optind - 1]) + "'");
    }
  }
  if (help) return Parsed::Help;
  if (version) return Parsed::Version;
  if (s.list) {
    if (operands != 0 || !s.output.empty()) return usage("--list takes no other files");
    return Parsed::List;
  }
  if (pending_name || pending_block != 0)
    return usage("--name and --block go before the pair they apply to");
  if (operands == 0) return usage("no files given");
  if (operands % 2 != 0) return usage("OLD and NEW files come in pairs");
  if (s.output.empty()) return usage("no output given (-o PATCH)");
  if (!s.stub.empty() && !s.program) return usage("--stub needs --executable");
  if (s.no_names)
    for (const auto& p : s.pairs)
      if (p.name) return usage("--name and --no-names exclude each other");
  return Parsed::Run;
}

// ------------------------------------------------------------ progress

// One line, rewritten in place, while standard error is a terminal.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void show(const std::string& label, MakeStage stage, uint64_t done, uint64_t total) {
    if (!shown_) return;
    static const char* const kStages[] = {"indexing", "scanning", "coding", "checking"};
    std::string text = "brindlex-make: " + label + ": " + kStages[static_cast<int>(stage)];
    if (stage == MakeStage::Scanning && total != 0) text += " " + std::to_string(done * 100 / total) + "%";
    if (text == last_) return;
    std::string line = "\r";
    line += text;
    if (last_.size() > text.size()) line.append(last_.size() - text.size(), ' ');
    write_err_text(line);
    last_ = text;
  }
  void clear() {
    if (!shown_ || last_.empty()) return;
    std::string line = "\r";
    line.append(last_.size(), ' ');
    line += "\r";
    write_err_text(line);
    last_.clear();
  }

 private:
  bool shown_;
  std::string last_;
};

// ------------------------------------------------------------ files

// Opens an input file, saying why when it cannot.
StreamPtr open_input(const std::string& path) {
  if (is_directory(path)) {
    say(path + " is a directory, not a file");
    return nullptr;
  }
  StreamPtr in = open_read(path);
  if (!in) say_errno("cannot open " + path);
  return in;
}

// Reads a whole file, saying why when it cannot.
bool load_file(const std::string& path, std::vector<uint8_t>& data) {
  StreamPtr in = open_input(path);
  if (!in) return false;
  const auto length = file_length(*in);
  if (!length) {
    say_errno("cannot read " + path);
    return false;
  }
  if (*length > kMaxFile) {
    say(path + " is 4 GiB or larger; a patch describes files shorter than 4 GiB");
    return false;
  }
  data.resize(*length);
  if (read_block(*in, data.data(), data.size()) != data.size() || stream_error(*in)) {
    say_errno("cannot read " + path);
    return false;
  }
  return true;
}

// The body (the block without its trailer) of the block with this id.
bool load_block_body(const std::string& path, uint16_t id, std::vector<uint8_t>& body) {
  std::vector<uint8_t> whole;
  if (!load_file(path, whole)) return false;
  StreamPtr in = open_memory(whole);
  BlockTrailer trailer;
  const uint32_t at = in ? find_block_by_id(*in, trailer, id) : 0;
  if (at == 0) {
    char text[64];
    std::snprintf(text, sizeof text, " carries no appended block with id 0x%04X", id);
    say(path + text);
    return false;
  }
  body.assign(whole.begin() + at, whole.begin() + at + (trailer.length - kTrailerSize));
  return true;
}

std::optional<FileDateTime> file_time(const std::string& path, const char* option_hint) {
  const auto t = get_path_time(path);
  if (!t)
    say("cannot store the date and time of " + path +
        " (a patch holds dates from 1980 to 2107)" + option_hint);
  return t;
}

// The patch file name with ".bdf" added when its last component has no
// extension, as brindlex adds it to the name it is given.
std::string with_patch_extension(const std::string& output) {
  const size_t slash = output.find_last_of('/');
  const size_t dot = output.find_last_of('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return has_ext ? output : output + ".bdf";
}

// The output may only be a new name or a regular file that no input of the
// run is (under any of its names): the rename that puts the patch in place
// would destroy an input, and a device, a FIFO or a link would be replaced
// by a regular file.
bool output_allowed(const std::string& output, const std::vector<std::string>& inputs) {
  const auto out = path_identity(output, false);
  if (!out) return true;  // the probe below says why it cannot be written
  switch (out->kind) {
    case PathKind::Missing: return true;
    case PathKind::Directory: say(output + " is a directory; give the patch a file name"); return false;
    case PathKind::Link:
      say(output + " is a link; the patch would replace it, not write where it leads; give the "
                   "patch a new name or that of a regular file");
      return false;
    case PathKind::Other:
      say(output + " is not a regular file (a device, a FIFO or a socket); give the patch a new "
                   "name or that of a regular file");
      return false;
    case PathKind::Regular: break;
  }
  for (const std::string& input : inputs) {
    const auto in = path_identity(input, true);
    if (in && in->kind != PathKind::Missing && in->device == out->device && in->inode == out->inode) {
      say(output + (output == input ? "" : " is the same file as " + input + ", which") +
          " is an input of this patch; writing the patch there would destroy it; give the patch "
          "another name");
      return false;
    }
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Creates and removes a file in the output's directory, so that an
// unwritable target is reported before the long work.
bool output_writable(const std::string& output) {
  std::string probe;
  StreamPtr s = create_unique_file(directory_of(output), "brindlex-make", probe);
  if (!s) {
    say_errno("cannot write " + output);
    return false;
  }
  close_stream(s);
  remove_file(probe);
  return true;
}

// ------------------------------------------------------------ the entries

struct Job {
  PairArgs pair;
  PatchEntry fields;  // name, dates and times, block id
};

// Turns directories into pairs: one for every file of new_dir whose
// counterpart in old_dir differs.
bool expand_directories(const std::string& old_dir, const std::string& new_dir, bool quiet,
                        std::vector<PairArgs>& pairs) {
  const auto old_names = list_directory(old_dir);
  const auto new_names = list_directory(new_dir);
  if (!old_names || !new_names) {
    say_errno("cannot read the directory " + (old_names ? new_dir : old_dir));
    return false;
  }
  const std::set<std::string> in_old(old_names->begin(), old_names->end());
  const std::set<std::string> in_new(new_names->begin(), new_names->end());
  const auto old_root = resolved_path(old_dir);
  const auto new_root = resolved_path(new_dir);
  if (!old_root || !new_root) {
    say_errno("cannot read the directory " + (old_root ? new_dir : old_dir));
    return false;
  }
  // A link is followed only while it stays inside its directory: one that
  // leads elsewhere would put a file from outside the release (its
  // contents, for a new file) into the patch.
  auto stays_inside = [&](const std::string& path, const std::string& dir, const std::string& root) {
    const auto id = path_identity(path, false);
    if (!id || id->kind != PathKind::Link) return true;
    const auto target = resolved_path(path);
    if (target && target->starts_with(root + "/")) return true;
    say(path + " is a link that leads outside " + dir + (target ? " (to " + *target + ")" : "") +
        "; a patch of two directories takes only what lies inside them; no patch written");
    return false;
  };
  bool ok = true;
  for (const std::string& name : *new_names) {
    const std::string new_path = join_path(new_dir, name);
    const std::string old_path = join_path(old_dir, name);
    if (!stays_inside(new_path, new_dir, *new_root) ||
        (in_old.count(name) && !stays_inside(old_path, old_dir, *old_root))) {
      ok = false;
      continue;
    }
    if (is_directory(new_path)) {
      say("skipping the directory " + new_path +
          ": a classic patch covers the files of one directory (a tree needs a compact patch: "
          "leave out --classic)");
      continue;
    }
    if (!in_old.count(name)) {
      say("only in " + new_dir + ": " + name +
          " (a classic patch cannot create a file; a compact one can: leave out --classic)");
      continue;
    }
    if (is_directory(old_path)) {
      say(old_path + " is a directory but " + new_path + " is not");
      ok = false;
      continue;
    }
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    if (!load_file(old_path, a) || !load_file(new_path, b)) {
      ok = false;
      continue;
    }
    if (a == b) {
      if (!quiet) say(name + " is the same in both directories");
      continue;
    }
    pairs.push_back({old_path, new_path, std::nullopt, 0, {}});
  }
  for (const std::string& name : *old_names)
    if (!in_new.count(name) && !is_directory(join_path(old_dir, name)))
      say("only in " + old_dir + ": " + name +
          " (a classic patch cannot delete a file; a compact one can: leave out --classic)");
  return ok;
}

// The regular files of a tree by their paths below its root ('/'-separated),
// and its directories. A link that leads to a regular file inside the tree
// stands for that file; what a patch cannot store (a special file, a link
// that leads outside or to a directory, a name no stored path may have) is
// refused, each with a message.
struct TreeListing {
  std::map<std::string, std::string> files;  // path -> the file on disk
  std::set<std::string> directories;
};

bool walk_tree(const std::string& root, const std::string& root_real, const std::string& dir,
               const std::string& rel, TreeListing& tree) {
  const auto names = list_directory(dir);
  if (!names) {
    say_errno("cannot read the directory " + dir);
    return false;
  }
  bool ok = true;
  for (const std::string& name : *names) {
    const std::string full = join_path(dir, name);
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const StoredPathVerdict verdict = check_stored_path(path);
    if (verdict != StoredPathVerdict::Ok) {
      say(full + ": a patch cannot store this path (" + std::string(stored_path_problem(verdict)) + ")");
      ok = false;
      continue;
    }
    const auto id = path_identity(full, false);
    if (!id) {
      say_errno("cannot read " + full);
      ok = false;
      continue;
    }
    switch (id->kind) {
      case PathKind::Directory:
        tree.directories.insert(path);
        ok = walk_tree(root, root_real, full, path, tree) && ok;
        break;
      case PathKind::Regular: tree.files[path] = full; break;
      case PathKind::Link: {
        const auto real = resolved_path(full);
        const auto target = path_identity(full, true);
        if (!real || !real->starts_with(root_real + "/")) {
          say(full + " is a symbolic link that leads outside " + root + "; a patch cannot store it");
          ok = false;
        } else if (!target || target->kind != PathKind::Regular) {
          say(full + " is a symbolic link to a directory or special file; a patch cannot store it");
          ok = false;
        } else {
          tree.files[path] = full;  // the file it leads to, as a file of its own
        }
        break;
      }
      default:
        say(full + " is a special file (a device, a FIFO or a socket); a patch cannot store it");
        ok = false;
    }
  }
  return ok;
}

// Turns two directory trees into the pairs of a tree patch: a file that
// differs (or whose permission bits do) is patched, a file only in new_dir
// is created, one only in old_dir removed.
bool expand_tree(const std::string& old_dir, const std::string& new_dir, bool quiet,
                 std::vector<PairArgs>& pairs) {
  TreeListing old_tree, new_tree;
  const auto old_real = resolved_path(old_dir), new_real = resolved_path(new_dir);
  if (!old_real || !new_real) {
    say_errno("cannot read the directory " + (old_real ? new_dir : old_dir));
    return false;
  }
  bool ok = walk_tree(old_dir, *old_real, old_dir, "", old_tree);
  ok = walk_tree(new_dir, *new_real, new_dir, "", new_tree) && ok;
  if (!ok) return false;
  for (const auto& [path, new_file] : new_tree.files) {
    const auto old = old_tree.files.find(path);
    const auto new_mode = path_mode(new_file);
    if (!new_mode) {
      say_errno("cannot read " + new_file);
      ok = false;
      continue;
    }
    if (old == old_tree.files.end()) {
      if (old_tree.directories.count(path)) {
        say(join_path(old_dir, path) + " is a directory but " + new_file + " is not");
        ok = false;
        continue;
      }
      pairs.push_back({"", new_file, std::nullopt, 0, {kCompactCreate, path, *new_mode}});
      continue;
    }
    std::vector<uint8_t> a, b;
    const auto old_mode = path_mode(old->second);
    if (!old_mode || !load_file(old->second, a) || !load_file(new_file, b)) {
      ok = false;
      continue;
    }
    if (a == b && *old_mode == *new_mode) {
      if (!quiet) say(path + " is the same in both trees");
      continue;
    }
    // The new release keeps the installed file's bits unless they changed.
    pairs.push_back({old->second, new_file, std::nullopt, 0,
                     {kCompactPatch, path, *old_mode == *new_mode ? 0u : *new_mode}});
  }
  for (const auto& [path, old_file] : old_tree.files) {
    if (new_tree.files.count(path)) continue;
    if (new_tree.directories.count(path)) {
      say(old_file + " is a file but " + join_path(new_dir, path) + " is a directory");
      ok = false;
      continue;
    }
    pairs.push_back({old_file, "", std::nullopt, 0, {kCompactRemove, path, 0}});
  }
  if (!ok) return false;
  // Directories: an empty one of the new tree is made (unless the old tree
  // has it empty too, as nothing then takes it away), and one the new tree
  // no longer has is removed once the run has emptied it.
  const auto holds_anything = [](const TreeListing& tree, const std::string& dir) {
    const std::string below = dir + "/";
    const auto f = tree.files.lower_bound(below);
    if (f != tree.files.end() && f->first.starts_with(below)) return true;
    const auto d = tree.directories.lower_bound(below);
    return d != tree.directories.end() && d->starts_with(below);
  };
  for (const std::string& dir : new_tree.directories) {
    if (holds_anything(new_tree, dir)) continue;
    if (old_tree.directories.count(dir) && !holds_anything(old_tree, dir)) continue;
    pairs.push_back({"", "", std::nullopt, 0, {kCompactMakeDir, dir, 0}});
  }
  for (const std::string& dir : old_tree.directories)
    if (!new_tree.directories.count(dir))
      pairs.push_back({"", "", std::nullopt, 0, {kCompactRemoveDir, dir, 0}});
  return ok;
}

// Names, dates and times of every entry, checked before any long work.
bool prepare_jobs(const Settings& s, std::vector<Job>& jobs) {
  bool ok = true;
  std::vector<std::string> redated;  // new releases dated where a patch cannot
  for (const PairArgs& p : s.pairs) {
    Job job{p, PatchEntry{}};
    job.fields.block_id = p.block_id;
    for (const std::string* path : {&p.old_path, &p.new_path}) {
      if (path->empty()) continue;  // a tree's new or removed file
      if (is_directory(*path)) {
        say(*path + " is a directory; give two files or two directories");
        ok = false;
      } else if (!file_exists(*path)) {
        errno = ENOENT;
        say_errno("cannot open " + *path);
        ok = false;
      }
    }
    if (!ok) continue;
    if (p.block_id == 0) {
      // A block entry is named by brindlex's first file argument and keeps
      // its file's date, so it stores neither. A tree's entry is named by
      // its path.
      const std::string name = p.name ? *p.name : base_name(p.new_path);
      if (p.target.path.empty() && !s.no_names && !name.empty()) {
        const auto packed = pack_entry_name(name);
        if (!packed) {
          say("\"" + name +
              "\" is no 8.3 name (up to 8 characters, a dot and up to 3, without blanks or "
              "\"*+,./:;<=>?[\\]|); give one with --name NAME before the pair, or store none "
              "with --no-names (the file is then named on brindlex's command line)");
          ok = false;
        } else {
          job.fields.name = *packed;
        }
      }
      if (s.time_check && !p.old_path.empty()) {
        const auto t = file_time(p.old_path, "; leave out --time-check to store zeros instead");
        if (!t) ok = false;
        else {
          job.fields.old_date = dos_date(*t);
          job.fields.old_time = dos_time(*t);
        }
      }
      bool moved = false;
      // An entry that deletes a file has no new release to date.
      const auto t = p.new_path.empty() ? std::optional<FileDateTime>(0)
                                        : get_path_time_nearest(p.new_path, moved);
      if (!t) {
        say_errno("cannot read the date and time of " + p.new_path);
        ok = false;
      } else {
        job.fields.new_date = dos_date(*t);
        job.fields.new_time = dos_time(*t);
        if (moved) redated.push_back(p.new_path);
      }
    }
    jobs.push_back(job);
  }
  if (!redated.empty()) {
    std::string text = "a patch holds dates from 1980 to 2107; the new release";
    text += redated.size() == 1 ? " " : "s ";
    for (size_t i = 0; i < redated.size(); ++i) text += (i ? ", " : "") + redated[i];
    text += redated.size() == 1 ? " is" : " are";
    text += " dated outside and will get the nearest date it holds (1980-01-01 00:00:00 or "
            "2107-12-31 23:59:58)";
    say(text);
  }
  return ok;
}

// Entries for one name are tried in order, and the applier passes over an
// entry whose old date or length does not match only when a later one has
// the name; a checksum that does not match stops the run. So a later
// entry's old file must differ from an earlier one's in length, or in the
// date when the earlier one stores one. False (after saying which) when two
// entries cannot be told apart.
bool entries_distinguishable(const std::vector<Job>& jobs,
                             const std::vector<std::vector<uint8_t>>& sections) {
  for (size_t j = 1; j < sections.size(); ++j) {
    const PatchEntry later = read_entry(sections[j].data());
    for (size_t i = 0; i < j; ++i) {
      const PatchEntry earlier = read_entry(sections[i].data());
      // A tree patch's entries are found by their paths, each its own.
      if (!jobs[i].pair.target.path.empty() || !jobs[j].pair.target.path.empty()) continue;
      if (entry_name_text(earlier.name) != entry_name_text(later.name) ||
          earlier.old_length != later.old_length)
        continue;
      const bool dated = earlier.old_date != 0 || earlier.old_time != 0;
      if (dated && (earlier.old_date != later.old_date || earlier.old_time != later.old_time))
        continue;
      const std::string name = entry_name_text(earlier.name);
      say("entries " + std::to_string(i + 1) + " (" + jobs[i].pair.old_path + ") and " +
          std::to_string(j + 1) + " (" + jobs[j].pair.old_path + ") are both for " +
          (name.empty() ? std::string("the file named on brindlex's command line") : name) +
          ", and their old files have the same length" +
          (dated ? " and date" : " (no dates stored)") + ": brindlex would try entry " +
          std::to_string(i + 1) + " on the old file of entry " + std::to_string(j + 1) +
          " and stop at its checksum; give the old files different dates" +
          (dated ? "" : " and store them with --time-check") +
          ", or make two patches; no patch written");
      return false;
    }
  }
  return true;
}

std::string percent_of(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

// An earlier entry of the patch whose new release an entry may be built on,
// or a later one that removes a file whose old release it may be built on.
struct BaseOffer {
  size_t entry;  // its place in the patch, from 0
  std::span<const uint8_t> new_image;  // or the removed file's old release
  std::string path;
  bool removed = false;
};

// Makes one entry's section; false (after saying why) when it cannot. Each
// base offered is tried, and the smallest section kept.
bool make_job(const Settings& s, const Job& job, Progress& progress,
              std::vector<std::vector<uint8_t>>& sections,
              const std::vector<BaseOffer>& bases = {}) {
  const PairArgs& p = job.pair;
  std::vector<uint8_t> old_image;
  std::vector<uint8_t> new_image;
  if (p.block_id != 0) {
    if (!load_block_body(p.old_path, p.block_id, old_image) ||
        !load_block_body(p.new_path, p.block_id, new_image))
      return false;
  } else if ((!p.old_path.empty() && !load_file(p.old_path, old_image)) ||
             (!p.new_path.empty() && !load_file(p.new_path, new_image))) {
    return false;
  }
  if (p.target.operation == kCompactMakeDir || p.target.operation == kCompactRemoveDir) {
    sections.push_back(write_directory_section(job.fields, p.target.path, p.target.operation,
                                               p.target.mode));
    if (!s.quiet)
      say(p.target.path + (p.target.operation == kCompactMakeDir
                               ? ": an empty directory, made"
                               : ": a directory the new tree no longer has, removed when empty"));
    return true;
  }
  if (p.target.operation == kCompactRemove) {
    MadeEntry made = make_remove_entry(old_image, job.fields, p.target.path);
    if (made.status != MakeStatus::Made) {
      say(p.old_path + ": the entry would be too large for the patch format");
      return false;
    }
    if (!s.quiet)
      say(p.target.path + ": removed, " + std::to_string(made.section.size()) + " bytes");
    sections.push_back(std::move(made.section));
    return true;
  }

  EntryRequest request{old_image, new_image, job.fields, !s.no_stamp, p.target};
  MakeOptions options;
  options.classic = s.classic;
  options.diff.threads = s.threads;
  options.match.threads = s.threads;
  const std::string label = p.target.path.empty() ? base_name(p.new_path) : p.target.path;
  options.progress = [&](MakeStage stage, uint64_t done, uint64_t total) {
    progress.show(label, stage, done, total);
  };
  MadeEntry made = make_entry(request, options);
  const BaseOffer* chosen = nullptr;
  for (const BaseOffer& base : bases) {
    if (made.status != MakeStatus::Made) break;
    EntryRequest on_base = request;
    on_base.target.has_base = true;
    on_base.target.base_entry = base.entry;
    on_base.target.base_is_removed = base.removed;
    on_base.base_image = base.new_image;
    MadeEntry tried = make_entry(on_base, options);
    if (tried.status == MakeStatus::Made && tried.section.size() < made.section.size()) {
      made = std::move(tried);
      chosen = &base;
    }
  }
  progress.clear();

  switch (made.stamp) {
    case StampUse::NotInNew:
      say(p.old_path + " carries a stamp block but " + p.new_path + " has none; none is carried over");
      break;
    case StampUse::OutOfNew:
      say("the stamp block of " + p.new_path + " runs past its end; none is carried over");
      break;
    default: break;
  }
  switch (made.status) {
    case MakeStatus::Made: break;
    case MakeStatus::TooLarge:
      say(p.new_path + ": the entry would be too large for the patch format");
      return false;
    case MakeStatus::NotRebuilt:
      say("internal error: the entry made for " + p.new_path +
          " does not rebuild it exactly; no patch written");
      return false;
    case MakeStatus::StampUnsafe: {
      std::string text = "bytes of " + p.new_path +
                         " would depend on the installation-specific stamp bytes of " +
                         p.old_path + " (its stamp block at offset " +
                         std::to_string(made.old_stamp_offset) + "), so installations whose stamp " +
                         "bytes differ would not get " + p.new_path + "; ";
      if (made.stamp == StampUse::Carried)
        text += "--no-stamp makes the patch without carrying the stamp block over, ";
      else if (!is_compact(made.entry) && made.old_stamp_offset + 4 < 8)
        text += "the block lies in the first eight bytes, which a classic entry pairs with the "
                "old file's; a compact entry (without --classic) can serve those installations, ";
      else
        text += "make the patch from an old file without a stamp block, or with --block from the "
                "appended block that holds it; ";
      say(text + "no patch written");
      return false;
    }
  }
  if (!s.quiet) {
    std::string text = label + ": " + std::to_string(made.section.size()) + " bytes for " +
                       std::to_string(new_image.size()) + " (" +
                       percent_of(made.section.size(), new_image.size()) + "), ";
    if (p.target.operation == kCompactCreate)
      text += "compact, a new file";
    else if (is_compact(made.entry))
      text += made.renames ? "compact, renamed identifiers (" + std::to_string(made.renames) + " pairs)"
                           : "compact";
    else
      text += "escape threshold " + std::to_string(static_cast<int16_t>(made.entry.escape_threshold));
    if (made.stamp == StampUse::Carried) text += ", stamp block carried";
    if (chosen) text += (chosen->removed ? ", built on the old release of " : ", built on ") + chosen->path;
    say(text);
  }
  sections.push_back(std::move(made.section));
  return true;
}

// Puts a tree's jobs in the order that lets an entry be built on the new
// release of an earlier one, and names for each job the earlier ones worth
// a trial as its base (candidates, by their new places); new_images holds
// every job's new release by its new place. A new release that carries a
// stamp block is no base: its installed bytes differ from installation to
// installation.
bool plan_tree_bases(std::vector<Job>& jobs, std::vector<std::vector<uint8_t>>& new_images,
                     std::vector<std::vector<size_t>>& candidates,
                     std::vector<std::optional<size_t>>& removed) {
  std::vector<BaseInput> inputs(jobs.size());
  std::vector<std::vector<uint8_t>> images(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const PairArgs& p = jobs[i].pair;
    BaseInput& in = inputs[i];
    in.path = p.target.path;
    if (p.target.operation == kCompactRemove) {
      std::vector<uint8_t> old_image;
      if (!load_file(p.old_path, old_image)) return false;
      in.removes = true;
      in.old_sketch = sketch_of(old_image);
      continue;
    }
    if (p.target.operation != kCompactPatch && p.target.operation != kCompactCreate) continue;
    std::vector<uint8_t> old_image;
    if ((!p.old_path.empty() && !load_file(p.old_path, old_image)) || !load_file(p.new_path, images[i]))
      return false;
    in.builds = true;
    in.may_be_base = !image_checksum(images[i]).has_stamp;
    in.old_sketch = sketch_of(old_image);
    in.new_sketch = sketch_of(images[i]);
    in.new_size = images[i].size();
  }
  const BasePlan plan = plan_bases(inputs);
  std::vector<size_t> place(jobs.size());
  for (size_t k = 0; k < plan.order.size(); ++k) place[plan.order[k]] = k;
  std::vector<Job> ordered;
  new_images.clear();
  candidates.clear();
  removed.clear();
  for (size_t i : plan.order) {
    ordered.push_back(std::move(jobs[i]));
    new_images.push_back(std::move(images[i]));
    candidates.emplace_back();
    for (size_t c : plan.candidates[i]) candidates.back().push_back(place[c]);
    // A removed file's old release serves only entries before the removal.
    const std::optional<size_t> r = plan.removed[i];
    removed.push_back(r && place[*r] > ordered.size() - 1 ? std::optional(place[*r]) : std::nullopt);
  }
  jobs = std::move(ordered);
  return true;
}

// Where the program that a self-contained patch copies is: --stub's file,
// else brindlex beside brindlex-make. Empty (after saying why) when there is
// none.
std::string stub_location(const Settings& s, const char* argv0) {
  if (!s.stub.empty()) return s.stub;
  const std::string path = directory_of(own_executable_path(argv0 ? argv0 : "")) + "brindlex";
  if (!file_exists(path)) {
    say("cannot find the brindlex program beside brindlex-make (" + path +
        "); give it with --stub FILE");
    return "";
  }
  return path;
}

// The program that a self-contained patch copies: a brindlex applier,
// known by its mark, without a patch of its own.
bool load_stub(const std::string& path, std::vector<uint8_t>& stub) {
  if (!load_file(path, stub)) return false;
  const std::string mark = applier_mark_text();
  if (std::search(stub.begin(), stub.end(), mark.begin(), mark.end()) == stub.end()) {
    say(path + " is not a brindlex program (it lacks the mark that every brindlex applier "
               "carries); give the brindlex program with --stub");
    return false;
  }
  StreamPtr in = open_memory(stub);
  if (in && seek_last_block(*in)) {
    // A patch block begins with its first entry's record.
    uint8_t id[2] = {0, 0};
    const bool got = read_block(*in, id, 2) == 2;
    const int first = id[0] | id[1] << 8;
    if (got && (first == kEntryId || first == kCompactEntryId)) {
      say(path + " already carries a patch; give the plain brindlex program with --stub");
      return false;
    }
  }
  return true;
}

int list_patch(const std::string& path) {
  StreamPtr in = open_input(path);
  if (!in) return kMakerFailed;
  const PatchListing listing = read_patch_listing(*in);
  write_out_text(format_listing(listing, path));
  return listing.table == TableStatus::Ok && !listing.entries.empty() ? kMakerOk : kMakerFailed;
}

int make_patch(Settings& s, const char* argv0) {
  if (is_directory(s.output)) {
    say(s.output + " is a directory; give the patch a file name");
    return kMakerUsage;
  }
  if (!s.program) s.output = with_patch_extension(s.output);
  // Every file the run reads, which the output must not be.
  std::vector<std::string> inputs;
  std::string stub_path;
  if (s.program) {
    stub_path = stub_location(s, argv0);
    if (stub_path.empty()) return kMakerFailed;
    inputs.push_back(stub_path);
  }
  const bool directories = s.pairs.size() == 1 && is_directory(s.pairs[0].old_path) &&
                           is_directory(s.pairs[0].new_path);
  for (const PairArgs& p : s.pairs) {
    for (const std::string* path : {&p.old_path, &p.new_path}) {
      inputs.push_back(*path);
      if (!directories) continue;
      if (const auto names = list_directory(*path))
        for (const std::string& name : *names) inputs.push_back(join_path(*path, name));
    }
  }
  if (!output_allowed(s.output, inputs)) return kMakerUsage;

  if (directories) {
    const PairArgs dirs = s.pairs[0];
    if (dirs.name || dirs.block_id) {
      say("--name and --block apply to pairs of files, not to directories");
      return kMakerUsage;
    }
    s.pairs.clear();
    const bool expanded = s.classic ? expand_directories(dirs.old_path, dirs.new_path, s.quiet, s.pairs)
                                    : expand_tree(dirs.old_path, dirs.new_path, s.quiet, s.pairs);
    if (!expanded) return kMakerFailed;
    if (s.pairs.empty()) {
      say("no file of " + dirs.new_path + " differs from its counterpart; no patch written");
      return kMakerFailed;
    }
  }
  if (s.pairs.size() > (s.classic ? kMaxEntries : kMaxCompactPatchEntries)) {
    say(std::string(s.classic ? "a classic patch holds at most 99 entries"
                              : "a patch holds at most 65,535 entries") +
        ", and " + std::to_string(s.pairs.size()) + " were asked for");
    return kMakerFailed;
  }
  std::vector<Job> jobs;
  if (!prepare_jobs(s, jobs)) return kMakerFailed;
  std::vector<uint8_t> stub;
  if (s.program && !load_stub(stub_path, stub)) return kMakerFailed;
  if (!output_writable(s.output)) return kMakerFailed;

  Progress progress(!s.quiet && stderr_is_terminal());
  std::vector<std::vector<uint8_t>> sections;
  if (directories && !s.classic) {
    // A tree: entries may be built on the new release of an earlier one.
    std::vector<std::vector<uint8_t>> new_images;
    std::vector<std::vector<size_t>> candidates;
    std::vector<std::optional<size_t>> removed;
    if (!plan_tree_bases(jobs, new_images, candidates, removed)) return kMakerFailed;
    for (size_t i = 0; i < jobs.size(); ++i) {
      std::vector<BaseOffer> offers;
      for (size_t c : candidates[i])
        offers.push_back({c, new_images[c], jobs[c].pair.target.path});
      std::vector<uint8_t> removed_image;
      if (removed[i]) {
        const PairArgs& r = jobs[*removed[i]].pair;
        if (!load_file(r.old_path, removed_image)) return kMakerFailed;
        offers.push_back({*removed[i], removed_image, r.target.path, true});
      }
      if (!make_job(s, jobs[i], progress, sections, offers)) return kMakerFailed;
    }
  } else {
    for (const Job& job : jobs)
      if (!make_job(s, job, progress, sections)) return kMakerFailed;
  }
  if (!entries_distinguishable(jobs, sections)) return kMakerFailed;
  const size_t entries = sections.size();
  PackingResult packing;
  if (directories && !s.classic) {
    if (!pack_sections(sections, CompactCoding{}.level, packing)) {
      say("internal error: packed entries do not read back as they were written; no patch written");
      return kMakerFailed;
    }
    if (!s.quiet && packing.packs != 0)
      say(std::to_string(packing.packed) + " of the " + std::to_string(entries) +
          " entries packed together in " + std::to_string(packing.packs) +
          (packing.packs == 1 ? " section" : " sections"));
  }

  switch (write_patch_output(s.output, stub, sections, s.program)) {
    case OutputStatus::Written: break;
    case OutputStatus::TooLarge:
      say("the patch would be too large for one block of a patch program");
      return kMakerFailed;
    default:
      say_errno("cannot write " + s.output);
      return kMakerFailed;
  }
  if (!s.quiet) {
    uint64_t total = stub.size() + (s.program ? kTrailerSize : 0);
    for (const auto& sec : sections) total += sec.size();
    say("wrote " + s.output + (s.program ? " (self-contained patch program, " : " (patch file, ") +
        std::to_string(entries) + (entries == 1 ? " entry, " : " entries, ") +
        std::to_string(total) + " bytes)");
  }
  return kMakerOk;
}

}  // namespace

int run_maker(int argc, char** argv) {
  Settings settings;
  switch (parse(argc, argv, settings)) {
    case Parsed::Usage: return kMakerUsage;
    case Parsed::Help: write_out_text(kHelp); return kMakerOk;
    case Parsed::Version: write_out_text("brindlex-make " BRINDLEX_VERSION "\n"); return kMakerOk;
    case Parsed::List: return list_patch(*settings.list);
    case Parsed::Run: break;
  }
  return_large_blocks();
  try {
    return make_patch(settings, argc > 0 ? argv[0] : nullptr);
  } catch (const std::bad_alloc&) {
    say("out of memory");
  } catch (const std::length_error&) {
    say("a file is too large for the diff engine");
  } catch (const std::exception& e) {
    say(std::string("internal error: ") + e.what());
  }
  return kMakerFailed;
}

}  // namespace brindlex
