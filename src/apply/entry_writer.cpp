#include "apply/entry_writer.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "apply/rebuild.h"
#include "codec/huff.h"
#include "platform/platform.h"

namespace brindlex {

namespace {

// The script, cut or extended so that it covers the new image exactly, read
// one new position at a time. Delete runs are passed over as they come and
// reported through the lag.
class ScriptCursor {
 public:
  ScriptCursor(const EditScript& script, uint64_t new_length) {
    uint64_t covered = 0;
    for (const EditOp& op : script) {
      if (op.length == 0) continue;
      if (op.kind == EditKind::Delete) {
        ops_.push_back(op);
        continue;
      }
      uint64_t take = std::min<uint64_t>(op.length, new_length - covered);
      if (take == 0) continue;
      ops_.push_back({op.kind, static_cast<uint32_t>(take)});
      covered += take;
    }
    for (uint64_t rest = new_length - covered; rest != 0;) {
      uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(rest, UINT32_MAX));
      ops_.push_back({EditKind::Align, take});
      rest -= take;
    }
  }

  // Adds the old bytes of the Delete runs at the cursor to lag.
  void pass_deletes(int64_t& lag) {
    while (index_ < ops_.size() && ops_[index_].kind == EditKind::Delete) {
      lag += ops_[index_].length;
      ++index_;
    }
  }

  bool at_insert() const { return index_ < ops_.size() && ops_[index_].kind == EditKind::Insert; }

  // Takes one new position (the script must have one left); returns its kind.
  EditKind take() {
    EditKind kind = ops_[index_].kind;
    if (++done_ == ops_[index_].length) {
      ++index_;
      done_ = 0;
    }
    return kind;
  }

 private:
  std::vector<EditOp> ops_;
  size_t index_ = 0;
  uint32_t done_ = 0;
};

// What the escape behind a control byte does: skip old bytes, insert new ones.
struct EscapePlan {
  uint32_t skip = 0;
  uint32_t insert = 0;
};

// The two encoders of an entry, writing into memory.
struct Encoders {
  std::unique_ptr<HuffModel> control_slot;
  std::unique_ptr<HuffModel> delta_slot;
  HuffModel* control = nullptr;
  HuffModel* delta = nullptr;
  StreamPtr control_out = open_memory();
  StreamPtr delta_out = open_memory();

  bool start() {
    control = huff_create(control_slot);
    delta = huff_create(delta_slot);
    if (control == nullptr || delta == nullptr || !control_out || !delta_out) return false;
    huff_prime(*control);
    reset_encoder(*control);
    reset_encoder(*delta);
    return true;
  }
  void control_byte(uint8_t c) { encode_byte(*control, *control_out, c); }
  void delta_byte(uint8_t d) { encode_byte(*delta, *delta_out, d); }
  void word(uint16_t w) { encode_word(*delta, *delta_out, w); }
  void literal(const uint8_t* data, size_t n) { encode_block(*delta, *delta_out, data, n); }
};

void write_escape(Encoders& enc, const EscapePlan& plan, const uint8_t* inserted) {
  if (plan.skip == plan.insert) {
    enc.word(static_cast<uint16_t>(ESC_REPLACE | plan.skip));  // count 0: the no-op
  } else if (plan.skip == 0) {
    enc.word(static_cast<uint16_t>(ESC_INSERT | plan.insert));
  } else {
    enc.word(static_cast<uint16_t>(ESC_DELETE_INSERT | plan.skip));
    enc.word(static_cast<uint16_t>(ESC_INSERT | plan.insert));
  }
  enc.literal(inserted, plan.insert);
}

// The groups of eight new positions and the escapes between them, as the
// writer places them for a script. It keeps the lag: how many old bytes the
// script has used up beyond those the coded positions have faced. Every
// coded position faces one old byte; an Insert position the script puts
// inside a group faces one too and takes the lag below zero, a Delete raises
// it. At the next group boundary one escape settles it: it inserts the
// script's pending new bytes, and, while the lag is below zero, the script's
// aligned bytes after them (each one lifts the lag by one), then skips the
// lag's old bytes. Counts above 16383 are left to the following boundaries.
class GroupSteps {
 public:
  GroupSteps(const EditScript& script, uint64_t new_length, bool escapes)
      : cursor_(escapes ? script : EditScript{}, new_length),
        new_length_(new_length),
        escapes_(escapes) {}

  bool done() const { return new_pos_ >= new_length_; }
  uint64_t position() const { return new_pos_; }

  // Takes the group at position() and returns how many positions it has;
  // wanted tells whether the script wants an escape behind it, and plan
  // what that escape does.
  uint64_t take_group(bool& wanted, EscapePlan& plan) {
    const uint64_t positions = std::min<uint64_t>(8, new_length_ - new_pos_);
    for (uint64_t i = 0; i < positions; ++i) {
      cursor_.pass_deletes(lag_);
      if (cursor_.take() == EditKind::Insert) --lag_;
    }
    new_pos_ += 8;
    wanted = false;
    plan = EscapePlan{};
    if (escapes_ && new_pos_ < new_length_) {
      cursor_.pass_deletes(lag_);
      wanted = lag_ != 0 || cursor_.at_insert();
      if (wanted) plan = plan_escape();
    }
    return positions;
  }

  // The escape behind the group was written: its inserted bytes follow.
  void escaped(const EscapePlan& plan) { new_pos_ += plan.insert; }

 private:
  // The escape at the boundary new_pos_: the script's Insert bytes, then
  // aligned ones while the lag is below zero, then the skip.
  EscapePlan plan_escape() {
    EscapePlan plan;
    while (new_pos_ + plan.insert < new_length_ && plan.insert < kMaxEscapeCount) {
      cursor_.pass_deletes(lag_);
      if (!cursor_.at_insert() && lag_ >= 0) break;
      if (cursor_.take() == EditKind::Align) ++lag_;
      ++plan.insert;
    }
    plan.skip = static_cast<uint32_t>(std::clamp<int64_t>(lag_, 0, kMaxEscapeCount));
    lag_ -= plan.skip;
    return plan;
  }

  ScriptCursor cursor_;
  const uint64_t new_length_;
  const bool escapes_;
  uint64_t new_pos_ = 0;  // first position of the next group
  int64_t lag_ = 0;
};

// Walks the new image group by group and codes each, with the escape the
// steps plan behind it.
class EntryCoder {
 public:
  EntryCoder(std::span<const uint8_t> old_image, std::span<const uint8_t> new_image,
             const EditScript& script, int16_t threshold, Encoders& enc)
      : old_(old_image),
        new_(new_image),
        steps_(script, new_image.size(), threshold >= 0),
        threshold_(threshold),
        enc_(enc) {}

  void run() {
    while (!steps_.done()) code_group();
  }

 private:
  uint8_t old_at(uint64_t pos) const { return pos < old_.size() ? old_[pos] : 255; }

  void code_group() {
    const uint64_t group = steps_.position();
    bool wanted = false;
    EscapePlan plan;
    const uint64_t positions = steps_.take_group(wanted, plan);

    unsigned control = 0;
    for (unsigned i = 0; i < positions; ++i)
      if (new_[group + i] != old_at(old_pos_ + i)) control |= 0x80u >> i;
    if (wanted) mark_for_escape(control);
    bool escape = 8 - std::popcount(control) <= threshold_;

    enc_.control_byte(static_cast<uint8_t>(control));
    for (unsigned i = 0; i < 8; ++i) {
      unsigned old_byte = old_at(old_pos_ + i);
      if (control & (0x80u >> i)) {
        uint8_t delta = static_cast<uint8_t>(new_[group + i] - old_byte - carry_);
        enc_.delta_byte(delta);
        carry_ = (old_byte + delta + carry_) >> 8;
      } else {
        carry_ = 0;
      }
    }
    old_pos_ += 8;

    if (!escape) return;
    carry_ = 0;
    write_escape(enc_, plan, new_.data() + group + 8);
    old_pos_ += plan.skip;
    steps_.escaped(plan);
  }

  // An escape follows only a control byte with at most threshold 0 bits:
  // unchanged positions from the group's end backwards are coded as changed
  // (their delta makes up for the carry, usually 0) until it has enough.
  void mark_for_escape(unsigned& control) const {
    for (unsigned i = 8; i-- > 0 && 8 - std::popcount(control) > threshold_;) control |= 0x80u >> i;
  }

  std::span<const uint8_t> old_;
  std::span<const uint8_t> new_;
  GroupSteps steps_;
  const int threshold_;
  Encoders& enc_;
  uint64_t old_pos_ = 0;  // next old position a coded position faces
  unsigned carry_ = 0;
};

}  // namespace

uint64_t group_start_at_or_before(const EditScript& script, uint64_t new_length, uint64_t pos) {
  GroupSteps steps(script, new_length, true);
  uint64_t start = 0;
  while (!steps.done() && steps.position() <= pos) {
    start = steps.position();
    bool wanted = false;
    EscapePlan plan;
    steps.take_group(wanted, plan);
    steps.escaped(plan);
  }
  return start;
}

std::vector<uint8_t> write_entry_section(std::span<const uint8_t> old_image,
                                         std::span<const uint8_t> new_image,
                                         const EditScript& script, int16_t escape_threshold,
                                         const PatchEntry& fields) {
  constexpr uint64_t kMaxLength = UINT32_MAX;
  if (old_image.size() > kMaxLength || new_image.size() > kMaxLength) return {};

  Encoders enc;
  if (!enc.start()) return {};
  EntryCoder(old_image, new_image, script, escape_threshold, enc).run();
  finish_encoder(*enc.control, *enc.control_out);
  finish_encoder(*enc.delta, *enc.delta_out);

  const std::vector<uint8_t>& control = memory_contents(*enc.control_out);
  const std::vector<uint8_t>& delta = memory_contents(*enc.delta_out);
  const uint64_t units = uint64_t{get_byte_count(*enc.control)} + get_byte_count(*enc.delta);
  const uint64_t section = kEntrySize + uint64_t{control.size()} + delta.size();
  // The rebuild's budget is a signed 32-bit number.
  if (units > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) || section > kMaxLength)
    return {};

  PatchEntry entry = fields;
  entry.section_size = static_cast<uint32_t>(section);
  entry.old_length = static_cast<uint32_t>(old_image.size());
  entry.new_length = static_cast<uint32_t>(new_image.size());
  entry.control_size = static_cast<uint32_t>(control.size());
  entry.decode_count = static_cast<uint32_t>(kEntrySize + units);
  entry.control_counter = get_byte_count(*enc.control);
  entry.delta_counter = get_byte_count(*enc.delta);
  entry.escape_threshold = static_cast<uint16_t>(escape_threshold);

  std::vector<uint8_t> bytes(kEntrySize);
  write_entry(entry, bytes.data());
  bytes.insert(bytes.end(), control.begin(), control.end());
  bytes.insert(bytes.end(), delta.begin(), delta.end());
  return bytes;
}

}  // namespace brindlex
