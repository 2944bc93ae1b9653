#include "maker/entry_maker.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "apply/compact_rebuild.h"
#include "apply/entry_writer.h"
#include "apply/rebuild.h"
#include "container/rename_table.h"
#include "maker/exe_layout.h"
#include "maker/renames.h"
#include "platform/platform.h"
#include "verify/checksum.h"
#include "verify/crc32.h"

namespace brindlex {
namespace {

constexpr uint64_t kMaxImage = 0xFFFFFFFF;
constexpr size_t kChecksumBuffer = 10000;

// The applier's checksum pass and rebuild write their progress lines to the
// console; the maker runs them on its own images and keeps them quiet.
class QuietConsole {
 public:
  QuietConsole() : outer_(console_capture()) { capture_console(&sink_, outer_.second); }
  ~QuietConsole() { capture_console(outer_.first, outer_.second); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  std::pair<std::string*, std::string*> outer_;
  std::string sink_;
};

// Rebuilds into a memory stream; none when the rebuild does not finish or
// writes less than the new length. The stream may hold up to a few bytes
// more, which the applier cuts off.
StreamPtr rebuild_in_memory(std::span<const uint8_t> section, std::span<const uint8_t> old_image,
                            std::optional<std::span<const uint8_t>> base) {
  if (section.size() < kEntrySize) return nullptr;
  const PatchEntry entry = read_entry(section.data());
  StreamPtr patch = open_memory(section);
  StreamPtr old_stream = open_memory(old_image);
  StreamPtr work = open_memory();
  StreamPtr base_stream = base ? open_memory(*base) : nullptr;
  if (!patch || !old_stream || !work || (base && !base_stream)) return nullptr;
  const ZeroBitTable zero_bits = make_zero_bit_table();
  DecoderSlots slots;
  RebuildOutput out;
  RebuildStatus status;
  {
    QuietConsole quiet;
    status = is_compact(entry)
                 ? rebuild_compact_entry(*patch, *old_stream, *work, entry, out, base_stream.get(),
                                         base ? static_cast<uint32_t>(base->size()) : 0)
                 : rebuild_entry(*patch, *old_stream, *work, entry, zero_bits, slots, false, out);
  }
  if (status != RebuildStatus::Done || memory_contents(*work).size() < entry.new_length) return nullptr;
  // A compact entry carries the new release's CRC and the applier checks it.
  if (is_compact(entry) && out.crc != entry_new_crc(entry)) return nullptr;
  return work;
}

// Whether installations whose stamp blocks differ from this old image's get
// the same new image (outside the new stamp block, when the entry carries
// one over): rebuilds from a copy whose installation-specific stamp bytes are
// all changed, carries its stamp block over as the applier does, and
// compares. The applier's checksum leaves those bytes out whether or not the
// entry carries the block, so every entry of an old image with a stamp block
// needs this.
bool stamp_is_independent(std::span<const uint8_t> section, std::span<const uint8_t> old_image,
                          std::span<const uint8_t> new_image, uint32_t old_stamp,
                          std::optional<uint32_t> new_stamp,
                          std::optional<std::span<const uint8_t>> base) {
  std::vector<uint8_t> other(old_image.begin(), old_image.end());
  auto flip = [&](uint64_t at) {
    if (at < other.size()) other[at] ^= 0xA5;  // moves a byte by far more than a carry could
  };
  const uint64_t fifth = uint64_t{old_stamp} + 4;
  if (fifth < other.size()) other[fifth] = other[fifth] == 0x40 ? 0x23 : 0x40;
  for (uint64_t i = 6; i < 42; ++i) flip(uint64_t{old_stamp} + i);
  StreamPtr work = rebuild_in_memory(section, other, base);
  if (!work) return false;
  std::vector<uint8_t> rebuilt = memory_contents(*work);
  work.reset();
  rebuilt.resize(new_image.size());
  // Both with the stamp block carried over, as the applier leaves the file.
  std::vector<uint8_t> expected(new_image.begin(), new_image.end());
  for (uint64_t i = 0; new_stamp && i < kStampSize; ++i) {
    const uint64_t from = uint64_t{old_stamp} + i;
    const uint64_t to = uint64_t{*new_stamp} + i;
    if (from < other.size() && to < expected.size()) {
      expected[to] = other[from];
      rebuilt[to] = other[from];
    }
  }
  return rebuilt == expected;
}

// The new position at which the script's old cursor reaches old_pos.
uint64_t new_position_of(const EditScript& script, uint64_t old_pos) {
  uint64_t o = 0;
  uint64_t n = 0;
  for (const EditOp& op : script) {
    if (op.kind == EditKind::Insert) {
      n += op.length;
      continue;
    }
    if (o + op.length > old_pos) return op.kind == EditKind::Align ? n + (old_pos - o) : n;
    o += op.length;
    if (op.kind == EditKind::Align) n += op.length;
  }
  return n;
}

MakeStatus check_section(const EntryRequest& request, const MakeOptions& options, MadeEntry& made);

// Codes the script with every threshold asked for, keeps the smallest
// section (the lower threshold on a tie) and checks it.
MakeStatus code_and_check(const EntryRequest& request, const PatchEntry& fields,
                          const EditScript& script, const MakeOptions& options, MadeEntry& made) {
  auto progress = [&](MakeStage stage, uint64_t done, uint64_t total) {
    if (options.progress) options.progress(stage, done, total);
  };
  progress(MakeStage::Coding, 0, options.thresholds.size());
  std::vector<std::vector<uint8_t>> sections(options.thresholds.size());
  {
    // Side by side: each coding reads the images and writes only its own section.
    std::vector<std::thread> coders;
    std::vector<std::exception_ptr> failures(sections.size());
    for (size_t i = 0; i < sections.size(); ++i)
      coders.emplace_back([&, i] {
        try {
          sections[i] = write_entry_section(request.old_image, request.new_image, script,
                                            options.thresholds[i], fields);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    for (auto& c : coders) c.join();
    for (auto& f : failures)
      if (f) std::rethrow_exception(f);
  }
  size_t best = sections.size();
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].empty()) continue;
    if (best == sections.size() || sections[i].size() < sections[best].size() ||
        (sections[i].size() == sections[best].size() &&
         options.thresholds[i] < options.thresholds[best]))
      best = i;
  }
  if (best == sections.size()) return MakeStatus::TooLarge;
  made.section = std::move(sections[best]);
  sections.clear();
  made.entry = read_entry(made.section.data());

  return check_section(request, options, made);
}

// Rebuilds the section as the applier would, also from an old image whose
// stamp bytes differ.
MakeStatus check_section(const EntryRequest& request, const MakeOptions& options, MadeEntry& made) {
  auto progress = [&](MakeStage stage, uint64_t done, uint64_t total) {
    if (options.progress) options.progress(stage, done, total);
  };
  progress(MakeStage::Checking, 0, 1);
  MakeStatus status = MakeStatus::Made;
  const std::optional<std::span<const uint8_t>> base =
      request.target.has_base ? std::optional(request.base_image) : std::nullopt;
  if (!section_rebuilds(made.section, request.old_image, request.new_image, base))
    status = MakeStatus::NotRebuilt;
  else if (made.old_has_stamp &&
           !stamp_is_independent(made.section, request.old_image, request.new_image,
                                 made.old_stamp_offset,
                                 made.stamp == StampUse::Carried
                                     ? std::optional<uint32_t>(made.new_stamp_offset)
                                     : std::nullopt,
                                 base))
    status = MakeStatus::StampUnsafe;
  progress(MakeStage::Checking, 1, 1);
  return status;
}

// An old image with its words renamed, and the table that renames them.
struct Renaming {
  std::vector<uint8_t> table;
  std::vector<uint8_t> image;
};

// A compact entry's moves and coding, chosen by quick trials, before the
// final coding; trial is the size of the trial that chose the coding.
struct CompactPlan {
  std::vector<uint8_t> joined;  // the old file and a base's new release, with a base
  std::span<const uint8_t> old_image;
  CompactTarget target;
  std::vector<CompactMove> moves;
  CompactCoding coding;
  size_t trial = 0;
};

// A compact entry: moves found anywhere in the old image, never reading the
// old stamp block, so that no installation's stamp bytes reach the new image.
// With a renaming, the script reads the renamed old image.
CompactPlan plan_compact(const EntryRequest& request, const PatchEntry& fields,
                         const MakeOptions& options, const MadeEntry& made,
                         const Renaming* renaming = nullptr) {
  auto progress = [&](MakeStage stage, uint64_t done, uint64_t total) {
    if (options.progress) options.progress(stage, done, total);
  };
  MatchOptions match = options.match;
  CompactPlan plan;
  CompactCoding& coding = plan.coding;
  coding = options.coding;
  if (made.old_has_stamp) {
    match.fence = {{made.old_stamp_offset, kStampSize}};
    // The frame's prefix would be the old image with this installation's
    // stamp bytes: another installation's would decode another script.
    coding.old_prefix = false;
  }
  match.progress = [&](uint64_t done, uint64_t total) { progress(MakeStage::Scanning, done, total); };
  // With a base, the old image goes on with the base entry's new release.
  std::vector<uint8_t>& joined = plan.joined;
  std::span<const uint8_t>& old_image = plan.old_image;
  old_image = request.old_image;
  CompactTarget& target = plan.target;
  target = request.target;
  if (renaming) {
    old_image = renaming->image;
    target.rename_table = renaming->table;
    target.old_file_length = static_cast<uint32_t>(request.old_image.size());
  }
  if (target.has_base) {
    joined.reserve(request.old_image.size() + request.base_image.size());
    joined.assign(request.old_image.begin(), request.old_image.end());
    joined.insert(joined.end(), request.base_image.begin(), request.base_image.end());
    old_image = joined;
    target.base_length = static_cast<uint32_t>(request.base_image.size());
  }
  progress(MakeStage::Indexing, 0, request.new_image.size());
  std::vector<CompactMove>& moves = plan.moves;
  moves = find_moves(old_image, request.new_image, match);
  progress(MakeStage::Coding, 0, 1);
  // The choice between copies and differences, and whether the frame takes
  // the old image as its prefix, by quick trials (their order agrees with
  // the final level's on every pair measured). The copy_min values are tried
  // without the prefix, side by side; the prefix only with the one that
  // coded smallest (on every pair measured the same one wins with and
  // without it). The prefix is kept only where it gains more than
  // kPrefixGain: indexing the old image costs the final coding much of its
  // time, on one thread.
  constexpr double kPrefixGain = 0.02;
  constexpr unsigned kChainLogWithoutPrefix = 22;
  // Each of zstd's threads holds tables of some 10 MB (8 MB for a part
  // against the old image); more than four gain little on 10 MB images.
  constexpr unsigned kCodingWorkers = 4;
  const unsigned threads = options.match.threads ? options.match.threads
                                                 : std::max(1u, std::thread::hardware_concurrency());
  // Executables are tried with their addresses predicted too, every move
  // one add (their changed addresses lie all over the moves).
  struct Variant {
    uint32_t copy_min;
    bool predicts;
  };
  std::vector<Variant> variants;
  for (uint32_t copy_min : options.copy_mins) variants.push_back({copy_min, false});
  // A renamed old image is not predicted.
  const Layout old_layout = options.predict && !renaming ? exe_layout(request.old_image) : Layout{};
  const Layout new_layout = old_layout.empty() ? Layout{} : exe_layout(request.new_image);
  if (!old_layout.empty() && !new_layout.empty()) variants.push_back({kNoCopies, true});
  auto set_variant = [&](CompactCoding& c, const Variant& v) {
    c.copy_min = v.copy_min;
    if (v.predicts) {
      c.predicts = true;
      c.prediction = {kKnownPredictions, old_layout, new_layout};
    }
  };
  auto trial_size = [&](const Variant& v, bool prefix) {
    CompactCoding trial = coding;
    set_variant(trial, v);
    trial.old_prefix = prefix;
    trial.level = options.trial_level;
    return write_compact_section(old_image, request.new_image, moves, trial, fields, nullptr, target)
        .size();
  };
  std::vector<size_t> sizes(variants.size());
  {
    std::vector<std::exception_ptr> failures(sizes.size());
    auto run = [&](size_t i) {
      try {
        sizes[i] = trial_size(variants[i], false);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    };
    std::vector<std::thread> trials;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (threads > 1 && i + 1 < sizes.size())
        trials.emplace_back(run, i);
      else
        run(i);
    }
    for (auto& t : trials) t.join();
    for (auto& f : failures)
      if (f) std::rethrow_exception(f);
  }
  size_t best = sizes.size();
  for (size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] != 0 && (best == sizes.size() || sizes[i] < sizes[best])) best = i;
  if (best != sizes.size()) {
    set_variant(coding, variants[best]);
    plan.trial = sizes[best];
    if (coding.old_prefix) {
      const size_t with = trial_size(variants[best], true);
      coding.old_prefix =
          with != 0 && static_cast<double>(with) < static_cast<double>(sizes[best]) * (1 - kPrefixGain);
      if (coding.old_prefix) plan.trial = with;
    }
  }
  coding.workers = std::min(threads, kCodingWorkers);
  // Without the old image to search, a smaller match finder loses nothing
  // measurable and takes half the memory (83 instead of 132 MB on 10 MB
  // executables; zstd's jobs take smaller tables still); with it, matches
  // far back in the old image need the level's own (typescript.js grows by
  // 13 % otherwise).
  if (!coding.old_prefix && coding.chain_log == 0) coding.chain_log = kChainLogWithoutPrefix;
  // Against the old image, a script of up to about 1 MiB of bytes is one
  // chunk, so that the writer can code its operations in a frame of their
  // own (typescript.js a minor version apart: 29,380 → 28,899 bytes). The
  // trials keep chunks of 2 MiB: in one chunk, without the old image and
  // at their level, they would prefer adds to copies where the final
  // coding does not.
  if (coding.old_prefix && !coding.predicts) coding.chunk_least = kMostChunkLeast;
  return plan;
}

// The final coding of a plan, and the check.
void finish_compact(const EntryRequest& request, const PatchEntry& fields, const MakeOptions& options,
                    const CompactPlan& plan, MadeEntry& made) {
  made.section = write_compact_section(plan.old_image, request.new_image, plan.moves, plan.coding,
                                       fields, &made.compact, plan.target);
  if (made.section.empty()) {
    made.status = MakeStatus::TooLarge;
    return;
  }
  made.entry = read_entry(made.section.data());
  made.status = check_section(request, options, made);
}

// A compact entry. Minified scripts whose short names changed between the
// releases are also planned with the old image's words renamed (renames.h);
// the plan whose trial came out smaller is coded, and where the two trials
// lie within kCloseTrials of each other both are, and the smaller section
// is kept. Not tried on an old image with a stamp block (its bytes would be
// renamed too), with a base, or for anything but a patched file.
void make_compact(const EntryRequest& request, const PatchEntry& fields, const MakeOptions& options,
                  MadeEntry& made) {
  const MadeEntry before = made;
  const CompactPlan plain = plan_compact(request, fields, options, made);
  Renaming renaming;
  size_t pairs = 0;
  if (options.rename && !made.old_has_stamp && !request.target.has_base &&
      request.target.operation == kCompactPatch && looks_like_script(request.old_image) &&
      looks_like_script(request.new_image)) {
    const std::vector<std::pair<std::string, std::string>> found =
        find_renames(request.old_image, request.new_image);
    if (found.size() >= kMinRenames) renaming.table = write_rename_table(found);
    const std::optional<RenameTable> table = read_rename_table(renaming.table);
    const uint64_t length = table ? rename_image(request.old_image, *table, nullptr) : 0;
    if (table && length <= kMaxImage && length <= most_renamed_length(request.old_image.size())) {
      renaming.image.resize(static_cast<size_t>(length));
      rename_image(request.old_image, *table, renaming.image.data());
      pairs = found.size();
    }
  }
  if (pairs == 0) {
    finish_compact(request, fields, options, plain, made);
    return;
  }
  const CompactPlan renamed = plan_compact(request, fields, options, made, &renaming);
  constexpr double kCloseTrials = 0.03;
  const bool renamed_first = renamed.trial != 0 && (plain.trial == 0 || renamed.trial < plain.trial);
  const size_t low = std::min(renamed.trial, plain.trial);
  const bool close = renamed.trial != 0 && plain.trial != 0 &&
                     static_cast<double>(std::max(renamed.trial, plain.trial)) <
                         static_cast<double>(low) * (1 + kCloseTrials);
  const bool plain_coded = !renamed_first || close;
  if (plain_coded) finish_compact(request, fields, options, plain, made);
  if (renamed_first || close) {
    MadeEntry other = before;
    finish_compact(request, fields, options, renamed, other);
    other.renames = pairs;
    if (other.status == MakeStatus::Made &&
        (!plain_coded || made.status != MakeStatus::Made || other.section.size() < made.section.size())) {
      made = std::move(other);
      return;
    }
  }
  if (!plain_coded) finish_compact(request, fields, options, plain, made);
}

}  // namespace

ImageChecksum image_checksum(std::span<const uint8_t> image) {
  ImageChecksum result;
  if (image.size() > kMaxImage) return result;
  StreamPtr stream = open_memory(image);
  if (!stream) return result;
  std::vector<uint8_t> buffer(kChecksumBuffer);
  QuietConsole quiet;
  const ChecksumResult c = source_checksum(buffer.data(), buffer.size(),
                                           static_cast<uint32_t>(image.size()), *stream);
  result.sum = c.sum;
  result.stamp_offset = c.stamp_offset;
  // The checksum reports a marker at offset 0 as none, but leaves its
  // installation-specific bytes out all the same.
  result.has_stamp =
      c.stamp_offset != 0 ||
      (image.size() >= sizeof kStampMarker && std::equal(kStampMarker, kStampMarker + 4, image.begin()) &&
       (image[4] == kStampMarker[4] || image[4] == kStampMarkerAlt));
  return result;
}

bool section_rebuilds(std::span<const uint8_t> section, std::span<const uint8_t> old_image,
                      std::span<const uint8_t> new_image,
                      std::optional<std::span<const uint8_t>> base) {
  StreamPtr work = rebuild_in_memory(section, old_image, base);
  if (!work || read_entry(section.data()).new_length != new_image.size()) return false;
  const std::vector<uint8_t>& rebuilt = memory_contents(*work);
  return std::equal(new_image.begin(), new_image.end(), rebuilt.begin());
}

MadeEntry make_remove_entry(std::span<const uint8_t> old_image, const PatchEntry& fields,
                            const std::string& path) {
  MadeEntry made;
  PatchEntry f = fields;
  f.old_checksum = image_checksum(old_image).sum;
  made.section = write_remove_section(old_image, f, path);
  if (made.section.empty()) {
    made.status = MakeStatus::TooLarge;
    return made;
  }
  made.entry = read_entry(made.section.data());
  return made;
}

MadeEntry make_entry(const EntryRequest& request) {
  static const MakeOptions defaults;
  return make_entry(request, defaults);
}

MadeEntry make_entry(const EntryRequest& request, const MakeOptions& options) {
  MadeEntry made;
  if (request.old_image.size() > kMaxImage || request.new_image.size() > kMaxImage ||
      (request.target.has_base &&
       request.old_image.size() + request.base_image.size() > kMaxImage)) {
    made.status = MakeStatus::TooLarge;
    return made;
  }
  auto progress = [&](MakeStage stage, uint64_t done, uint64_t total) {
    if (options.progress) options.progress(stage, done, total);
  };
  if (options.thresholds.empty()) {
    made.status = MakeStatus::TooLarge;
    return made;
  }

  PatchEntry fields = request.fields;
  fields.id = kEntryId;
  fields.reserved = {};
  fields.flags = 0;
  fields.new_stamp_offset = 0;
  const ImageChecksum old_sum = image_checksum(request.old_image);
  fields.old_checksum = old_sum.sum;
  made.old_stamp_offset = old_sum.stamp_offset;
  made.old_has_stamp = old_sum.has_stamp;
  if (request.find_stamp && old_sum.stamp_offset != 0) {
    const uint32_t in_new = image_checksum(request.new_image).stamp_offset;
    if (in_new == 0) {
      made.stamp = StampUse::NotInNew;
    } else if (request.new_image.size() - in_new < kStampSize) {
      made.stamp = StampUse::OutOfNew;
    } else {
      made.stamp = StampUse::Carried;
      made.new_stamp_offset = in_new;
      fields.flags |= kFlagCarryStamp;
      fields.new_stamp_offset = ~in_new;
    }
  }
  // The check of the new release: the applier computes the CRC-32 of what
  // the rebuild writes and refuses an image that does not match it. The
  // carried stamp block's bytes differ from installation to installation
  // and are left out, on both sides by the same rule.
  PatchEntry checked = fields;
  checked.new_length = static_cast<uint32_t>(request.new_image.size());  // the writer sets it
  NewReleaseCrc crc = start_new_release_crc(checked);
  feed_new_release_crc(crc, request.new_image.data(), request.new_image.size());
  set_entry_new_crc(fields, finish_new_release_crc(crc));

  if (!options.classic) {
    make_compact(request, fields, options, made);
    return made;
  }

  // A script that lets the old stamp block's installation-specific bytes
  // reach other new bytes is made again with the old block fenced off:
  // replaced as a whole by the new stamp block, or deleted where the first
  // script had put it when none is carried.
  EditScript script;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DiffOptions diff = options.diff;
    if (attempt == 1) {
      diff.fence = made.stamp == StampUse::Carried
                       ? DiffFence{made.old_stamp_offset, kStampSize, made.new_stamp_offset, kStampSize}
                       : DiffFence{made.old_stamp_offset, kStampSize,
                                   new_position_of(script, made.old_stamp_offset), 0};
    }
    diff.progress = [&](uint64_t done, uint64_t total) { progress(MakeStage::Scanning, done, total); };
    progress(MakeStage::Indexing, 0, request.new_image.size());
    script = make_edit_script(request.old_image, request.new_image, diff);
    made.status = code_and_check(request, fields, script, options, made);
    if (made.status != MakeStatus::StampUnsafe) break;
  }
  return made;
}

}  // namespace brindlex
