/*
 * Opens an installer, finds its payload header, and reads and checks the records that follow it,
 * turning each failed check into a message that names the record. open_installer must run first:
 * it sets the descriptor, the file size, the header, the CRC table, the piece table and the `next`
 * source, which read_payload_record moves on record by record in file order. The later checks take
 * a record already read, and all reuse the installer's one decoder context, created on first need
 * and freed with the InstallerFile. When a read comes short, installer_cut_short tells a file that
 * shrank since it was opened apart from a record that claims more bytes than the file has.
 */
#include "pack/installer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "pack/name_quoting.h"
#include "payload/crc16.h"
#include "payload/crc16_sliced.h"
#include "payload/locate.h"

namespace telo {

namespace {

// A stored record is read this much at a time.
constexpr std::size_t kStoredStretch = 128 * 1024;

// Builds "record N (path): text" for a failed check. For kRules the text names the rule broken,
// from header.rule, not the general wording. For kLength it quotes the length held in the header's
// first four bytes, which may not have been read in full; hence the "or cannot be read".
std::string check_fault(std::uint32_t index, std::string_view rel_path, const RecordHeader& header,
                        RecordCheck check) {
  std::string text = record_check_text(check);
  if (check == RecordCheck::kRules) text = record_fault_text(header.rule);
  if (check == RecordCheck::kLength) {
    text = "header length " + std::to_string(load_u32(header.bytes)) + " is out of range (or cannot be read)";
  }
  return record_name(index, rel_path) + ": " + text;
}

// kNone leaves the switch and gets the shared "no fault" text, as does any value the switch does
// not list.
const char* header_fault_text(HeaderFault fault) {
  switch (fault) {
    case HeaderFault::kNone: break;
    case HeaderFault::kNotFound: return "no payload found (no payload header at a multiple of 1024)";
    case HeaderFault::kNoMemory: return "not enough memory";
    case HeaderFault::kCrc: return "the payload header fails its CRC (a header text or field was changed)";
  }
  return "no fault";
}

// Creates the installer's decoder context only when none exists yet and keeps it for later
// records. decompressor_create gives 0 on success, and a failure is told as a lack of memory.
bool ensure_context(InstallerFile* installer, const PayloadRecord& record, std::string* fault) {
  if (installer->context != nullptr || decompressor_create(&installer->context) == 0) return true;
  *fault = record_name(record.index, record.rel_path) + ": not enough memory for the decoder";
  return false;
}

// The stored-byte checks of the reading core, as text.
bool stored_check(const PayloadRecord& record, const std::uint8_t* stored, std::string* fault) {
  const RecordCheck check = check_stored_bytes(record.fields, stored);
  if (check == RecordCheck::kNone) return true;
  *fault = check_fault(record.index, record.rel_path, record.header, check);
  return false;
}

// Reads `length` stored bytes of the record at `at` into `into`; false with
// `fault` set when the file ends first.
bool read_stored_at(InstallerFile* installer, const PayloadRecord& record, std::uint64_t at, std::uint8_t* into,
                    std::size_t length, std::string* fault) {
  // The source has no buffer, so the read goes straight to pread at `at`, and the installer's own
  // `next` offset does not move.
  PayloadSource source{installer->file.fd, at};
  // A short read means either that the file shrank after it was opened (kCutShortText) or that the
  // record's stored bytes run past its end.
  if (payload_read(&source, into, static_cast<std::uint32_t>(length)) == length) return true;
  *fault = record_name(record.index, record.rel_path) + ": " +
           (installer_cut_short(*installer) ? kCutShortText : record_check_text(RecordCheck::kStoredShort));
  return false;
}

// A stored record's bytes read a stretch at a time, their CRC taken as
// they come.
bool check_stored_from_file(InstallerFile* installer, const PayloadRecord& record, std::string* fault) {
  // The buffer is the smaller of the record and one stretch: a 10 KiB record uses 10 KiB, and a 1
  // MiB record uses 128 KiB. A record with no stored bytes allocates nothing and skips the loop,
  // so its CRC stays 0.
  std::vector<std::uint8_t> stretch(std::min<std::size_t>(record.fields.stored_size, kStoredStretch));
  std::uint16_t crc = 0;
  for (std::uint64_t done = 0; done < record.fields.stored_size;) {
    // Every read is a full stretch except the last. For example, a 300 KiB record reads 128, then
    // 128, then 44 KiB.
    const std::size_t length = std::min<std::uint64_t>(record.fields.stored_size - done, stretch.size());
    if (!read_stored_at(installer, record, record.stored_at + done, stretch.data(), length, fault)) return false;
    // The CRC carries across stretches, so it equals the CRC of all the stored bytes taken at
    // once.
    crc = crc16_sliced(crc, stretch.data(), length);
    done += length;
  }
  // For a stored record, check_stored_crc also compares this CRC with data_crc, because its stored
  // bytes are its contents.
  const RecordCheck check = check_stored_crc(record.fields, crc);
  if (check == RecordCheck::kNone) return true;
  *fault = check_fault(record.index, record.rel_path, record.header, check);
  return false;
}

// Decodes a compressed record piece by piece into one window's worth of
// memory, checking the contents' CRC at the end.
bool decode_and_check(InstallerFile* installer, const PayloadRecord& record, const std::uint8_t* stored,
                      std::string* fault) {
  // Stored and removal records have no stream to decode. A stored record's contents were already
  // checked with its stored bytes.
  if (record.fields.method == METHOD_STORED || record.fields.method == METHOD_REMOVE) return true;
  if (!ensure_context(installer, record, fault)) return false;
  RecordDecoding decoding;
  start_record_decoding(&decoding, installer->context, stored, record.fields);
  // One stack buffer is reused for every piece. Each call decodes at most kChunkLimit bytes, so
  // memory stays the same whatever the record's size.
  std::uint8_t piece[kChunkLimit];
  // The loop ends once `size` bytes have been produced. decode_next_piece compares the data CRC
  // when the last piece is in, so reaching the end means the contents matched.
  while (next_piece_size(decoding) != 0) {
    RecordCheck check = decode_next_piece(&decoding, piece);
    if (check != RecordCheck::kNone) {
      *fault = check_fault(record.index, record.rel_path, record.header, check);
      return false;
    }
  }
  return true;
}

}  // namespace

// A negative fd, as a failed open leaves it, is not closed.
OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

// The decoder context belongs to the installer and is freed here with it, whichever check created
// it.
InstallerFile::~InstallerFile() { decompressor_destroy(&context); }

// Indexes are shown counting from 1, so index 0 becomes "record 1", followed by the quoted path in
// parentheses. An empty path, as when the header could not be read, leaves the parentheses out.
std::string record_name(std::uint32_t index, std::string_view rel_path) {
  std::string name = "record " + std::to_string(index + 1);
  if (!rel_path.empty()) name += " (" + quote_name(rel_path) + ")";
  return name;
}

// On any failure it returns false with `fault` set. A descriptor that is already open stays in
// installer->file and is closed when the InstallerFile is destroyed.
bool open_installer(const std::string& path, InstallerFile* installer, std::string* fault) {
  installer->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // errno comes from whichever call failed: open, which leaves fd negative, or fstat.
  if (installer->file.fd < 0 || ::fstat(installer->file.fd, &info) != 0) {
    *fault = std::strerror(errno);
    return false;
  }
  // The size seen at open is kept so that installer_cut_short can later notice a file that has
  // shrunk.
  installer->file_size = static_cast<std::uint64_t>(info.st_size);
  HeaderFault found = find_payload_header(installer->file.fd, &installer->header, &installer->payload_offset);
  if (found != HeaderFault::kNone) {
    *fault = header_fault_text(found);
    return false;
  }
  // Only a single-volume payload is accepted. The volume number is quoted so the user sees what
  // the header holds.
  if (!is_single_volume(installer->header)) {
    *fault = "the payload names volume " + std::to_string(installer->header.volume) + ", not the single volume -1";
    return false;
  }
  // The table comes from an allocation released with std::free. Its 512 bytes are copied into the
  // vector, which then owns them.
  std::uint8_t* table = crc16_make_table();
  if (table == nullptr) {
    *fault = "not enough memory";
    return false;
  }
  installer->crc_table.assign(table, table + 512);
  std::free(table);
  // Records start right after the fixed-size payload header. Every record_offset is measured from
  // here, so the first record's offset is 0.
  installer->records_start = installer->payload_offset + kPayloadHeaderSize;
  // The records are read through this source without a buffer, starting at the first record;
  // read_payload_record moves it on.
  installer->next = PayloadSource{installer->file.fd, installer->records_start};
  installer->pieces_at = piece_table_offset(installer->header, installer->records_start);
  load_piece_table(installer->file.fd, installer->pieces_at, installer->header.file_count, &installer->pieces);
  return true;
}

// Reads the record at installer->next and, on success, leaves next just past it. Calls must
// therefore follow the file's record order; `index` only labels the record in messages. With
// with_stored false, the stored bytes are skipped and not read.
bool read_payload_record(InstallerFile* installer, std::uint32_t index, bool with_stored,
                         PayloadRecord* record, std::string* fault) {
  // Clearing first means that a reused PayloadRecord keeps no path or bytes from an earlier record
  // when this one fails.
  record->index = index;
  record->rel_path.clear();
  record->stored.clear();
  record->record_offset = installer->next.offset - installer->records_start;
  RecordHeader& header = record->header;
  RecordCheck check = read_record_header(&installer->next, installer->crc_table.data(), &header);
  // kRules is let through here so that the path can be taken from the header and named in the
  // message first.
  if (check != RecordCheck::kNone && check != RecordCheck::kRules) {
    // A length or header that comes short is told as a cut-short file only when the file really
    // did shrink after it was opened. Otherwise it is the record's own fault. No path is known
    // yet, so the name is given without one.
    const bool came_short = check == RecordCheck::kLength || check == RecordCheck::kHeaderShort;
    *fault = came_short && installer_cut_short(*installer) ? record_name(index, "") + ": " + kCutShortText
                                                           : check_fault(index, "", header, check);
    return false;
  }
  record->fields = header.fields;
  std::string_view rel_path;
  const std::span<const std::uint8_t> bytes(header.bytes, header.fields.header_length);
  if (record_rel_path(bytes, &rel_path)) record->rel_path = std::string(rel_path);
  if (check == RecordCheck::kRules) {
    *fault = check_fault(index, record->rel_path, header, check);
    return false;
  }
  // After the header, next points at the record's first stored byte.
  const std::uint64_t stored_at = installer->next.offset;
  record->stored_at = stored_at;
  // This compares stored_size with the bytes left in the file rather than adding it to stored_at,
  // so no sum can overflow. The min turns an offset past the end into 0 bytes left. For example, a
  // 1000-byte file with stored_at 900 leaves 100, so a stored_size of 200 fails.
  if (record->fields.stored_size > installer->file_size - std::min(stored_at, installer->file_size)) {
    *fault = check_fault(index, record->rel_path, header, RecordCheck::kStoredShort);
    return false;
  }
  // A removal carries no stored bytes and nothing of it is checked, as the
  // installer skips it; its stored CRC field is not looked at.
  if (!with_stored || record->fields.method == METHOD_REMOVE) {
    // Only the offset moves. Nothing is read, so these stored bytes stay unchecked until
    // check_record_from_file or check_record_pieces reads them at stored_at.
    installer->next.offset += record->fields.stored_size;
    return true;
  }
  try {
    // A huge stored_size can make resize throw. That becomes a kNoMemory fault instead of ending
    // the program.
    record->stored.resize(record->fields.stored_size);
  } catch (const std::bad_alloc&) {
    *fault = check_fault(index, record->rel_path, header, RecordCheck::kNoMemory);
    return false;
  }
  // Reads through next, which moves past the stored bytes, and checks stored_crc, plus data_crc
  // for a stored record.
  check = read_stored_bytes(&installer->next, record->fields, record->stored.data());
  if (check != RecordCheck::kNone) {
    *fault = check_fault(index, record->rel_path, header, check);
    return false;
  }
  return true;
}

// Expects a record read with with_stored, whose stored bytes have already passed their CRC. This
// call only decodes them and checks the data CRC.
bool check_record_contents(InstallerFile* installer, const PayloadRecord& record, std::string* fault) {
  return decode_and_check(installer, record, record.stored.data(), fault);
}

// Handles records read with with_stored false: it takes their stored bytes from the file at
// stored_at, then runs the same checks in the same order.
bool check_record_from_file(InstallerFile* installer, const PayloadRecord& record, std::string* fault) {
  if (record.fields.method == METHOD_REMOVE) return true;  // carries nothing to check
  if (record.fields.method == METHOD_STORED) return check_stored_from_file(installer, record, fault);
  std::vector<std::uint8_t> stream;
  try {
    // At least one byte is allocated, so that data() points at memory even when stored_size is 0.
    stream.resize(std::max<std::size_t>(record.fields.stored_size, 1));
  } catch (const std::bad_alloc&) {
    *fault = check_fault(record.index, record.rel_path, record.header, RecordCheck::kNoMemory);
    return false;
  }
  // The && keeps the record reader's order. Stored bytes are CRC-checked only once they have been
  // read in full, and decoded only once their CRC has passed.
  return read_stored_at(installer, record, record.stored_at, stream.data(), record.fields.stored_size, fault) &&
         stored_check(record, stream.data(), fault) && decode_and_check(installer, record, stream.data(), fault);
}

namespace {

// Pieces are numbered from 1 in the message, and each piece is located by its bit offset and its
// output offset.
std::string piece_fault(const PayloadRecord& record, std::size_t piece, const PiecePoint& start) {
  return record_name(record.index, record.rel_path) + ": the piece table's piece " + std::to_string(piece + 1) +
         " (bit " + std::to_string(start.bit_offset) + ", output offset " + std::to_string(start.output_offset) +
         ") does not decode to the record's bytes there";
}

// Decodes the whole stream and, beside it, each piece from its own start,
// comparing every call's bytes.
bool compare_pieces(Decompressor* whole_context, Decompressor* piece_context, const PayloadRecord& record,
                    std::span<const std::uint8_t> stream, const RecordPieces& entry, std::string* fault) {
  // One decoder runs through the whole stream across all pieces. Beside it, each piece gets a
  // fresh decoder started at the piece's own bit offset. Both move in the same call sizes until
  // the whole stream reaches the next piece's output offset, and each call's bytes are compared.
  const std::uint32_t size = record.fields.size;
  StreamDecoding whole;
  start_stream_decoding(&whole, whole_context, stream, size);
  std::vector<std::uint8_t> expected(kChunkLimit), got(kChunkLimit);
  for (std::size_t p = 0; p < entry.pieces.size(); ++p) {
    const PiecePoint& start = entry.pieces[p];
    // The last piece runs to the record's size. For example, with pieces at outputs 0 and 16384
    // and a size of 20000, the first is compared up to 16384 and the second up to 20000.
    const std::uint32_t end = p + 1 < entry.pieces.size() ? entry.pieces[p + 1].output_offset : size;
    StreamDecoding piece;
    // The piece is given the bytes from its start to the record's end. Its calls therefore line up
    // with the whole stream's only when it starts at a multiple of kChunkLimit.
    start_stream_decoding_at(&piece, piece_context, stream, start.bit_offset, start.output_offset,
                             size - start.output_offset);
    while (whole.produced < end) {
      // The size is taken before the call, because decode_next_call moves `produced` on.
      const std::uint32_t call = next_call_size(whole);
      // When the whole stream itself fails, that is the record's own fault, left to the content
      // checks. The comparison stops here without blaming the piece table.
      if (decode_next_call(&whole, expected.data()) < 0) return true;  // the record's own fault
      // Whether the piece's decoder fails or its bytes differ, the fault is put on that piece
      // table entry.
      if (decode_next_call(&piece, got.data()) < 0 || std::memcmp(expected.data(), got.data(), call) != 0) {
        *fault = piece_fault(record, p, start);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool check_record_pieces(InstallerFile* installer, const PayloadRecord& record, const RecordPieces& entry,
                         std::string* fault) {
  // The bit count is worked out in 64 bits, so stored_size * 8 cannot overflow in the message.
  if (!record_pieces_fit(entry, record.fields)) {
    *fault = record_name(record.index, record.rel_path) +
             ": the piece table does not fit the record (pieces start within a compressed record's " +
             std::to_string(std::uint64_t{record.fields.stored_size} * 8) + " stored bits and " +
             std::to_string(record.fields.size) + " bytes)";
    return false;
  }
  // The installer's context decodes the whole stream. The pieces need a second decoder of their
  // own, which is destroyed before returning.
  Decompressor* piece_context = nullptr;
  std::vector<std::uint8_t> stream;
  try {
    stream.resize(std::max<std::size_t>(record.fields.stored_size, 1));
  } catch (const std::bad_alloc&) {
    *fault = check_fault(record.index, record.rel_path, record.header, RecordCheck::kNoMemory);
    return false;
  }
  if (!ensure_context(installer, record, fault) || !read_stored_at(installer, record, record.stored_at, stream.data(),
                                                                   record.fields.stored_size, fault))
    return false;
  if (decompressor_create(&piece_context) != 0) {
    *fault = record_name(record.index, record.rel_path) + ": not enough memory for the decoder";
    return false;
  }
  // The span covers stored_size bytes, not the padded vector, so a record with no stored bytes
  // gives an empty stream.
  const bool same = compare_pieces(installer->context, piece_context, record,
                                   {stream.data(), record.fields.stored_size}, entry, fault);
  decompressor_destroy(&piece_context);
  return same;
}

// True only when the file is now smaller than it was at open. If fstat fails, this gives false,
// and the fault is told as the record's own.
bool installer_cut_short(const InstallerFile& installer) {
  struct stat info {};
  return ::fstat(installer.file.fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) < installer.file_size;
}

// A stored record's contents are its stored bytes, copied out. A compressed record is decoded
// twice: once by the check, which keeps nothing, and then by decode_stream into `contents`, after
// the stream has just decoded in full with a matching CRC.
bool record_contents(InstallerFile* installer, const PayloadRecord& record, std::vector<std::uint8_t>* contents,
                     std::string* fault) {
  if (!check_record_contents(installer, record, fault)) return false;
  if (record.fields.method == METHOD_STORED) {
    *contents = record.stored;
    return true;
  }
  // `contents` is sized to the record's decoded size first, because decode_stream decodes exactly
  // contents.size() bytes into it.
  contents->assign(record.fields.size, 0);
  decode_stream(record.stored, *contents);
  return true;
}

}  // namespace telo
