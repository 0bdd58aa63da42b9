/*
 * Turns store and atomic-write failures into readable messages, and finds where a byte string
 * stops being valid UTF-8. Each error class holds a variant of cases, and to_string visits it and
 * picks the wording by the case's type at compile time. The last branch asserts the one type left,
 * so a case added without its own wording fails to compile. Paths go through display_path and I/O
 * causes through IoError::text; the Atomic case of a store error hands over to
 * AtomicWriteError::to_string.
 */
#include "kestrova/project_store/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::error {

// Call it straight after the failing call, because a later library call may overwrite errno.
IoError IoError::last() { return from_errno(errno); }

std::string IoError::text() const {
  // Code 0 marks an error without a system error number, which carries its own message instead.
  if (code_ == 0) return message_;
  return platform::os_error_text(code_);
}

namespace {

// Bytes of a sequence led by `first`: 0 when `first` cannot start one.
std::size_t sequence_width(unsigned char first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  // What is left is 0x80-0xBF, which are continuation bytes, 0xC0 and 0xC1, which could only start
  // overlong forms, and 0xF5 upward, which would exceed U+10FFFF.
  return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The accepted range of the second byte, which rules out overlong forms, surrogates and values
// above U+10FFFF.
bool second_byte_ok(unsigned char first, unsigned char second) {
  switch (first) {
    // E0 9F BF would be U+07FF, which fits in two bytes.
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    // ED A0 80 would be U+D800, the first surrogate.
    case 0xED: return second >= 0x80 && second <= 0x9F;
    // F0 8F BF BF would be U+FFFF, which fits in three bytes.
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    // F4 90 80 80 would be U+110000, one past the last code point.
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

// Gives nothing for valid input, empty input included. Otherwise the first number is the index
// where the bad sequence starts, with everything before it valid, and the second is its length,
// absent when the input ends inside a sequence.
std::optional<Utf8Error> Utf8Error::check(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Record files are mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy reads the word at any alignment.
      std::memcpy(&word, p + i, 8);
      // The mask holds the top bit of each byte, so zero means eight ASCII bytes, whatever the
      // machine's byte order.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip may have used up the input, and p[i] would then lie past its end.
    if (i >= n) break;
    const unsigned char first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = sequence_width(first);
    if (width == 0) return Utf8Error{i, 1};
    // The maximal invalid prefix: how many bytes were consistent before the failure.
    for (std::size_t k = 1; k < width; ++k) {
      // The bytes so far were consistent and more could complete them: 61 E2 82 gives index 1 and
      // no length. Bytes are tested in order, so a wrong byte before the end is reported as
      // invalid instead.
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const bool ok = k == 1 ? second_byte_ok(first, p[i + 1]) : is_continuation(p[i + k]);
      // F0 9F 41 gives index 0 and length 2: 9F is a good second byte, 41 is no continuation.
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string Utf8Error::text() const {
  // Tests whether a length is present; a present one is at least 1.
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string display_path(const std::filesystem::path& path) { return platform::utf8::lossy(path.native()); }

std::string ProjectStoreError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The cases have different members, so the choice must be `if constexpr`: a plain `if`
        // would compile every branch for every case.
        if constexpr (std::is_same_v<V, CreateDir>) {
          return fmt::format("failed to create directory {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, Read>) {
          return fmt::format("failed to read {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, ParseJson>) {
          return fmt::format("failed to parse JSON in {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, InvalidUtf8>) {
          return fmt::format("invalid UTF-8 in {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, ChecksumMismatch>) {
          return fmt::format("checksum mismatch for {}: expected {}, got {}", display_path(v.path), v.expected,
                             v.actual);
        } else if constexpr (std::is_same_v<V, UnsupportedGenerationSchema>) {
          return fmt::format("unsupported workspace generation schema version {} (expected {})", v.found,
                             v.expected);
        } else if constexpr (std::is_same_v<V, UnsupportedProjectSchema>) {
          return fmt::format("unsupported project schema version {} (this build supports up to {})", v.found,
                             v.supported);
        } else if constexpr (std::is_same_v<V, Atomic>) {
          // Passed on unchanged, since that message already names the path and the step that
          // failed.
          return v.source.to_string();
        } else if constexpr (std::is_same_v<V, SerializeJson>) {
          return fmt::format("failed to serialize JSON: {}", v.source);
        } else if constexpr (std::is_same_v<V, Index>) {
          return fmt::format("local project index failed: {}", v.source);
        } else if constexpr (std::is_same_v<V, MirrorMismatch>) {
          return fmt::format("the local copy of project {} mirrors {}, not {}; two dataset folders share a project id",
                             v.project, v.mirrored, v.requested);
        } else if constexpr (std::is_same_v<V, MirrorIncomplete>) {
          return fmt::format("the local copy of project {} is incomplete; finish or restart its download", v.project);
        } else {
          static_assert(std::is_same_v<V, TooLarge>);
          // There is no underlying I/O error in this case; the limit itself is the reason given.
          return fmt::format("failed to write {}: it would be larger than {}, more than is ever read back",
                             display_path(v.path), detail::size_text(v.limit));
        }
      },
      value_);
}

}  // namespace kestrova::project_store::error

namespace kestrova::project_store::atomic {

using error::display_path;

// Every case must have an IoError member `source`. The result refers into this object and must not
// outlive it; the lambda's explicit return type keeps it from being a copy.
const error::IoError& AtomicWriteError::source() const noexcept {
  return std::visit([](const auto& v) -> const error::IoError& { return v.source; }, value_);
}

std::string AtomicWriteError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CreateParent>) {
          return fmt::format("failed to create parent directory {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, CreateTemp>) {
          return fmt::format("failed to create temp file in {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, WriteTemp>) {
          return fmt::format("failed to write contents to temp file {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, SyncTemp>) {
          return fmt::format("failed to sync temp file {}: {}", display_path(v.path), v.source.text());
        } else if constexpr (std::is_same_v<V, Rename>) {
          // `to` can also be a folder: rotate_full_log passes one when no segment name is free.
          return fmt::format("failed to rename {} to {}: {}", display_path(v.from), display_path(v.to),
                             v.source.text());
        } else {
          static_assert(std::is_same_v<V, AppendLog>);
          return fmt::format("failed to append to log {}: {}", display_path(v.path), v.source.text());
        }
      },
      value_);
}

}  // namespace kestrova::project_store::atomic
