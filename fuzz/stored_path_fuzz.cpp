// The rules for stored paths on any bytes, checked against a plain model
// written from the rules' text: the first rule broken, in their order, and
// UTF-8 by the byte ranges of the well-formed sequences (Unicode's table of
// them) rather than by decoding. An accepted path splits into components
// that join back into it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/stored_path.h"

namespace {

using namespace brindlex;

void require(bool ok) {
  if (!ok) std::abort();
}

// The well-formed UTF-8 byte sequences: the lead byte's range and the range
// of each byte after it.
struct Form {
  uint8_t lead_lo, lead_hi;
  uint8_t next_lo[3], next_hi[3];
  int length;
};
constexpr Form kForms[] = {
    {0x00, 0x7F, {}, {}, 1},
    {0xC2, 0xDF, {0x80}, {0xBF}, 2},
    {0xE0, 0xE0, {0xA0, 0x80}, {0xBF, 0xBF}, 3},
    {0xE1, 0xEC, {0x80, 0x80}, {0xBF, 0xBF}, 3},
    {0xED, 0xED, {0x80, 0x80}, {0x9F, 0xBF}, 3},
    {0xEE, 0xEF, {0x80, 0x80}, {0xBF, 0xBF}, 3},
    {0xF0, 0xF0, {0x90, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}, 4},
    {0xF1, 0xF3, {0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}, 4},
    {0xF4, 0xF4, {0x80, 0x80, 0x80}, {0x8F, 0xBF, 0xBF}, 4},
};

bool model_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<uint8_t>(s[i]);
    const Form* form = nullptr;
    for (const Form& f : kForms)
      if (lead >= f.lead_lo && lead <= f.lead_hi) form = &f;
    if (!form || i + form->length > s.size()) return false;
    for (int k = 1; k < form->length; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (b < form->next_lo[k - 1] || b > form->next_hi[k - 1]) return false;
    }
    i += form->length;
  }
  return true;
}

StoredPathVerdict model(std::string_view s) {
  if (s.empty()) return StoredPathVerdict::Empty;
  if (s[0] == '/') return StoredPathVerdict::Absolute;
  if (s.size() > 1 && s[1] == ':') return StoredPathVerdict::Drive;
  for (char c : s)
    if (c == '\\') return StoredPathVerdict::Backslash;
  for (char c : s)
    if (c == '\0') return StoredPathVerdict::Nul;
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '/') parts.emplace_back();
    else parts.back() += c;
  }
  for (const std::string& p : parts)
    if (p.empty()) return StoredPathVerdict::EmptyComponent;
  for (const std::string& p : parts)
    if (p == "." || p == "..") return StoredPathVerdict::DotComponent;
  if (!model_utf8(s)) return StoredPathVerdict::NotUtf8;
  return StoredPathVerdict::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const StoredPathVerdict verdict = check_stored_path(path);
  require(verdict == model(path));
  require(stored_path_problem(verdict).empty() == (verdict == StoredPathVerdict::Ok));
  if (verdict == StoredPathVerdict::Ok) {
    std::string joined;
    for (std::string_view c : stored_path_components(path)) {
      require(!c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos);
      if (!joined.empty()) joined += '/';
      joined += c;
    }
    require(joined == path);
  }
  return 0;
}
