// What a crafted installer cannot make its readers write. A piece table
// whose later piece starts at a true seam of the stream but reaches back
// across it, with the file's data CRC made to collide, still gives the
// stream's bytes on every count of readers and from extract, and verify
// says the table does not fit. A few stored bytes claiming gigabytes end at
// once with the record's data-CRC fault.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/bit_output.h"
#include "codec/block_coder.h"
#include "codec/codec.h"
#include "pack/stream.h"
#include "payload/crc16.h"
#include "payload/record_reader.h"
#include "tests/support/payload_builder.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/tools/installer_dialogue.h"
#include "tests/tools/pack_fixture.h"

namespace telo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Codec {
  Decompressor* context = nullptr;
  Codec() { EXPECT_EQ(decompressor_create(&context), 0); }
  ~Codec() { decompressor_destroy(&context); }
};

// A literal byte (length 0) or a match of `length` bytes `distance` back.
struct Symbol {
  int length = 0;
  int distance = 0;
  std::uint8_t byte = 0;
};

// One block of `symbols` written by the compressor's own block writer, as a
// piece to join: its codes are built from these symbols alone.
CompressedPiece piece_of_symbols(const std::vector<Symbol>& symbols) {
  Codec codec;
  Decompressor& c = *codec.context;
  CompressedPiece piece;
  piece.bytes.resize(4096);
  BitOutput out;
  bit_output_start(out, piece.bytes.data(), piece.bytes.data() + piece.bytes.size());
  block_reset(c);
  for (const Symbol& symbol : symbols) {
    if (symbol.length == 0) {
      block_add(c, out, symbol.byte, 0);
    } else {
      block_add(c, out, 256 + symbol.length - 3, symbol.distance - 1);  // lengths from 3, offset = distance - 1
    }
  }
  block_send(c, out);
  bits_flush(out);
  piece.bit_count = static_cast<std::uint64_t>(out.pos - piece.bytes.data()) * 8 + static_cast<std::uint64_t>(out.count);
  bits_put(out, (8 - out.count % 8) % 8, 0);
  bits_flush(out);
  piece.bytes.resize(static_cast<std::size_t>(out.pos - piece.bytes.data()));
  piece.fits = true;
  return piece;
}

// A file whose stream is two pieces: the first codes `kChunkLimit` bytes of
// text on its own; the second begins with a match of the first's last 8
// bytes. Decoded from its start the stream copies those bytes; the second
// piece on its own would copy zeros. Those 8 bytes have a CRC-16 of 0, so
// both contents have the same CRC.
struct SeamFile {
  TestFile file;
  std::string piece_contents;  // what the pieces decoded apart would give
};

SeamFile seam_file() {
  std::string first;
  for (int i = 0; first.size() < kChunkLimit; ++i) first += "line " + std::to_string(i * 37 % 1000) + " of text\n";
  first.resize(kChunkLimit);
  // CRC-16 is linear: the contents differ only in these 8 bytes, so the
  // CRCs agree when they alone have a CRC of 0; two free bytes settle it.
  std::string copied = "SEAM!!..";
  for (std::uint32_t v = 0; v < 0x10000; ++v) {
    copied[6] = static_cast<char>(v >> 8);
    copied[7] = static_cast<char>(v);
    if (crc16({reinterpret_cast<const std::uint8_t*>(copied.data()), copied.size()}) == 0) break;
  }
  first.replace(kChunkLimit - copied.size(), copied.size(), copied);
  const std::string lead = "the second piece: ";
  const std::string tail = " and the rest of the file\n";
  std::vector<Symbol> symbols;
  for (char c : lead) symbols.push_back({.byte = static_cast<std::uint8_t>(c)});
  symbols.push_back({static_cast<int>(copied.size()), static_cast<int>(lead.size() + copied.size())});
  for (char c : tail) symbols.push_back({.byte = static_cast<std::uint8_t>(c)});

  Codec codec;
  CompressedPiece head;
  compress_piece(codec.context, CompressionLevel::kFast,
                 {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}, &head);
  EXPECT_TRUE(head.fits);
  SeamFile seam;
  StreamJoiner joiner;
  join_piece(&joiner, head, &seam.file.stream);
  join_piece(&joiner, piece_of_symbols(symbols), &seam.file.stream);
  finish_stream(&joiner, &seam.file.stream);
  seam.file.path = "seam.txt";
  seam.file.method = METHOD_COMPRESSED;
  seam.file.contents = first + lead + copied + tail;
  seam.file.stream_pieces = {{0, 0}, {head.bit_count, static_cast<std::uint32_t>(kChunkLimit)}};
  seam.piece_contents = first + lead + std::string(copied.size(), '\0') + tail;
  return seam;
}

Bytes with_table(const BuiltPayload& payload) {
  Bytes bytes = payload.bytes();
  const Bytes table = encode_piece_table(payload.pieces);
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

// Runs the installer with `readers` reader threads.
DialogueResult install_with_readers(const std::string& installer, const std::string& directory,
                                    const char* readers) {
  ::setenv("TELO_READER_THREADS", readers, 1);
  DialogueResult result = install_by_dialogue(installer, directory);
  ::unsetenv("TELO_READER_THREADS");
  return result;
}

TEST(PieceSeam, ATableReachingAcrossASeamGivesTheStreamsBytes) {
  const SeamFile seam = seam_file();
  const auto crc_of = [](const std::string& s) {
    return crc16({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  ASSERT_NE(seam.file.contents, seam.piece_contents);
  ASSERT_EQ(crc_of(seam.file.contents), crc_of(seam.piece_contents));
  const BuiltPayload payload = build_payload({{"first", "1"}, seam.file, {"after", "2"}});
  ASSERT_EQ(payload.pieces.size(), 1u);

  ScopedTempDir temp;
  const std::string installer = temp / "setup.bin";
  write_installer(installer, with_table(payload));
  const RunResult verified = run_pack({"verify", installer});
  EXPECT_NE(verified.exit_status, 0);
  EXPECT_NE(verified.stderr_text.find("(seam.txt): the piece table's piece 2 "), std::string::npos)
      << verified.stderr_text;
  const RunResult extracted = run_pack({"extract", installer, temp / "extracted"});
  EXPECT_EQ(extracted.exit_status, 0) << extracted.stderr_text;
  EXPECT_EQ(read_file(temp / "extracted/seam.txt"), seam.file.contents);
  for (const char* readers : {"0", "1", "2", "4"}) {
    SCOPED_TRACE(std::string("readers ") + readers);
    const std::string directory = temp / (std::string("installed-") + readers);
    const DialogueResult installed = install_with_readers(installer, directory, readers);
    EXPECT_FALSE(installed.timed_out);
    EXPECT_TRUE(installed.extracted) << installed.stderr_text;
    EXPECT_EQ(read_file(directory + "/seam.txt"), seam.file.contents);
    EXPECT_EQ(read_file(directory + "/after"), "2");
  }
  // An installer program that knows no table reads the records alone.
  const std::string tableless = temp / "tableless.bin";
  write_installer(tableless, payload.bytes());
  const DialogueResult earlier = install_with_readers(tableless, temp / "installed-tableless", "2");
  EXPECT_TRUE(earlier.extracted) << earlier.stderr_text;
  EXPECT_EQ(read_file(temp / "installed-tableless/seam.txt"), seam.file.contents);
}

TEST(PieceSeam, FiveStoredBytesClaimingGigabytesEndWithTheDataCrcFault) {
  // The empty input's stream decodes to zeros for as long as asked; cut to
  // five bytes its header runs past them. Zeros have a CRC of 0, so without
  // a stop at the stream's end the record would decode whole, and pass.
  for (std::uint32_t size : {1u << 30, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    TestFile file{"big", "", METHOD_COMPRESSED};
    file.zeros = size;
    file.stream = Bytes(5, 0);
    const BuiltPayload payload = build_payload({{"first", "1"}, file});
    ScopedTempDir temp;
    const std::string installer = temp / "setup.bin";
    write_installer(installer, payload.bytes());
    const RunResult verified = run_pack({"verify", installer});
    EXPECT_NE(verified.exit_status, 0);
    EXPECT_NE(verified.stderr_text.find("big"), std::string::npos) << verified.stderr_text;
    EXPECT_NE(verified.stderr_text.find(record_check_text(RecordCheck::kDataCrc)), std::string::npos)
        << verified.stderr_text;
    for (const char* readers : {"0", "2"}) {
      SCOPED_TRACE(std::string("readers ") + readers);
      const DialogueResult installed = install_with_readers(installer, temp / "installed", readers);
      EXPECT_FALSE(installed.timed_out);
      EXPECT_NE(installed.stderr_text.find("Corrupted file(s) (err=5)."), std::string::npos)
          << installed.stderr_text;
    }
  }
}

}  // namespace
}  // namespace telo::testing
