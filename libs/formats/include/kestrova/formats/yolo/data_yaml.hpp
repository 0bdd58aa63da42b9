#pragma once
// The dataset description file ("data.yaml") and plain class-list files:
// reading them into a raw record and a class list, and inferring class ids from
// label files when there is none.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/project.hpp"

namespace kestrova::formats::yolo::data_yaml {

inline constexpr std::array<std::string_view, 10> kPalette = {"#4F8A8B", "#C0524A", "#6A8759", "#B08642", "#7A5FB0",
                                                              "#3E7CB1", "#B0527A", "#5E9E7A", "#A86B3E", "#5B6EAE"};

inline constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::string_view kPathFieldMismatch = "data did not match any variant of untagged enum PathField";
inline constexpr std::string_view kNamesFieldMismatch = "data did not match any variant of untagged enum NamesField";
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kReadText = "failed to read {}: {}";
// A description is refused above this size before it is parsed: one that names a hundred
// thousand classes holds about 3 MiB, and parsing YAML takes many times the text's size.
inline constexpr std::size_t kMaxDescriptionBytes = std::size_t{4} << 20;
inline constexpr std::string_view kDescriptionTooLarge = "it is larger than 4 MiB, more than a description holds";
inline constexpr std::string_view kNotRegularFile = "it is not a regular file";
inline constexpr std::string_view kParseText = "failed to parse YAML in {}: {}";
inline constexpr std::string_view kMissingNamesText = "{} has no names field";
// The reader's type, value and length messages.
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
inline constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";
inline constexpr std::string_view kInvalidLength = "invalid length {}, expected {}";
inline constexpr std::string_view kExpectStruct = "struct DataYamlRaw";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectPair = "an array of length 2";
inline constexpr std::string_view kExpectTwoElements = "sequence of 2 elements";
inline constexpr std::string_view kExpectU32 = "u32";

// One split's folder entries: one text or a list of texts.
struct PathField {
  std::vector<std::string> entries;
  bool many = false;  // written as a list
  friend bool operator==(const PathField&, const PathField&) = default;
};

// A class name as YAML wrote it.
class NameScalar {
 public:
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Integer {
    std::int64_t value;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Float {
    double value;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Boolean {
    bool value;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  using Variant = std::variant<Text, Integer, Float, Boolean>;

  template <class V>
  NameScalar(V v) : value_(std::move(v)) {}  // NOLINT: implicit from each kind
  const Variant& variant() const noexcept { return value_; }

  // The name text: integers in plain decimal, floats in the messages' number
  // form, booleans as "true" / "false".
  std::string into_name() &&;

  friend bool operator==(const NameScalar&, const NameScalar&) = default;

 private:
  Variant value_;
};

// names: a list (ids are positions) or a map held in ascending id order.
struct NamesField {
  using List = std::vector<NameScalar>;
  using Map = std::map<domain::ClassId, NameScalar>;
  std::variant<List, Map> value;
  friend bool operator==(const NamesField&, const NamesField&) = default;
};

struct DataYamlRaw {
  std::optional<std::string> path;
  std::optional<PathField> train;
  std::optional<PathField> val;  // "val", "valid" or "validation"
  std::optional<PathField> test;
  std::optional<NamesField> names;
  std::optional<std::array<std::uint32_t, 2>> kpt_shape;
  std::optional<std::string> task;
  friend bool operator==(const DataYamlRaw&, const DataYamlRaw&) = default;
};

class DataYamlError {
 public:
  enum class Kind : std::uint8_t { Read, Parse, MissingNames };
  static DataYamlError read(std::string path, std::string io_error) {
    return {Kind::Read, std::move(path), std::move(io_error)};
  }
  static DataYamlError parse(std::string path, std::string reader_message) {
    return {Kind::Parse, std::move(path), std::move(reader_message)};
  }
  static DataYamlError missing_names(std::string path) { return {Kind::MissingNames, std::move(path), {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  // The input/output error text, or the reader's message.
  const std::string& detail() const noexcept { return detail_; }
  // "failed to read {}: {}", "failed to parse YAML in {}: {}", "{} has no names
  // field".
  std::string to_string() const;

  friend bool operator==(const DataYamlError&, const DataYamlError&) = default;

 private:
  DataYamlError(Kind kind, std::string path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string path_;
  std::string detail_;
};

// One description file, or a class-list file (extension txt or names, any
// letter case).
std::expected<DataYamlRaw, DataYamlError> read_raw(const std::filesystem::path& path);

// The same from text already read, `file_name` deciding the class-list form and
// `path_text` naming the file in errors. Callable on any byte buffer.
std::expected<DataYamlRaw, DataYamlError> read_raw_text(std::string_view text, std::string_view file_name,
                                                        std::string path_text);

// The class list of a description file, coloured from the palette.
std::expected<std::vector<domain::ClassDef>, DataYamlError> parse_data_yaml(const std::filesystem::path& path);
std::vector<domain::ClassDef> classes_of(NamesField names);

namespace infer_classes_from_labels {

// Raises `max_id` to the largest class id (of 999 or below) that begins a line
// of a ".txt" file below `folder`; reads each file in chunks, and skips what
// cannot be read.
void walk(const std::filesystem::path& folder, std::optional<std::uint32_t>& max_id);

// The largest such id of one file's bytes, or none (also when the bytes are not
// valid UTF-8).
std::optional<std::uint32_t> max_class_id(std::string_view bytes);

}  // namespace infer_classes_from_labels

}  // namespace kestrova::formats::yolo::data_yaml
