// The bundled example in examples/: an installation of two old files, the
// patch that brings them to the new release, and the new release expected.
// The test makes the patch again with the entry writer and compares it with
// the committed one; with BRINDLEX_REMAKE_EXAMPLE=1 in the environment it
// writes the files instead (after a change of the example or the format).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "patch_fixture.h"
#include "support/test_support.h"

namespace brindlex {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const fs::path kExamples = BRINDLEX_EXAMPLES_DIR;

struct ExampleFile {
  const char* name;
  const char* old_text;
  const char* new_text;
};

const ExampleFile kFiles[] = {
    {"HELLO.TXT",
     "Hello from release 1.0 of the example.\n"
     "This line stays as it is.\n"
     "This line goes away in the new release.\n"
     "The last line stays too.\n",
     "Hello from release 1.1 of the example.\n"
     "This line stays as it is.\n"
     "This line is new in release 1.1,\n"
     "and so is this one.\n"
     "The last line stays too.\n"},
    {"NOTES.TXT",
     "Notes\n=====\n- first note\n- second note\n",
     "Notes\n=====\n- first note\n- second note\n- a third note, added by the patch\n"},
};

// Aligns the common start and end of the two texts, deletes the old middle
// and inserts the new one.
EditScript script_for(const Bytes& old_text, const Bytes& new_text) {
  size_t prefix = 0;
  while (prefix < old_text.size() && prefix < new_text.size() && old_text[prefix] == new_text[prefix])
    ++prefix;
  size_t suffix = 0;
  while (suffix < old_text.size() - prefix && suffix < new_text.size() - prefix &&
         old_text[old_text.size() - 1 - suffix] == new_text[new_text.size() - 1 - suffix])
    ++suffix;
  return {{EditKind::Align, static_cast<uint32_t>(prefix)},
          {EditKind::Delete, static_cast<uint32_t>(old_text.size() - prefix - suffix)},
          {EditKind::Insert, static_cast<uint32_t>(new_text.size() - prefix - suffix)},
          {EditKind::Align, static_cast<uint32_t>(suffix)}};
}

TEST(Example, TheCommittedFilesAreWhatTheGeneratorMakes) {
  std::vector<EntrySpec> specs;
  for (const ExampleFile& f : kFiles) {
    EntrySpec s;
    s.name = f.name;
    s.old_image = to_bytes(f.old_text);
    s.new_image = to_bytes(f.new_text);
    s.script = script_for(s.old_image, s.new_image);
    // No old date: a checkout does not keep the files' dates.
    specs.push_back(s);
  }
  const Bytes patch = make_patch(specs);

  if (const char* remake = std::getenv("BRINDLEX_REMAKE_EXAMPLE"); remake && *remake == '1') {
    fs::create_directories(kExamples / "install");
    fs::create_directories(kExamples / "expected");
    for (const ExampleFile& f : kFiles) {
      write_file((kExamples / "install" / f.name).string(), std::string(f.old_text));
      write_file((kExamples / "expected" / f.name).string(), std::string(f.new_text));
    }
    write_file((kExamples / "update.bdf").string(), patch);
  }

  EXPECT_EQ(read_file((kExamples / "update.bdf").string()), patch);
  for (const ExampleFile& f : kFiles) {
    EXPECT_EQ(read_file((kExamples / "install" / f.name).string()), to_bytes(f.old_text)) << f.name;
    EXPECT_EQ(read_file((kExamples / "expected" / f.name).string()), to_bytes(f.new_text)) << f.name;
  }
}

TEST(Example, TheBinaryAppliesIt) {
  TempDir dir;
  for (const ExampleFile& f : kFiles)
    fs::copy_file(kExamples / "install" / f.name, dir.path() / f.name);
  fs::copy_file(kExamples / "update.bdf", dir.path() / "update.bdf");
  const std::string command = "cd '" + dir.path().string() + "' && '" BRINDLEX_BINARY
                              "' update 2>messages";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const ExampleFile& f : kFiles)
    EXPECT_EQ(read_file(dir.file(f.name)), to_bytes(f.new_text)) << f.name;
  EXPECT_EQ(list_dir(dir.path().string()),
            (std::vector<std::string>{"HELLO.TXT", "NOTES.TXT", "messages", "update.bdf"}));
}

}  // namespace
}  // namespace brindlex
