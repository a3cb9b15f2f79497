// A record's stream decoded call by call: the streams every level writes
// decode to their contents, and a stream that runs past its stored bytes is
// stopped within a call or two as a data-CRC fault, however large the size
// it claims.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "payload/crc16.h"
#include "payload/record_reader.h"
#include "tests/codec/sample_inputs.h"

namespace telo {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Context {
  Decompressor* context = nullptr;
  Context() { EXPECT_EQ(decompressor_create(&context), 0); }
  ~Context() { decompressor_destroy(&context); }
};

Bytes compress(CompressionLevel level, const Bytes& input) {
  Context codec;
  Bytes in = input;
  Bytes out(in.size() * 2 + 64);
  ByteWindow source{in.data(), in.data() + in.size(), 0, in.data(), 0};
  ByteWindow destination{out.data(), out.data() + out.size(), 0, out.data(), 0};
  EXPECT_EQ(codec_compress_level(codec.context, level, &source, &destination), 1);
  out.resize(destination.consumed);
  return out;
}

struct Outcome {
  RecordCheck check = RecordCheck::kNone;
  std::uint32_t calls = 0;
  Bytes contents;  // kept up to `keep` bytes
};

// Decodes `stream` as a record of `size` bytes with `data_crc`, call by
// call, stopping at the first fault.
Outcome decode_record(const Bytes& stream, std::uint32_t size, std::uint16_t data_crc, std::size_t keep) {
  Context codec;
  FileRecord record;
  record.method = METHOD_COMPRESSED;
  record.size = size;
  record.stored_size = static_cast<std::uint32_t>(stream.size());
  record.data_crc = data_crc;
  RecordDecoding decoding;
  start_record_decoding(&decoding, codec.context, stream.data(), record);
  Outcome outcome;
  Bytes call(kChunkLimit);
  while (outcome.check == RecordCheck::kNone && next_piece_size(decoding) != 0) {
    const std::uint32_t n = next_piece_size(decoding);
    outcome.check = decode_next_piece(&decoding, call.data());
    ++outcome.calls;
    if (outcome.contents.size() < keep) outcome.contents.insert(outcome.contents.end(), call.begin(), call.begin() + n);
  }
  return outcome;
}

TEST(RecordDecoding, EveryLevelsStreamsDecodeToTheirContents) {
  static const char* const vocabulary[] = {"stream ", "of ", "bits ", "past ", "the ", "end ", "\n"};
  const Bytes inputs[] = {Bytes{'a'},
                          testing::random_bytes(5, 1),
                          testing::words_from(vocabulary, 100, 2),
                          testing::random_bytes(kChunkLimit + 1, 3),
                          testing::words_from(vocabulary, 5 * kChunkLimit + 77, 4),
                          Bytes(3 * kChunkLimit, 0)};
  for (CompressionLevel level : {CompressionLevel::kFast, CompressionLevel::kReference, CompressionLevel::kBest}) {
    for (const Bytes& input : inputs) {
      SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)) + ", " + std::to_string(input.size()) +
                   " bytes");
      const Outcome outcome = decode_record(compress(level, input), static_cast<std::uint32_t>(input.size()),
                                            crc16(input), input.size());
      EXPECT_EQ(outcome.check, RecordCheck::kNone);
      EXPECT_TRUE(outcome.contents == input);
    }
  }
}

TEST(RecordDecoding, AStreamThatRunsPastItsBytesStopsAsADataCrcFault) {
  // The empty input's stream decodes to zeros for as long as asked; cut to
  // five bytes, its header ends 12 bits past them. The CRC of zeros is 0,
  // so only the stream's end can stop it before its size.
  Bytes five = compress(CompressionLevel::kReference, {});
  ASSERT_GT(five.size(), 5u);
  five.resize(5);
  const std::uint16_t zeros_crc = crc16(Bytes(kChunkLimit, 0));
  // A stream cut a little short: its last symbols read the zeros past its end.
  static const char* const vocabulary[] = {"cut ", "short ", "\n"};
  const Bytes text = testing::words_from(vocabulary, 3 * kChunkLimit, 5);
  Bytes cut = compress(CompressionLevel::kFast, text);
  cut.resize(cut.size() - 3);
  struct Case {
    const char* name;
    const Bytes& stream;
    std::uint32_t size;
    std::uint16_t data_crc;
  };
  const Case cases[] = {
      {"five bytes claiming 1 GiB", five, 1u << 30, zeros_crc},
      {"five bytes claiming 0xFFFFFFFF", five, 0xFFFFFFFFu, zeros_crc},
      {"a stream cut 3 bytes short", cut, static_cast<std::uint32_t>(text.size()), crc16(text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = decode_record(c.stream, c.size, c.data_crc, 0);
    EXPECT_EQ(outcome.check, RecordCheck::kDataCrc);
    EXPECT_LE(outcome.calls, 3u);
  }
}

}  // namespace
}  // namespace telo
