/*
 * Implements the single reader of the payload's records: positioned reads through an optional
 * buffer, the header, stored-byte and content checks in their fixed order, and decoding of codec
 * streams call by call. read_record_header, then read_stored_bytes, move one PayloadSource along
 * the record stream. StreamDecoding and RecordDecoding keep a decoder context and progress counts,
 * so callers decode in kChunkLimit calls into buffers of their own. Each call is stopped once its
 * symbols use more than kMostBitsPastEnd bits past the stream's bytes.
 */
#include "payload/record_reader.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "payload/crc16.h"
#include "payload/crc16_sliced.h"

namespace telo {

namespace {

// Reads up to `length` bytes at `offset`: fewer only at the end of the file
// or on a read error.
std::uint32_t read_at(int fd, std::uint64_t offset, std::uint8_t* into, std::uint32_t length) {
  // pread may return fewer bytes than asked, so the loop continues. EINTR is retried, while end of
  // file (0) or any other error stops with the count so far.
  std::uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::uint32_t>(n);
  }
  return done;
}

}  // namespace

std::uint32_t payload_read(PayloadSource* source, void* into, std::uint32_t length) {
  auto* at = static_cast<std::uint8_t*>(into);
  ReadBuffer* buffer = source->buffer;
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t offset = source->offset + done;
    // With no buffer, or a request at least as large as the buffer, everything left is read
    // straight into the destination, and the loop ends.
    if (buffer == nullptr || length - done >= kReadBufferSize) {
      done += read_at(source->fd, offset, at + done, length - done);
      break;
    }
    // The buffer refills, starting at the requested offset, when that offset lies outside the
    // bytes it holds. The subtraction runs only once offset >= start, so it cannot wrap. A forward
    // reader therefore refills about once per 64 KiB.
    if (offset < buffer->start || offset - buffer->start >= buffer->length) {
      buffer->start = offset;
      buffer->length = read_at(source->fd, offset, buffer->bytes, kReadBufferSize);
      // Nothing could be read at this offset, because of end of file or an error, so the read ends
      // short.
      if (buffer->length == 0) break;
    }
    // Counts the bytes held from the offset to the buffer's end. For example, start 1000, length
    // 65536 and offset 1100 give 65436.
    const auto held = static_cast<std::uint32_t>(buffer->start + buffer->length - offset);
    const std::uint32_t n = std::min(held, length - done);
    std::memcpy(at + done, buffer->bytes + (offset - buffer->start), n);
    done += n;
  }
  // The offset moves only by the bytes actually delivered, so a short read leaves it at the point
  // where the data ran out.
  source->offset += done;
  return done;
}

const char* record_check_text(RecordCheck check) {
  switch (check) {
    case RecordCheck::kNone: return "no fault";
    case RecordCheck::kLength: return "its header length cannot be read or is out of range";
    case RecordCheck::kHeaderShort: return "its header runs past the end of the file";
    case RecordCheck::kHeaderCrc: return "the record header fails its CRC";
    case RecordCheck::kRules: return "the record breaks the format's rules";
    case RecordCheck::kNoMemory: return "not enough memory to hold it";
    case RecordCheck::kStoredShort: return "its stored bytes run past the end of the file";
    case RecordCheck::kStoredCrc: return "the stored bytes fail their CRC";
    case RecordCheck::kDecoder: return "the compressed stream does not decode";
    case RecordCheck::kDataCrc: return "the file's contents fail their CRC";
  }
  return "unknown fault";
}

RecordCheck read_record_header(PayloadSource* source, const std::uint8_t* crc_table, RecordHeader* header) {
  std::uint8_t* bytes = header->bytes;
  // Both are reset first, so a failed read leaves no stale path pointer or rule from an earlier
  // header.
  header->rel_path = nullptr;
  header->rule = RecordFault::kNone;
  if (payload_read(source, bytes, 4) != 4) return RecordCheck::kLength;
  const std::uint32_t length = load_u32(bytes);
  // The range is checked before the rest is read, so the read below cannot overrun
  // bytes[kMaxRecordHeader].
  if (length < kMinRecordHeader || length > kMaxRecordHeader) return RecordCheck::kLength;
  if (payload_read(source, bytes + 4, length - 4) != length - 4) return RecordCheck::kHeaderShort;
  // The CRC is taken over the header with its own CRC field set to zero. The field is then
  // restored, so the bytes stay exactly as read.
  const std::uint16_t saved = load_u16(bytes + record_offset::kRecordCrc);
  store_u16(bytes + record_offset::kRecordCrc, 0);
  const auto crc = static_cast<std::uint16_t>(crc16_update(crc_table, 0, bytes, length));
  store_u16(bytes + record_offset::kRecordCrc, saved);
  if (crc != saved) return RecordCheck::kHeaderCrc;
  header->fields = decode_record_header(bytes);
  header->rule = check_record(std::span<const std::uint8_t>(bytes, length), header->fields);
  // The path pointer is set unless the path is unterminated, so rel_path is always either null or
  // a terminated string inside bytes.
  if (header->rule != RecordFault::kUnterminatedPath)
    header->rel_path = reinterpret_cast<const char*>(bytes + record_offset::kRelPath);
  return header->rule == RecordFault::kNone ? RecordCheck::kNone : RecordCheck::kRules;
}

RecordCheck read_stored_bytes(PayloadSource* source, const FileRecord& record, std::uint8_t* stored) {
  // With no stored bytes, nothing is read, but the CRC of zero bytes is still compared.
  if (record.stored_size != 0 && payload_read(source, stored, record.stored_size) != record.stored_size)
    return RecordCheck::kStoredShort;
  return check_stored_bytes(record, stored);
}

RecordCheck check_stored_bytes(const FileRecord& record, const std::uint8_t* stored) {
  return check_stored_crc(record, crc16_sliced(0, stored, record.stored_size));
}

RecordCheck check_stored_crc(const FileRecord& record, std::uint16_t crc) {
  if (crc != record.stored_crc) return RecordCheck::kStoredCrc;
  // A stored record's stored bytes are its contents, so their CRC must also equal data_crc.
  if (record.method == METHOD_STORED && crc != record.data_crc) return RecordCheck::kDataCrc;
  return RecordCheck::kNone;
}

void start_stream_decoding(StreamDecoding* d, Decompressor* context, std::span<const std::uint8_t> stream,
                           std::uint32_t size) {
  // Resetting lets one context decode many streams in turn.
  decompressor_reset(context);
  auto* first = const_cast<std::uint8_t*>(stream.data());  // the decoder only reads its source
  d->context = context;
  d->source = ByteWindow{first, first + stream.size(), 0, first, static_cast<std::uint32_t>(stream.size())};
  d->size = size;
  d->produced = 0;
}

void start_stream_decoding_at(StreamDecoding* d, Decompressor* context, std::span<const std::uint8_t> stream,
                              std::uint64_t bit_offset, std::uint32_t output_offset, std::uint32_t size) {
  start_stream_decoding(d, context, stream, size);
  // A piece at output 0 starts like the stream itself, only at bit_offset. A later piece uses
  // decompressor_start_piece, which fails where a match reaches before the piece's first byte.
  if (output_offset == 0) {
    decompressor_start_at(context, bit_offset);
  } else {
    decompressor_start_piece(context, bit_offset);
  }
}

std::uint32_t next_call_size(const StreamDecoding& d) {
  // Calls go in kChunkLimit steps. For example, a size of 20000 gives 8192, 8192, 3616, then 0.
  return std::min<std::uint32_t>(d.size - d.produced, kChunkLimit);
}

int decode_next_call(StreamDecoding* d, std::uint8_t* out) {
  const std::uint32_t call = next_call_size(*d);
  ByteWindow destination{out, out + call, 0, out, call};
  // `produced` moves on before the decoder runs, so it counts the bytes asked for, even by a call
  // that fails.
  d->produced += call;
  const int result = decompressor_decode(d->context, &d->source, &destination);
  const std::uint64_t bits = std::uint64_t{d->source.length} * 8;
  // A call that succeeds is still stopped when its symbols used more than kMostBitsPastEnd bits
  // past the stream's bytes. For a 100-byte stream, 800 bits, using 808 bits is over 807 and gives
  // kStreamRanPastEnd.
  if (result == 0 && decompressor_bits_used(d->context, &d->source) > bits + kMostBitsPastEnd)
    return kStreamRanPastEnd;
  return result;
}

int decode_stream(std::span<const std::uint8_t> stream, std::span<std::uint8_t> contents) {
  Decompressor* context = nullptr;
  int result = decompressor_create(&context);
  if (result != 0) return result;
  StreamDecoding decoding;
  start_stream_decoding(&decoding, context, stream, static_cast<std::uint32_t>(contents.size()));
  while (result == 0 && next_call_size(decoding) != 0)
    result = decode_next_call(&decoding, contents.data() + decoding.produced);
  decompressor_destroy(&context);
  return result;
}

void start_record_decoding(RecordDecoding* d, Decompressor* context, const std::uint8_t* stored,
                           const FileRecord& record) {
  start_stream_decoding(&d->stream, context, {stored, record.stored_size}, record.size);
  d->crc = 0;
  d->data_crc = record.data_crc;
}

std::uint32_t next_piece_size(const RecordDecoding& d) { return next_call_size(d.stream); }

RecordCheck decode_next_piece(RecordDecoding* d, std::uint8_t* out) {
  const std::uint32_t piece = next_call_size(d->stream);
  const int result = decode_next_call(&d->stream, out);
  // The CRC is taken over the piece before the result is looked at, while its bytes are still in
  // cache.
  d->crc = crc16_sliced(d->crc, out, piece);
  // A stream that ran past its bytes does not hold the contents it claims, so it is told as a data
  // CRC fault rather than a decoder fault.
  if (result == kStreamRanPastEnd) return RecordCheck::kDataCrc;
  if (result < 0) return RecordCheck::kDecoder;
  // The data CRC is compared only after the last piece, once produced equals size.
  if (d->stream.produced == d->stream.size && d->crc != d->data_crc) return RecordCheck::kDataCrc;
  return RecordCheck::kNone;
}

}  // namespace telo
