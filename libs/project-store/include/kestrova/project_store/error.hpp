#pragma once
// The errors of the project store: the input/output error they carry, the error of an atomic
// write or line append, and the one error of every store operation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kestrova/platform/json_error.hpp"

namespace kestrova::project_store::error {

// An operating-system error number, or a failure the system did not number (a write that
// accepted zero bytes, text that is not UTF-8).
class IoError {
 public:
  static IoError from_errno(int code) { return IoError(code, {}); }
  static IoError custom(std::string message) { return IoError(0, std::move(message)); }
  // The error numbered by the current errno.
  static IoError last();

  // 0 for a failure without a number.
  int code() const noexcept { return code_; }
  // "No such file or directory (os error 2)", or the custom message.
  std::string text() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code_ = 0;
  std::string message_;
};

inline constexpr std::string_view kWriteZeroMessage = "failed to write whole buffer";
inline constexpr std::string_view kReadShortMessage = "failed to fill whole buffer";
inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

// Where bytes stop being UTF-8: the offset of the first bad sequence and its length, or no
// length when the data ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from index {}"
  std::string text() const;

  // The first failure of `bytes`, or none when they are valid UTF-8.
  static std::optional<Utf8Error> check(std::string_view bytes);

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// A path as message text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrova::project_store::error

namespace kestrova::project_store::atomic {

// One variant per failing step of an atomic write or line append.
class AtomicWriteError {
 public:
  using Path = std::filesystem::path;
  using IoError = error::IoError;

  struct CreateParent {
    Path path;  // the folder
    IoError source;
    friend bool operator==(const CreateParent&, const CreateParent&) = default;
  };
  struct CreateTemp {
    Path path;  // the folder the temporary file was to be made in
    IoError source;
    friend bool operator==(const CreateTemp&, const CreateTemp&) = default;
  };
  struct WriteTemp {
    Path path;  // the temporary file
    IoError source;
    friend bool operator==(const WriteTemp&, const WriteTemp&) = default;
  };
  struct SyncTemp {
    Path path;  // the file being synced
    IoError source;
    friend bool operator==(const SyncTemp&, const SyncTemp&) = default;
  };
  struct Rename {
    Path from;  // the temporary file
    Path to;    // the target
    IoError source;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  struct AppendLog {
    Path path;  // the log file
    IoError source;
    friend bool operator==(const AppendLog&, const AppendLog&) = default;
  };

  using Variant = std::variant<CreateParent, CreateTemp, WriteTemp, SyncTemp, Rename, AppendLog>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  AtomicWriteError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&value_); }

  const IoError& source() const noexcept;
  std::string to_string() const;

  friend bool operator==(const AtomicWriteError&, const AtomicWriteError&) = default;

 private:
  Variant value_;
};

}  // namespace kestrova::project_store::atomic

namespace kestrova::project_store::error {

// The one error of the project store and of the local index.
class ProjectStoreError {
 public:
  using Path = std::filesystem::path;

  struct CreateDir {
    Path path;
    IoError source;
    friend bool operator==(const CreateDir&, const CreateDir&) = default;
  };
  struct Read {
    Path path;
    IoError source;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct ParseJson {
    Path path;
    platform::json::Error source;
    friend bool operator==(const ParseJson&, const ParseJson&) = default;
  };
  struct InvalidUtf8 {
    Path path;
    Utf8Error source;
    friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
  };
  struct ChecksumMismatch {
    Path path;
    std::string expected;
    std::string actual;
    friend bool operator==(const ChecksumMismatch&, const ChecksumMismatch&) = default;
  };
  struct UnsupportedGenerationSchema {
    std::uint32_t found = 0;
    std::uint32_t expected = 0;
    friend bool operator==(const UnsupportedGenerationSchema&, const UnsupportedGenerationSchema&) = default;
  };
  struct UnsupportedProjectSchema {
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
    friend bool operator==(const UnsupportedProjectSchema&, const UnsupportedProjectSchema&) = default;
  };
  struct Atomic {
    atomic::AtomicWriteError source;
    friend bool operator==(const Atomic&, const Atomic&) = default;
  };
  struct SerializeJson {
    std::string source;  // the writer's message
    friend bool operator==(const SerializeJson&, const SerializeJson&) = default;
  };
  struct Index {
    std::string source;  // the database library's message
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct MirrorMismatch {
    std::string project;
    std::string mirrored;
    std::string requested;
    friend bool operator==(const MirrorMismatch&, const MirrorMismatch&) = default;
  };
  struct MirrorIncomplete {
    std::string project;
    friend bool operator==(const MirrorIncomplete&, const MirrorIncomplete&) = default;
  };
  // A file that would be larger than its reader takes, so it is not written.
  struct TooLarge {
    Path path;
    std::size_t limit = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };

  using Variant = std::variant<CreateDir, Read, ParseJson, InvalidUtf8, ChecksumMismatch,
                               UnsupportedGenerationSchema, UnsupportedProjectSchema, Atomic, SerializeJson,
                               Index, MirrorMismatch, MirrorIncomplete, TooLarge>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ProjectStoreError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant
  ProjectStoreError(atomic::AtomicWriteError e) : value_(Atomic{std::move(e)}) {}  // NOLINT

  const Variant& variant() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&value_); }

  std::string to_string() const;

  friend bool operator==(const ProjectStoreError&, const ProjectStoreError&) = default;

 private:
  Variant value_;
};

}  // namespace kestrova::project_store::error

namespace kestrova::project_store {
using error::IoError;
using error::ProjectStoreError;
}  // namespace kestrova::project_store

template <>
struct fmt::formatter<kestrova::project_store::atomic::AtomicWriteError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrova::project_store::atomic::AtomicWriteError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<kestrova::project_store::error::ProjectStoreError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrova::project_store::error::ProjectStoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
