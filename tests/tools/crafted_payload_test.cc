// Payloads that pass every CRC yet ask for odd things: the installer, the
// packer's verify and its extract must agree on each. Whatever verify calls
// intact, the installer installs; extract fails exactly when the installer
// does, and leaves the same tree. A piece table that does not fit its stream
// fails verify alone: installing never depends on it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "payload/record_reader.h"
#include "tests/support/payload_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/tools/installer_dialogue.h"
#include "tests/tools/pack_fixture.h"

namespace telo::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `root`, sorted: "d path" for a directory, "f path=contents"
// for a file; empty when `root` does not exist.
std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) entries.push_back("d " + rel);
    else entries.push_back("f " + rel + "=" + read_file(entry.path()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TestFile removal(const std::string& path) { return {path, "", METHOD_REMOVE}; }

// What follows the records: nothing, the piece table of the files built in
// pieces, or that table with one point moved off the stream's seam.
enum class Table { kNone, kAsBuilt, kSeamMoved };

struct CraftedCase {
  const char* name;
  std::vector<TestFile> files;
  bool installs;
  Table table = Table::kNone;
};

// A text of `size` bytes that compresses, different for each `variant`.
std::string text_of(std::size_t size, unsigned variant) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) text += "row " + std::to_string(i * 7919u % (997u + variant)) + "\n";
  text.resize(size);
  return text;
}

// A file coded in pieces of 8192 bytes.
TestFile in_pieces(const std::string& path, std::size_t size, unsigned variant) {
  TestFile file{path, text_of(size, variant), METHOD_COMPRESSED};
  file.piece_size = 8192;
  return file;
}

std::vector<std::uint8_t> payload_bytes(const CraftedCase& c) {
  const BuiltPayload payload = build_payload(c.files);
  std::vector<std::uint8_t> bytes = payload.bytes();
  if (c.table == Table::kNone) return bytes;
  std::vector<RecordPieces> pieces = payload.pieces;
  if (c.table == Table::kSeamMoved) pieces.at(0).pieces.at(2).bit_offset += 3;
  const std::vector<std::uint8_t> table = encode_piece_table(pieces);
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

TEST(CraftedPayloads, InstallerVerifyAndExtractAgree) {
  const std::string long_name(300, 'n');
  const CraftedCase cases[] = {
      {"a record named '.'", {{"a", "x"}, {".", "y"}}, false},
      {"a path ending in '/'", {{"newdir/", "x"}}, false},
      {"a file, then a record below it", {{"a", "x"}, {"a/b", "y"}}, false},
      {"a record below a name, then a file of that name", {{"a/b", "y"}, {"a", "x"}}, false},
      {"a '.' as the last component", {{"a/.", "x"}}, false},
      {"a component longer than a file name may be", {{"ok", "1"}, {"d/" + long_name, "x"}}, false},
      {"the same path twice: the second wins", {{"a", "1"}, {"a", "2"}}, true},
      {"a backslash cuts the directory there", {{"p\\q", "x"}, {"r/s\\t", "y"}}, true},
      {"doubled slashes and '.' components fold away", {{"a//b", "1"}, {"./c", "2"}, {"d/./e", "3"}}, true},
      {"a removed file makes way for a directory", {{"a", "x"}, removal("a"), {"a/b", "y"}}, true},
      {"a removal leaves a directory that is not empty", {{"d/e", "1"}, removal("d"), {"d/f", "2"}}, true},
      {"a removal takes an empty directory", {{"d/e", "1"}, removal("d/e"), removal("d")}, true},
      {"a removal with a trailing '/' spares a file", {{"a", "1"}, removal("a/"), {"b", "2"}}, true},
      {"a removal of a missing path", {removal("nothing/here"), {"b", "2"}}, true},
      // A path goes below the directory after a '/', so only a ".." that
      // climbs above the top leads out.
      {"an absolute path lands below the directory", {{"/abs/x", "1"}, {"//y", "2"}}, true},
      {"a '..' that comes back inside", {{"a/../b", "1"}, {"c/d/../../e", "2"}}, true},
      {"a '..' after a file's name", {{"f", "1"}, {"f/../g", "2"}}, false},
      {"a '..' as the last component", {{"a/..", "x"}}, false},
      {"an empty path names the directory itself", {{"", "x"}}, false},
      {"a '..' that climbs out", {{"ok", "1"}, {"a/../../x", "2"}}, false},
      {"a removal through '..'", {{"b", "1"}, {"a/c", "2"}, removal("a/../b")}, true},
      {"a removal through a missing directory's '..'", {{"b", "1"}, removal("gone/../b")}, true},
      {"a removal of the empty path leaves the directory", {{"b", "1"}, removal(""), removal("b")}, true},
      // Files in pieces decode on every reader; the table never decides
      // the contents: where it misses the stream's seams, the file decodes
      // again from its start.
      {"files in pieces with their table",
       {in_pieces("big", 60000, 1), {"small", "s"}, in_pieces("d/other", 30000, 2)},
       true,
       Table::kAsBuilt},
      {"a table whose point misses the stream's seam",
       {{"first", "1"}, in_pieces("big", 60000, 3), {"after", "2"}},
       true,
       Table::kSeamMoved},
  };
  for (const CraftedCase& c : cases) {
    ScopedTempDir temp;
    const std::string installer = temp / "setup.bin";
    write_installer(installer, payload_bytes(c));

    const RunResult verified = run_pack({"verify", installer});
    const RunResult extracted = run_pack({"extract", installer, temp / "extracted"});
    const DialogueResult installed = install_by_dialogue(installer, temp / "installed");

    EXPECT_FALSE(installed.timed_out) << c.name;
    EXPECT_EQ(installed.extracted, c.installs) << c.name << "\n" << installed.stderr_text;
    // verify also judges the table, which installing only trusts for speed.
    const bool verifies = c.installs && c.table != Table::kSeamMoved;
    EXPECT_EQ(verified.exit_status == 0, verifies) << c.name << "\n" << verified.stderr_text;
    EXPECT_EQ(extracted.exit_status == 0, c.installs) << c.name << "\n" << extracted.stderr_text;
    EXPECT_EQ(tree_of(temp / "extracted"), tree_of(temp / "installed")) << c.name;
  }
}

// A record that claims a size near 4 GiB, every CRC passed, ends the
// installer, extract and verify with its own fault on every way of reading:
// none waits for bytes that never come, none asks for the memory claimed.
struct ClaimCase {
  const char* name;
  TestFile file;
  std::uint32_t size;
  std::uint32_t stored_size;  // 0: as built
  RecordCheck fault;
  const char* installer_message;
  bool recoded = false;       // a stored file's bytes claim to be a compressed stream
};

// TELO_READER_THREADS for the installer started meanwhile, as it was after.
class ReaderThreadsSet {
 public:
  explicit ReaderThreadsSet(int readers) {
    if (const char* was = std::getenv("TELO_READER_THREADS")) before_ = was;
    ::setenv("TELO_READER_THREADS", std::to_string(readers).c_str(), 1);
  }
  ~ReaderThreadsSet() {
    if (before_) ::setenv("TELO_READER_THREADS", before_->c_str(), 1);
    else ::unsetenv("TELO_READER_THREADS");
  }

 private:
  std::optional<std::string> before_;
};

void expect_claims_end_with_their_fault(const std::vector<ClaimCase>& cases) {
  for (const ClaimCase& c : cases) {
    BuiltPayload payload = build_payload({c.file, {"after", "never written"}});
    if (c.recoded) set_record_method(payload, 0, METHOD_COMPRESSED);
    const std::uint8_t* header = payload.records.data() + payload.record_starts[0];
    set_record_sizes(payload, 0, c.size,
                     c.stored_size != 0 ? c.stored_size : load_u32(header + record_offset::kStoredSize));
    ScopedTempDir temp;
    const std::string installer = temp / "setup.bin";
    write_installer(installer, payload.bytes());
    const std::string fault = "record 1 (" + c.file.path + "): " + record_check_text(c.fault);
    for (int readers : {0, 1, 2, 4}) {
      const std::string mode = std::string(c.name) + ", readers " + std::to_string(readers);
      RunOptions options;
      options.env = {"TELO_READER_THREADS=" + std::to_string(readers)};
      options.timeout_seconds = 120;

      const RunResult verified = run_program({packer_path(), "verify", installer}, options);
      EXPECT_FALSE(verified.timed_out) << mode;
      EXPECT_NE(verified.exit_status, 0) << mode;
      EXPECT_NE(verified.stderr_text.find(fault), std::string::npos) << mode << "\n" << verified.stderr_text;

      const std::string extracted_to = temp / ("extracted" + std::to_string(readers));
      const RunResult extracted = run_program({packer_path(), "extract", installer, extracted_to}, options);
      EXPECT_FALSE(extracted.timed_out) << mode;
      EXPECT_NE(extracted.exit_status, 0) << mode;
      EXPECT_NE(extracted.stderr_text.find(fault), std::string::npos) << mode << "\n" << extracted.stderr_text;
      EXPECT_FALSE(fs::exists(extracted_to + "/after")) << mode;

      const ReaderThreadsSet set(readers);
      const std::string installed_to = temp / ("installed" + std::to_string(readers));
      const DialogueResult installed = install_by_dialogue(installer, installed_to);
      EXPECT_FALSE(installed.timed_out) << mode;
      EXPECT_FALSE(installed.extracted) << mode;
      EXPECT_NE(installed.stderr_text.find(c.installer_message), std::string::npos)
          << mode << "\n" << installed.stderr_text;
      EXPECT_FALSE(fs::exists(installed_to + "/after")) << mode;
    }
  }
}

TEST(CraftedPayloads, SizesNearFourGibEndWithTheirRecordsFault) {
  const TestFile stored{"stored", "a few bytes"};
  const TestFile garbage{"garbage", std::string(16, '\xFF')};  // a code table that cannot be
  const TestFile text{"text", "a stream that ends long before its size", METHOD_COMPRESSED};
  expect_claims_end_with_their_fault({
      {"stored, a call short of 4 GiB", stored, 0xFFFFE001u, 0xFFFFE001u, RecordCheck::kStoredShort,
       "Corrupted file(s) (err=3)."},
      {"stored, 4 GiB less a byte", stored, 0xFFFFFFFFu, 0xFFFFFFFFu, RecordCheck::kStoredShort,
       "Corrupted file(s) (err=3)."},
      {"compressed, a stream past the file's end", text, 0xFFFFFFFFu, 0xFFFFFFF0u, RecordCheck::kStoredShort,
       "Corrupted file(s) (err=3)."},
      // Its first call fails: it needs a window with room for one.
      {"a stream that fails at once, a call short of 4 GiB", garbage, 0xFFFFE001u, 0, RecordCheck::kDecoder,
       "Decompression error (err=1).", true},
      {"a stream that fails at once, 4 GiB less a byte", garbage, 0xFFFFFFFFu, 0, RecordCheck::kDecoder,
       "Decompression error (err=1).", true},
  });
}

// A compressed stream of a few bytes must end soon after its stored bytes
// do, with the fault its data CRC would give; a decoder without that bound
// turns out the whole size first.
TEST(CraftedPayloads, ShortStreamsClaimingFourGibEndWithTheirFault) {
  const TestFile text{"text", "a stream that ends long before its size", METHOD_COMPRESSED};
  TestFile five{"five", "", METHOD_COMPRESSED};
  five.stream = std::vector<std::uint8_t>(5, 0);  // a code table whose reading runs past the bytes
  expect_claims_end_with_their_fault({
      {"text, a call short of 4 GiB", text, 0xFFFFE001u, 0, RecordCheck::kDataCrc, "Corrupted file(s) (err=5)."},
      {"text, 4 GiB less a byte", text, 0xFFFFFFFFu, 0, RecordCheck::kDataCrc, "Corrupted file(s) (err=5)."},
      {"five bytes, a call short of 4 GiB", five, 0xFFFFE001u, 0, RecordCheck::kDataCrc,
       "Corrupted file(s) (err=5)."},
      {"five bytes, 4 GiB less a byte", five, 0xFFFFFFFFu, 0, RecordCheck::kDataCrc, "Corrupted file(s) (err=5)."},
  });
}

}  // namespace
}  // namespace telo::testing
