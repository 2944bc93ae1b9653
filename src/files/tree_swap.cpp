#include "files/tree_swap.h"

#include <cerrno>
#include <set>

namespace brindlex {
namespace {

void remove_noting(Directory& dir, const std::string& name,
                   std::vector<std::pair<std::string, int>>& not_removed) {
  if (name.empty() || remove_in(dir, name) || !exists_in(dir, name)) return;
  not_removed.emplace_back(path_in(dir, name), errno);
}

// One file's swap. A replaced file's old release changes places with the
// work file in one step; where the file system cannot exchange, it is
// renamed aside first and the work file renamed into its place.
bool swap_one(StagedFile& f) {
  Directory& dir = *f.dir;
  switch (f.kind) {
    case StagedKind::Replace:
      if (exchange_in(dir, f.work, f.name)) return true;
      if (errno != EINVAL) return false;
      f.aside = unique_name_in(dir);
      if (f.aside.empty() || !rename_in(dir, f.name, f.aside)) {
        f.aside.clear();
        return false;
      }
      if (rename_in(dir, f.work, f.name)) return true;
      {
        const int error = errno;
        rename_in(dir, f.aside, f.name);
        f.aside.clear();
        errno = error;
      }
      return false;
    case StagedKind::Create:
      return rename_in(dir, f.work, f.name);
    case StagedKind::Remove:
      f.aside = unique_name_in(dir);
      if (!f.aside.empty() && rename_in(dir, f.name, f.aside)) return true;
      f.aside.clear();
      return false;
  }
  return false;
}

// Puts a swapped file back as it was; false when that failed.
bool undo_one(StagedFile& f) {
  Directory& dir = *f.dir;
  switch (f.kind) {
    case StagedKind::Replace:
      if (f.aside.empty()) return exchange_in(dir, f.work, f.name);
      // The new release goes back under the work name, the old one home.
      return rename_in(dir, f.name, f.work) && rename_in(dir, f.aside, f.name);
    case StagedKind::Create:
      return rename_in(dir, f.name, f.work);
    case StagedKind::Remove:
      return rename_in(dir, f.aside, f.name);
  }
  return false;
}

// Each directory once, in order.
bool sync_directories(std::vector<StagedFile>& files, size_t& failed) {
  std::set<Directory*> synced;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!synced.insert(files[i].dir).second) continue;
    if (!sync_directory(*files[i].dir)) {
      failed = i;
      return false;
    }
  }
  return true;
}

}  // namespace

TreeSwapResult swap_tree(std::vector<StagedFile>& files) {
  TreeSwapResult r;
  size_t swapped = 0;
  bool ok = true;
  for (; swapped < files.size(); ++swapped) {
    StagedFile& f = files[swapped];
    if (!swap_one(f)) {
      ok = false;
      r.failed = swapped;
      r.error = errno;
      break;
    }
    f.swapped = true;
  }
  if (ok && sync_directories(files, r.failed)) {
    r.done = true;
    return r;
  }
  if (ok) r.error = errno;

  // Back to the old tree, the last swap first.
  for (size_t i = files.size(); i-- > 0;) {
    StagedFile& f = files[i];
    if (!f.swapped) continue;
    if (undo_one(f)) {
      f.swapped = false;
      f.aside.clear();
    } else {
      r.not_restored.push_back(f.path);
    }
  }
  for (StagedFile& f : files)
    if (!f.swapped) remove_noting(*f.dir, f.work, r.not_removed);
  size_t ignored;
  sync_directories(files, ignored);
  return r;
}

std::vector<std::pair<std::string, int>> commit_tree(std::vector<StagedFile>& files) {
  std::vector<std::pair<std::string, int>> not_removed;
  for (StagedFile& f : files) {
    if (f.kind == StagedKind::Replace && f.aside.empty()) remove_noting(*f.dir, f.work, not_removed);
    else remove_noting(*f.dir, f.aside, not_removed);
  }
  size_t ignored;
  sync_directories(files, ignored);
  return not_removed;
}

std::vector<std::pair<std::string, int>> discard_staged(std::vector<StagedFile>& files) {
  std::vector<std::pair<std::string, int>> not_removed;
  for (StagedFile& f : files)
    if (!f.swapped) remove_noting(*f.dir, f.work, not_removed);
  return not_removed;
}

}  // namespace brindlex
