#include "maker/patch_output.h"

#include <cerrno>

#include "platform/platform.h"

namespace brindlex {
namespace {

constexpr unsigned kProgramMode = 0755;

std::string directory_prefix(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

BlockTrailer patch_block_trailer(uint64_t sections_size) {
  BlockTrailer t;  // signature 0x8300, kind 'P', reserved zero
  t.length = static_cast<uint32_t>(sections_size + kTrailerSize);
  return t;
}

OutputStatus write_patch_output(const std::string& path, std::span<const uint8_t> stub,
                                const std::vector<std::vector<uint8_t>>& sections, bool program) {
  uint64_t sections_size = 0;
  for (const auto& s : sections) sections_size += s.size();
  if (program && sections_size + kTrailerSize > 0xFFFFFFFF) return OutputStatus::TooLarge;

  // Created exclusively under a name of this process's own, so that makers
  // writing into one directory never share a file; the rename below is the
  // only step that touches path.
  std::string temp;
  StreamPtr out = create_unique_file(directory_prefix(path), "brindlex-make", temp);
  if (!out) return errno == EEXIST ? OutputStatus::NoTempName : OutputStatus::CreateFailed;

  auto fail = [&](OutputStatus status) {
    const int saved = errno;
    if (out) close_stream(out);
    remove_file(temp);
    errno = saved;
    return status;
  };
  write_block(*out, stub.data(), stub.size());
  for (const auto& s : sections) write_block(*out, s.data(), s.size());
  if (program) {
    uint8_t trailer[kTrailerSize];
    write_trailer(patch_block_trailer(sections_size), trailer);
    write_block(*out, trailer, sizeof trailer);
  }
  if (!flush_stream(*out) || stream_error(*out) || !sync_stream(*out))
    return fail(OutputStatus::WriteFailed);
  if (!close_stream(out)) return fail(OutputStatus::WriteFailed);
  if (program && !set_file_mode(temp, kProgramMode)) return fail(OutputStatus::ModeFailed);
  if (!replace_file(temp, path)) return fail(OutputStatus::RenameFailed);
  sync_parent_directory(path);
  return OutputStatus::Written;
}

}  // namespace brindlex
