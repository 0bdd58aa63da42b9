/*
 * Turns a request URI and an optional Range value into a complete response. respond() cuts the
 * token out of the URI, looks up its entry and passes it to serve_file(), which opens and checks
 * the file, applies the range and builds the headers. Small bodies are read at once, while larger
 * ones leave as a FileSpan that takes over the open descriptor and is read later. Failures on the
 * way end in the 404 built by response().
 */
#include "assets/asset_scheme.hpp"

#include <kestrova/platform/fd_io.hpp>
#include <kestrova/platform/log.hpp>
#include <kestrova/platform/os_error.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrova::desktop::assets {
namespace {

using platform::fd_io::pread_full;
using Fd = platform::fd_io::UniqueFd;

constexpr std::string_view kLogTarget = "kestrova_desktop_lib::assets";
constexpr std::string_view kRangeUnit = "bytes=";

std::vector<std::byte> text_bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
  return out;
}

// A decimal u64, optionally after one "+"; nothing else.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  // "+5" gives 5. An empty text, a lone "+", a minus sign, trailing characters or a value above 64
  // bits gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    default: return "Not Found";
  }
}

AssetResponse serve_file(const AssetEntry& entry, const std::optional<std::string_view>& range_header) {
  auto fail = [&](std::string text) {
    platform::log::warn(kLogTarget, kAssetReadFailed, {{"error", std::move(text)}, {"resource_id", entry.key}});
    return response(kAssetUnavailable);
  };

  // O_NONBLOCK keeps a FIFO planted at the path from stalling the UI thread; no effect on files.
  Fd file(::open(entry.file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return fail(platform::os_error_text(errno));
  struct stat info {};
  // Checks the open descriptor, not the path, so the type and size belong to the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return fail(platform::os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(platform::os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);

  std::optional<ByteRange> range;
  // A range that parse_range() turns down leaves this empty, and the whole file goes out with
  // status 200.
  if (range_header) range = parse_range(*range_header, size);
  const std::uint64_t offset = range ? range->first : 0;
  // Both ends are inclusive: 0 to 99 is 100 bytes.
  const std::uint64_t length = range ? range->last - range->first + 1 : size;

  AssetResponse out;
  out.status = range ? 206 : 200;
  out.reason = std::string(reason_for(out.status));
  out.headers = {
      {"Content-Type", entry.mime_type},
      {"Cache-Control", std::string(kAssetCacheControl)},
      {"Accept-Ranges", "bytes"},
      {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"X-Content-Type-Options", "nosniff"},
  };
  if (range) out.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size)});

  if (length > kInlineBodyLimit) {
    // release() gives up ownership, so the descriptor stays open after this function and the span
    // closes it.
    out.body = FileSpan(file.release(), offset, length);
    return out;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(length));
  const auto read = pread_full(file.get(), offset, bytes);
  if (!read) return fail(platform::os_error_text(read.error()));
  if (*read < length) {
    // A range must come whole; a whole file that shrank meanwhile is served as it now is.
    if (range) return fail(fmt::format("file shrank below the requested range ({} of {} bytes read)", *read, length));
    // Without this the body would end in zero bytes that the file does not contain.
    bytes.resize(*read);
  }
  out.body = std::move(bytes);
  return out;
}

}  // namespace

FileSpan::FileSpan(FileSpan&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FileSpan& FileSpan::operator=(FileSpan&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten. The self-check above keeps
    // this from closing the one about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

FileSpan::~FileSpan() {
  if (fd_ >= 0) ::close(fd_);
}

// Clips the request to the span, then reads at the matching file offset. For a span at offset 1000
// with length 500, position 450 and a 100-byte buffer, it reads 50 bytes from 1450.
std::expected<std::size_t, std::string> FileSpan::read_at(std::uint64_t position, std::span<std::byte> out) const {
  if (fd_ < 0) return std::unexpected(std::string("asset file is closed"));
  // Also keeps the subtraction below from wrapping.
  if (position >= length_) return std::size_t{0};
  const std::uint64_t left = length_ - position;
  if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
  const auto read = pread_full(fd_, offset_ + position, out);
  if (!read) return std::unexpected(platform::os_error_text(read.error()));
  // The buffer was already clipped to the span, so a short read means the file now ends before the
  // span does.
  if (*read < out.size()) return std::unexpected(std::string("asset file shrank while it was being served"));
  return *read;
}

std::uint64_t AssetResponse::body_size() const {
  if (const auto* bytes = std::get_if<std::vector<std::byte>>(&body)) return bytes->size();
  // For a span this is the length fixed when the file was opened; nothing has been read yet.
  return std::get<FileSpan>(body).length();
}

// The view points into this response's headers and is valid only while they are unchanged.
std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

AssetResponse response(std::string_view message) {
  AssetResponse out;
  out.status = 404;
  out.reason = std::string(reason_for(404));
  out.headers = {
      {"Content-Type", "text/plain"},
      {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
      {"X-Content-Type-Options", "nosniff"},
  };
  out.body = text_bytes(message);
  return out;
}

// For a file of 1000 bytes, "bytes=100-" gives 100 to 999 and "bytes=0-4999" gives 0 to 999, while
// "bytes=1000-" and the suffix form "bytes=-500" give nothing.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t file_size) {
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 32 && byte <= 126))) return std::nullopt;
  }
  if (!header.starts_with(kRangeUnit)) return std::nullopt;
  std::string_view range_text = header.substr(kRangeUnit.size());
  // Only the first range of a list counts: "bytes=0-9,20-29" is treated as 0 to 9.
  if (const auto comma = range_text.find(','); comma != std::string_view::npos) range_text = range_text.substr(0, comma);
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_position(range_text.substr(0, dash));
  if (!first) return std::nullopt;
  // An empty file would wrap to the largest 64-bit value here. It uses 0 instead, and the final
  // check refuses every range for it because first >= 0 holds.
  const std::uint64_t last_byte = file_size == 0 ? 0 : file_size - 1;
  std::uint64_t last = last_byte;
  if (const std::string_view end_text = range_text.substr(dash + 1); !end_text.empty()) {
    const auto end = parse_position(end_text);
    // A malformed end discards the whole range; only an absent end means up to the last byte.
    if (!end) return std::nullopt;
    last = std::min(*end, last_byte);
  }
  if (*first > last || *first >= file_size) return std::nullopt;
  return ByteRange{*first, last};
}

std::string_view token_from_uri(std::string_view uri) {
  // Skip "scheme://authority" when the whole URI is given.
  const auto scheme_end = uri.find("://");
  const auto first_slash = uri.find('/');
  if (scheme_end != std::string_view::npos && scheme_end < first_slash) {
    const auto authority = scheme_end + 3;
    const auto path_start = uri.find_first_of("/?#", authority);
    uri = path_start == std::string_view::npos ? std::string_view{} : uri.substr(path_start);
  }
  if (const auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  while (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  return uri;
}

AssetResponse respond(const AssetRegistry& registry, const AssetRequest& request) {
  // The entry is a copy, so the file is opened and read without holding the registry's lock, and
  // an eviction meanwhile does not affect this answer.
  const auto entry = registry.lookup(token_from_uri(request.uri));
  if (!entry) return response(kCapabilityExpired);
  return serve_file(*entry, request.range);
}

}  // namespace kestrova::desktop::assets
