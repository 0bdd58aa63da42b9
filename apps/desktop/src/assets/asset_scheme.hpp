#pragma once
// Answers for the "kestrova-asset" URL scheme, independent of the web view: a request (URI and
// Range header) goes in, a plain response comes out. The shell turns it into the web view's
// scheme response: set the status and reason, copy `headers` in order (they already carry
// Content-Type and Access-Control-Allow-Origin, which fetch() needs even on a 404), and stream
// the body: either `bytes` or, for bodies above kInlineBodyLimit, an open file span read with
// FileSpan::read_at. respond() never fails; every failure is a 404 with a short text.

#include "assets/asset_registry.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::desktop::assets {

inline constexpr std::string_view kCapabilityExpired = "asset capability expired";
inline constexpr std::string_view kAssetUnavailable = "asset unavailable";
inline constexpr std::string_view kAssetReadFailed = "asset protocol read failed";
// The page's origin; the only origin allowed to read asset responses.
inline constexpr std::string_view kPageOrigin = "kestrova://localhost";
inline constexpr std::string_view kAssetCacheControl = "private, max-age=31536000, immutable";
// Bodies up to this size are read into memory inside respond(); larger ones stay on disk.
inline constexpr std::uint64_t kInlineBodyLimit = 8ULL << 20;

struct AssetRequest {
  // Either the whole URI ("kestrova-asset://localhost/TOKEN?q") or only its path ("/TOKEN").
  std::string_view uri;
  // The Range header's value, when the request has one.
  std::optional<std::string_view> range;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// An already opened, already checked region of a file; owns the descriptor.
class FileSpan {
 public:
  FileSpan(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  FileSpan(FileSpan&& other) noexcept;
  FileSpan& operator=(FileSpan&& other) noexcept;
  FileSpan(const FileSpan&) = delete;
  FileSpan& operator=(const FileSpan&) = delete;
  ~FileSpan();

  std::uint64_t offset() const { return offset_; }  // in the file
  std::uint64_t length() const { return length_; }

  // Reads up to out.size() bytes at `position` within the span (0 = its first byte); 0 at the
  // end of the span. Position-independent (pread), so any thread may read. The error text
  // names the cause; a file that shrank since respond() reads as an error, not as a short body.
  std::expected<std::size_t, std::string> read_at(std::uint64_t position, std::span<std::byte> out) const;

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

struct AssetResponse {
  int status = 404;
  std::string reason;  // "OK", "Partial Content", "Not Found"
  std::vector<Header> headers;
  std::variant<std::vector<std::byte>, FileSpan> body;

  std::uint64_t body_size() const;
  // The value of the first header called `name` (case-sensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Serves one request from `registry`: the token is the URI path with every leading "/" removed;
// the file is read whole (200) or for one "bytes=first-last" range (206). An unknown token
// answers 404 "asset capability expired", an unreadable file 404 "asset unavailable" (logged).
AssetResponse respond(const AssetRegistry& registry, const AssetRequest& request);

// The scheme's 404 plain-text answer carrying `message`.
AssetResponse response(std::string_view message);

// One satisfiable byte range [first, last] of a file of `file_size` bytes, or nothing when the
// header is malformed, unsupported or unsatisfiable (the whole file is then served).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t file_size);

// The token a request URI names: path without query or fragment, leading "/"s stripped.
std::string_view token_from_uri(std::string_view uri);

}  // namespace kestrova::desktop::assets
