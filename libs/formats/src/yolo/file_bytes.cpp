/*
 * Reads files through a descriptor that closes itself and reports failure as an int: errno, or one
 * of two special codes for a non-regular file and an exceeded limit. Three readers share one
 * pattern: fill a buffer, and take a count shorter than the buffer as the end of the file. One
 * returns the whole content, one passes pieces to a callback, and one builds label text through a
 * line splitter that is fed piece by piece and then finished once.
 */
#include "kestrova/formats/yolo/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/utf8_pieces.hpp"

namespace kestrova::formats::yolo::file_bytes {

namespace fd_io = platform::fd_io;

std::expected<std::string, int> read_all(const std::filesystem::path& path, std::optional<std::size_t> limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. Once fstat has shown a
  // regular file, the flag is cleared again before reading.
  fd_io::UniqueFd fd(fd_io::open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return std::unexpected(errno);
  // The size is only a first guess for the buffer. A size of 0 still leads to a read, because
  // virtual files may report 0 and yet have content.
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (limit && size > *limit) return std::unexpected(kLargerThanLimit);
  std::string out;
  // One byte more than allowed tells a file that grew past the limit since fstat.
  std::size_t capacity = size > 0 ? size + 1 : 4096;
  if (limit) capacity = std::min(capacity, *limit + 1);
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + capacity);
    auto n = fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(out.data() + at, capacity)));
    if (!n) return std::unexpected(n.error());
    out.resize(at + *n);
    if (limit && out.size() > *limit) return std::unexpected(kLargerThanLimit);
    // A 100-byte file gets a capacity of 101, so the first read comes back short and ends the
    // loop. A full buffer means the file grew or reported no size, and another round follows.
    if (*n < capacity) return out;
    capacity = std::max<std::size_t>(capacity, 4096);
  }
}

std::expected<void, int> read_chunks(const std::filesystem::path& path, std::size_t size,
                                     const std::function<void(std::string_view)>& chunk) {
  fd_io::UniqueFd fd(fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return std::unexpected(errno);
  std::vector<char> buffer(size);
  for (;;) {
    auto n = fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(buffer)));
    if (!n) return std::unexpected(n.error());
    // The view points into the reused buffer, so it holds good only during the call.
    if (*n > 0) chunk(std::string_view(buffer.data(), *n));
    if (*n < size) return {};
  }
}

namespace {

// Builds the text line by line as the pieces come.
class LabelLines {
 public:
  explicit LabelLines(std::size_t max_line) : max_(max_line) {}

  void feed(std::string_view piece) {
    // Checking stops at the first invalid piece; the flag never returns to true.
    if (out_.utf8) {
      utf8_.feed(piece, [](std::string_view) {});
      out_.utf8 = utf8_.valid();
    }
    while (!piece.empty()) {
      const std::size_t lf = piece.find('\n');
      const std::string_view part = piece.substr(0, lf);
      add(part);
      if (lf == std::string_view::npos) return;
      end_line(true);
      piece.remove_prefix(lf + 1);
    }
  }

  LabelText finish() && {
    // Catches a sequence cut off by the end of the file, which no single feed can tell.
    if (!utf8_.finish()) out_.utf8 = false;
    // Only a last line without a line feed is still open here; text ending in a line feed gains no
    // extra line.
    if (length_ > 0) end_line(false);
    return std::move(out_);
  }

 private:
  // One byte beyond the limit is kept, for a carriage return that may still end the line.
  void add(std::string_view part) {
    if (part.empty()) return;
    const std::size_t room = length_ <= max_ ? max_ + 1 - length_ : 0;
    out_.text.append(part.substr(0, std::min(room, part.size())));
    // Counts dropped bytes too, so the true length is known although at most max_ + 1 bytes are
    // stored.
    length_ += part.size();
    last_ = part.back();
  }

  void end_line(bool fed) {
    ++number_;
    // With a limit of 5, "abcde\r\n" counts 6 bytes, less 1 for the carriage return, and passes.
    // Without a line feed the carriage return counts as content.
    const std::size_t length = length_ - (fed && length_ > 0 && last_ == '\r' ? 1 : 0);
    if (length > max_) {
      // An overlong line is emptied, but its line feed is still written, so later lines keep their
      // numbers.
      out_.text.resize(start_);
      out_.overlong_lines.push_back(number_);
    }
    if (fed) out_.text.push_back('\n');
    start_ = out_.text.size();
    length_ = 0;
  }

  std::size_t max_;
  LabelText out_;
  platform::utf8::Pieces utf8_;
  std::size_t start_ = 0, length_ = 0;
  char last_ = 0;
  std::uint64_t number_ = 0;
};

}  // namespace

std::expected<LabelText, int> read_label_file(const std::filesystem::path& path, std::size_t max_line) {
  fd_io::UniqueFd fd(fd_io::open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return std::unexpected(errno);
  // One scratch buffer per reading thread.
  thread_local std::vector<std::byte> scratch(64 * 1024);
  LabelLines lines(max_line);
  for (;;) {
    auto got = fd_io::read_full(fd.get(), scratch);
    if (!got) return std::unexpected(got.error());
    lines.feed(std::string_view(reinterpret_cast<const char*>(scratch.data()), *got));
    if (*got < scratch.size()) break;
  }
  return std::move(lines).finish();
}

}  // namespace kestrova::formats::yolo::file_bytes
