/*
 * Writes a ZIP archive to a descriptor through one buffer, and looks up entry names in an existing
 * archive. Each add puts a local header with empty checksum and sizes, streams the source behind
 * it, then patches the real values in and remembers the entry. The finish step turns the
 * remembered entries into the central directory and end records and flushes the buffer, so it must
 * come last. Archive positions are the flushed byte count plus the bytes still buffered, which is
 * why the descriptor must start at file offset zero.
 */
#include "kestrova/export/zip/zip_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>


namespace kestrova::export_zip {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint32_t k32Max = 0xFFFFFFFFU;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kMadeByUnix = 3 << 8;

void le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The value 0xFFFFFFFF itself also counts as too large, because in a 32-bit ZIP field it means
// that the real value is in a ZIP64 record.
std::uint32_t clamp32(std::uint64_t v) { return v >= k32Max ? k32Max : static_cast<std::uint32_t>(v); }

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// Fills the whole range or fails; reaching the end of the file early is a failure. pread leaves
// the descriptor's own offset alone.
bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool needs_zip64(std::uint64_t size) { return size > kZip64Threshold; }

// Holds the zlib state, which is set up at the first compressed entry and reused by later ones.
// The ready flag keeps deflateEnd away from a stream that was never initialised.
struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(int fd) : fd_(fd), deflater_(std::make_unique<Deflater>()) { buffer_.reserve(kArchiveBufferBytes); }

// Defined here because Deflater is complete only in this file. Destruction neither flushes the
// buffer nor closes the descriptor.
ZipWriter::~ZipWriter() = default;

// Writes the buffer out, carrying on after short writes and interrupted calls. flushed_ advances
// only once the whole buffer is out, so that archive positions stay the same across a successful
// flush.
std::expected<void, ZipFailure> ZipWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ZipFailure{ZipFailure::Kind::WriteArchive, errno, {}});
    // A write of nothing sets no errno, so EIO stands in for it and the loop cannot spin.
    if (n == 0) return std::unexpected(ZipFailure{ZipFailure::Kind::WriteArchive, EIO, {}});
    done += static_cast<std::size_t>(n);
  }
  flushed_ += buffer_.size();
  buffer_.clear();
  return {};
}

// Flushes only when the buffer is full and more bytes are waiting, so the buffer stays within its
// reserved size. Data may remain buffered after a successful return.
std::expected<void, ZipFailure> ZipWriter::put(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (buffer_.size() == kArchiveBufferBytes)
      if (auto f = flush(); !f) return f;
    const std::size_t take = std::min(size, kArchiveBufferBytes - buffer_.size());
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
  }
  return {};
}

// Overwrites bytes that were already put, wherever they are now. The range must lie wholly within
// what has been put, since nothing here extends the archive.
std::expected<void, ZipFailure> ZipWriter::patch(std::uint64_t at, const std::string& bytes) {
  if (at >= flushed_) {
    std::memcpy(buffer_.data() + (at - flushed_), bytes.data(), bytes.size());
    return {};
  }
  // The range straddles the boundary: with flushed_ at 100, eight bytes at 96 end at 104. Flushing
  // first puts all of them in the file, so one path can handle them.
  if (at + bytes.size() > flushed_)
    if (auto f = flush(); !f) return f;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite does not move the file offset, so the next flush still appends at the end. The
    // descriptor must not be in append mode, where Linux ignores the position given here.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(ZipFailure{ZipFailure::Kind::WriteArchive, n < 0 ? errno : EIO, {}});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Streams the source into the archive and counts what was really read and produced in the entry. A
// regular_size lets the last read be recognised early; without it, only a read of zero bytes ends
// the loop.
std::expected<void, ZipFailure> ZipWriter::copy(Entry& entry, int source, std::optional<std::uint64_t> regular_size) {
  unsigned char in[kCopyChunkBytes];
  unsigned char out[kCopyChunkBytes * 2];
  z_stream& z = deflater_->stream;
  if (entry.method == 8) {
    if (!deflater_->ready) {
      // Negative window bits select raw DEFLATE with no zlib header or trailer, which is the form
      // a ZIP entry holds.
      if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(ZipFailure{ZipFailure::Kind::Writer, 0, "the DEFLATE compressor could not start"});
      deflater_->ready = true;
    } else {
      deflateReset(&z);
    }
  }
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  for (;;) {
    const ssize_t n = ::read(source, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ZipFailure{ZipFailure::Kind::ReadSource, errno, {}});
    // A regular file that has given all its bytes ends at that short read, without a read of
    // nothing; a short read before that (a network file system may give one) reads on.
    const bool last = n == 0 || (regular_size && static_cast<std::size_t>(n) < sizeof in &&
                                 entry.size + static_cast<std::uint64_t>(n) >= *regular_size);
    entry.size += static_cast<std::uint64_t>(n);
    crc = static_cast<std::uint32_t>(crc32(crc, in, static_cast<uInt>(n)));
    if (entry.method == 0) {
      if (auto p = put(in, static_cast<std::size_t>(n)); !p) return p;
      entry.compressed += static_cast<std::uint64_t>(n);
    } else {
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
      int rc = Z_OK;
      // Runs until zlib leaves room in the output, meaning this input is used up. For the last
      // chunk it also waits for Z_STREAM_END, or the end of the stream would be lost. If the
      // output was filled exactly and nothing is pending, the extra call returns Z_BUF_ERROR,
      // which is harmless and therefore not treated as a failure.
      do {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR)
          return std::unexpected(ZipFailure{ZipFailure::Kind::Writer, 0, "the DEFLATE compressor failed"});
        const std::size_t produced = sizeof out - z.avail_out;
        if (auto p = put(out, produced); !p) return p;
        entry.compressed += produced;
      } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    if (last) break;
  }
  entry.crc = crc;
  // The header layout was fixed from the size announced before reading. If the source grew since
  // then, its sizes may no longer fit the 32-bit fields, so the entry is refused.
  if (!entry.zip64 && (entry.size > kZip64Threshold || entry.compressed >= k32Max))
    return std::unexpected(ZipFailure{ZipFailure::Kind::Writer, 0, "entry " + entry.name + " grew past 4 GiB while it was packed"});
  return {};
}

// The size decides the ZIP64 layout before any data is read, and for a regular source it also
// tells copy where the end should be. The recorded sizes come from the bytes actually copied.
std::expected<void, ZipFailure> ZipWriter::add(std::string_view name, bool deflate, int source, std::uint64_t size,
                                               bool regular) {
  if (name.size() > 0xFFFF) return std::unexpected(ZipFailure{ZipFailure::Kind::Writer, 0, "entry name is too long"});
  Entry entry;
  entry.name = std::string(name);
  entry.method = deflate ? 8 : 0;
  // This must be settled now, because the extra field takes up space in front of the data and
  // cannot be inserted later.
  entry.zip64 = needs_zip64(size);
  // Taken before the header is put, so it points at the local signature; both the patches and the
  // central directory rely on it.
  entry.offset = flushed_ + buffer_.size();
  const std::uint16_t flags = ascii(name) ? 0 : kUtf8Flag;
  std::string header;
  le32(header, kLocalSig);
  le16(header, entry.zip64 ? 45 : 20);
  le16(header, flags);
  le16(header, entry.method);
  le16(header, kDosTime);
  le16(header, kDosDate);
  le32(header, 0);  // crc, sizes: filled in after the data
  le32(header, entry.zip64 ? k32Max : 0);
  le32(header, entry.zip64 ? k32Max : 0);
  le16(header, static_cast<std::uint16_t>(name.size()));
  // The ZIP64 extra takes 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes.
  le16(header, entry.zip64 ? 20 : 0);
  header += name;
  if (entry.zip64) {
    le16(header, 0x0001);
    le16(header, 16);
    le64(header, 0);
    le64(header, 0);
  }
  if (auto p = put(header.data(), header.size()); !p) return p;
  if (auto c = copy(entry, source, regular ? std::optional<std::uint64_t>(size) : std::nullopt); !c) return c;
  std::string crc;
  le32(crc, entry.crc);
  // The checksum sits 14 bytes in, after the 4-byte signature and five 2-byte fields.
  if (auto p = patch(entry.offset + 14, crc); !p) return p;
  std::string sizes;
  if (entry.zip64) {
    le64(sizes, entry.size);
    le64(sizes, entry.compressed);
    // Skips the 30 fixed header bytes, the name, and the extra field's 4-byte id and length. Here
    // the uncompressed size comes first, while the 32-bit fields below hold the compressed size
    // first.
    if (auto p = patch(entry.offset + 30 + name.size() + 4, sizes); !p) return p;
  } else {
    le32(sizes, static_cast<std::uint32_t>(entry.compressed));
    le32(sizes, static_cast<std::uint32_t>(entry.size));
    if (auto p = patch(entry.offset + 18, sizes); !p) return p;
  }
  // Reached only after every step succeeded, so a failed entry does not appear in the central
  // directory.
  entries_.push_back(std::move(entry));
  return {};
}

std::expected<void, ZipFailure> ZipWriter::finish() {
  const std::uint64_t directory_start = flushed_ + buffer_.size();
  for (const Entry& e : entries_) {
    std::string extra;
    // The extra lists only values whose 32-bit field is all ones, in the fixed order size,
    // compressed size, offset. A 10-byte entry lying 5 GiB into the archive thus gets an 8-byte
    // payload with just its offset, and its sizes stay in the normal fields.
    if (e.size >= k32Max || e.zip64) le64(extra, e.size);
    if (e.compressed >= k32Max || e.zip64) le64(extra, e.compressed);
    if (e.offset >= k32Max) le64(extra, e.offset);
    std::string zip64_extra;
    if (!extra.empty()) {
      le16(zip64_extra, 0x0001);
      le16(zip64_extra, static_cast<std::uint16_t>(extra.size()));
      zip64_extra += extra;
    }
    const bool big = !zip64_extra.empty();
    std::string h;
    le32(h, kCentralSig);
    le16(h, kMadeByUnix | (big ? 45 : 20));
    le16(h, big ? 45 : 20);
    le16(h, ascii(e.name) ? 0 : kUtf8Flag);
    le16(h, e.method);
    le16(h, kDosTime);
    le16(h, kDosDate);
    le32(h, e.crc);
    le32(h, e.zip64 ? k32Max : clamp32(e.compressed));
    le32(h, e.zip64 ? k32Max : clamp32(e.size));
    le16(h, static_cast<std::uint16_t>(e.name.size()));
    le16(h, static_cast<std::uint16_t>(zip64_extra.size()));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    // The file mode goes in the upper 16 bits, where readers look for it when the entry is marked
    // as made by Unix.
    le32(h, kUnixFileMode << 16);
    le32(h, clamp32(e.offset));
    h += e.name;
    h += zip64_extra;
    if (auto p = put(h.data(), h.size()); !p) return p;
  }
  const std::uint64_t directory_end = flushed_ + buffer_.size();
  const std::uint64_t directory_size = directory_end - directory_start;
  const std::uint64_t count = entries_.size();
  // The limits are inclusive because the largest value of each field is the marker for ZIP64:
  // exactly 65535 entries already need the larger record.
  const bool zip64_end = count >= 0xFFFF || directory_size >= k32Max || directory_start >= k32Max;
  std::string tail;
  if (zip64_end) {
    le32(tail, kEnd64Sig);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44, so the whole record is 56
    // bytes.
    le64(tail, 44);
    le16(tail, kMadeByUnix | 45);
    le16(tail, 45);
    le32(tail, 0);
    le32(tail, 0);
    le64(tail, count);
    le64(tail, count);
    le64(tail, directory_size);
    le64(tail, directory_start);
    le32(tail, kLocator64Sig);
    le32(tail, 0);
    // The ZIP64 record directly follows the directory, so the directory's end is the record's
    // position.
    le64(tail, directory_end);
    le32(tail, 1);
  }
  le32(tail, kEndSig);
  le16(tail, 0);
  le16(tail, 0);
  le16(tail, zip64_end ? 0xFFFF : static_cast<std::uint16_t>(count));
  le16(tail, zip64_end ? 0xFFFF : static_cast<std::uint16_t>(count));
  le32(tail, zip64_end ? k32Max : static_cast<std::uint32_t>(directory_size));
  le32(tail, zip64_end ? k32Max : static_cast<std::uint32_t>(directory_start));
  le16(tail, 0);
  if (auto p = put(tail.data(), tail.size()); !p) return p;
  return flush();
}

// Finds the end record, then walks the central directory comparing names byte for byte. A false
// result covers a missing entry as well as a read error or a malformed archive.
bool archive_has_entry(int fd, std::string_view name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < 22) return false;
  // The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
  const std::uint64_t window = std::min<std::uint64_t>(file_size, 22 + 0xFFFF);
  std::vector<unsigned char> tail(static_cast<std::size_t>(window));
  if (!read_at(fd, file_size - window, tail.data(), tail.size())) return false;
  std::optional<std::size_t> end;
  // Searches backwards from the last place where 22 bytes fit. The comment length must also reach
  // exactly to the end of the file, which rules out most chance signatures inside a comment.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;)
    if (get32(&tail[i]) == kEndSig && i + 22 + get16(&tail[i + 20]) == tail.size()) {
      end = i;
      break;
    }
  if (!end) return false;
  const std::uint64_t end_at = file_size - window + *end;
  std::uint64_t count = get16(&tail[*end + 10]);
  std::uint64_t dir_size = get32(&tail[*end + 12]);
  std::uint64_t dir_start = get32(&tail[*end + 16]);
  if (count == 0xFFFF || dir_size == k32Max || dir_start == k32Max) {
    unsigned char locator[20];
    // The locator is the 20 bytes just before the end record and gives the position of the ZIP64
    // record.
    if (end_at < 20 || !read_at(fd, end_at - 20, locator, sizeof locator) || get32(locator) != kLocator64Sig) return false;
    const std::uint64_t record_at = get64(locator + 8);
    unsigned char record[56];
    // Subtracting only after the first comparison keeps the unsigned arithmetic from wrapping on a
    // position beyond the file.
    if (record_at > file_size || file_size - record_at < sizeof record || !read_at(fd, record_at, record, sizeof record) ||
        get32(record) != kEnd64Sig)
      return false;
    count = get64(record + 32);
    dir_size = get64(record + 40);
    dir_start = get64(record + 48);
  }
  if (dir_start > file_size || dir_size > file_size - dir_start) return false;
  std::uint64_t at = dir_start;
  const std::uint64_t stop = dir_start + dir_size;
  std::vector<unsigned char> entry_name;
  // The count comes from the file, but each turn consumes at least 46 bytes of the directory, so
  // even a huge count ends at the bounds check.
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char h[46];
    if (stop - at < sizeof h || !read_at(fd, at, h, sizeof h) || get32(h) != kCentralSig) return false;
    const std::size_t name_len = get16(h + 28);
    // An entry is its 46 fixed bytes plus name, extra field and comment; all three lengths are
    // needed to land on the next signature.
    const std::uint64_t record = 46ULL + name_len + get16(h + 30) + get16(h + 32);
    if (stop - at < record) return false;
    if (name_len == name.size()) {
      entry_name.resize(name_len);
      if (!read_at(fd, at + 46, entry_name.data(), name_len)) return false;
      if (std::equal(entry_name.begin(), entry_name.end(), name.begin(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return true;
    }
    at += record;
  }
  return false;
}

}  // namespace kestrova::export_zip
