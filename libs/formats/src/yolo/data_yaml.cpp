/*
 * Turns a dataset description into a DataYamlRaw and, from its names, into class definitions.
 * parse_data_yaml calls read_raw, which loads the bytes and hands them to read_raw_text; there the
 * file's extension picks between a plain list of names and YAML. YAML goes through read_document,
 * which checks the value of each key it knows, mostly with helpers that type scalars through
 * resolve rather than by yaml-cpp's own conversions. Those helpers report either no value or a
 * Failure holding only a message; read_raw_text adds the path and makes it a DataYamlError.
 */
#include "kestrova/formats/yolo/data_yaml.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "kestrova/domain/class_name_limit.hpp"
#include "kestrova/domain/number_text.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::yolo::data_yaml {
namespace {

namespace utf8 = platform::utf8;

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// A plain scalar after the core schema's resolution.
struct Resolved {
  // The kind says which one of the fields below holds the value; the others keep their defaults.
  // The helpers fill the struct by position, so the order of the fields matters.
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text };
  Kind kind = Kind::Text;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string text;
};

// An empty string is refused, so a bare prefix such as "0x" or a lone sign is not taken for a
// number. Bases other than 16, 8 and 2 are checked as decimal.
bool digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                    : base == 2 ? (c == '0' || c == '1')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Resolved text(std::string s) { return {Resolved::Kind::Text, 0, 0, false, std::move(s)}; }
Resolved integer(std::int64_t v) { return {Resolved::Kind::Int, v, 0, false, {}}; }
Resolved floating(double v) { return {Resolved::Kind::Float, 0, v, false, {}}; }

// An unsigned value beyond the signed range reads as the nearest double.
Resolved from_unsigned(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return integer(static_cast<std::int64_t>(v));
  return floating(static_cast<double>(v));
}

// Accepts an optional sign, digits with an optional point, and an optional exponent. At least one
// digit must stand beside the point, and there must be a point or an exponent: ".5", "5." and
// "1e5" pass, while "." and "15" do not.
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  bool point = false, exponent = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s.substr(i), 10)) return false;
    i = s.size();
  }
  return i == s.size() && (point || exponent);
}

// Tries null, booleans, prefixed integers, decimal integers, infinities, NaN and floats in that
// order, and whatever matches none of them is text. The words are compared exactly, so "yes", "no"
// and "tRUE" stay text and can serve as class names.
Resolved resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
    return {Resolved::Kind::Null, 0, 0, false, {}};
  if (s == "true" || s == "True" || s == "TRUE") return {Resolved::Kind::Bool, 0, 0, true, {}};
  if (s == "false" || s == "False" || s == "FALSE") return {Resolved::Kind::Bool, 0, 0, false, {}};
  const std::string_view v = s;
  for (auto [prefix, base] : {std::pair{"0x", 16}, std::pair{"0o", 8}, std::pair{"0b", 2}}) {
    // The prefix must open the scalar: "0x1F" gives 31, but "-0x1F" matches no form and ends as
    // text. Digits that do not fit 64 bits also leave the scalar as text.
    if (v.starts_with(prefix) && digits(v.substr(2), base)) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(v.data() + 2, v.data() + v.size(), u, base);
      if (ec != std::errc()) return text(s);
      return from_unsigned(u);
    }
  }
  {
    std::string_view body = v;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (digits(body, 10)) {
      if (body.size() > 1 && body.front() == '0') return text(s);  // 007 is text
      // The magnitude is parsed without its sign, since std::from_chars takes no sign for an
      // unsigned type.
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
      if (ec == std::errc()) {
        if (!negative) return from_unsigned(u);
        // The negative range reaches one further than the positive one, hence the + 1. The
        // subtraction wraps in unsigned arithmetic, so the lowest value needs no signed negation
        // that would overflow: for "-5", 0 - 5 wraps and the cast gives -5.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
          return integer(static_cast<std::int64_t>(0 - u));
      }
      // Reached when the magnitude does not fit 64 bits, or when a negative number lies below the
      // signed range; 18446744073709551616, for example, becomes a double.
      double d = 0;
      std::from_chars(body.data(), body.data() + body.size(), d);
      if (!std::isfinite(d)) return text(s);
      return floating(negative ? -d : d);
    }
  }
  // Infinity may carry either sign, NaN none: "-.nan" ends as text.
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (v == inf || (v.size() == inf.size() + 1 && v.substr(1) == inf && v[0] == '+'))
      return floating(std::numeric_limits<double>::infinity());
    if (v.size() == inf.size() + 1 && v.substr(1) == inf && v[0] == '-')
      return floating(-std::numeric_limits<double>::infinity());
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return floating(std::numeric_limits<double>::quiet_NaN());
  if (is_float_text(v)) {
    // std::from_chars accepts a leading minus but not a plus, so only the plus is cut off.
    std::string_view body = v.front() == '+' ? v.substr(1) : v;
    double d = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    // Too large and too small give the same error code, so a minus after the exponent letter tells
    // them apart: "1e-400" becomes 0.0 and "-1e-400" becomes -0.0, while "1e400" stays text.
    if (ec == std::errc::result_out_of_range) {
      const auto e = v.find_first_of("eE");
      const bool underflow = e != std::string_view::npos && v.find('-', e) != std::string_view::npos;
      if (!underflow) return text(s);
      return floating(v.front() == '-' ? -0.0 : 0.0);
    }
    if (ec != std::errc() || !std::isfinite(d)) return text(s);
    return floating(d);
  }
  return text(s);
}

// yaml-cpp gives a quoted scalar the tag "!", so quoting keeps a value text: "5" in quotes is the
// text 5, while a bare 5 is an integer. An explicit string or null tag also decides the kind;
// other tags are ignored and the content is read as a plain scalar.
Resolved resolve(const YAML::Node& n) {
  if (n.IsNull()) return {Resolved::Kind::Null, 0, 0, false, {}};
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == kStrTag) return text(n.Scalar());
  if (tag == kNullTag) return {Resolved::Kind::Null, 0, 0, false, {}};
  return resolve_plain(n.Scalar());
}

// How a value is named in a type message ("string \"x\"", "integer `5`",
// "sequence").
std::string describe(const YAML::Node& n) {
  // Collections are named before resolve is called, because resolve reads the node's scalar
  // content.
  if (n.IsSequence()) return "sequence";
  if (n.IsMap()) return "map";
  const Resolved r = resolve(n);
  switch (r.kind) {
    case Resolved::Kind::Null:
      return "unit value";
    case Resolved::Kind::Bool:
      return fmt::format("boolean `{}`", r.b);
    case Resolved::Kind::Int:
      return fmt::format("integer `{}`", r.i);
    case Resolved::Kind::Float:
      return fmt::format("floating point `{}`", domain::number_text::message_number(r.f));
    case Resolved::Kind::Text:
      break;
  }
  std::string quoted = "string \"";
  quoted += r.text;
  quoted += '"';
  return quoted;
}

std::string at(const YAML::Mark& mark) {
  if (mark.line < 0 || mark.column < 0 || (mark.line == 0 && mark.column == 0)) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// A refusal without the file's path; read_raw_text adds the path when it builds the DataYamlError.
struct Failure {
  std::string message;
};

// Keeps the resolved type of a name so that it can be turned into text later. A null, a sequence
// or a map gives no value, which makes names_field refuse the whole field.
std::optional<NameScalar> name_scalar(const YAML::Node& n) {
  if (!n.IsScalar() && !n.IsNull()) return std::nullopt;
  Resolved r = resolve(n);
  switch (r.kind) {
    case Resolved::Kind::Null:
      return std::nullopt;
    case Resolved::Kind::Bool:
      return NameScalar(NameScalar::Boolean{r.b});
    case Resolved::Kind::Int:
      return NameScalar(NameScalar::Integer{r.i});
    case Resolved::Kind::Float:
      return NameScalar(NameScalar::Float{r.f});
    case Resolved::Kind::Text:
      break;
  }
  return NameScalar(NameScalar::Text{std::move(r.text)});
}

// Reads names as a list, where the position gives the id, or as a map from id to name. One bad
// entry refuses the field, so no class is dropped silently and no later id shifts.
std::optional<NamesField> names_field(const YAML::Node& n) {
  if (n.IsSequence()) {
    NamesField::List list;
    for (const auto& e : n) {
      auto s = name_scalar(e);
      if (!s) return std::nullopt;
      list.push_back(std::move(*s));
    }
    return NamesField{std::move(list)};
  }
  if (n.IsMap()) {
    NamesField::Map map;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) return std::nullopt;
      const Resolved key = resolve(it->first);
      // The key must resolve to an integer in the unsigned 32-bit range, or the cast below would
      // change the id. A quoted key is text and is refused.
      if (key.kind != Resolved::Kind::Int || key.i < 0 || key.i > 4294967295) return std::nullopt;
      auto s = name_scalar(it->second);
      if (!s) return std::nullopt;
      // Keys are compared by value, so 1 and 0x1 are the same id, and the later entry replaces the
      // earlier one.
      map.insert_or_assign(static_cast<domain::ClassId>(key.i), std::move(*s));
    }
    return NamesField{std::move(map)};
  }
  return std::nullopt;
}

// Takes one path or a list of paths, and the flag in the result records which form was written, so
// a list of one differs from a single path. Only text counts as a path: a bare 2024 resolves to an
// integer and is refused, while the quoted form is accepted.
std::optional<PathField> path_field(const YAML::Node& n) {
  auto one = [](const YAML::Node& e) -> std::optional<std::string> {
    if (!e.IsScalar()) return std::nullopt;
    Resolved r = resolve(e);
    if (r.kind != Resolved::Kind::Text) return std::nullopt;
    return std::move(r.text);
  };
  if (n.IsSequence()) {
    PathField field{{}, true};
    for (const auto& e : n) {
      auto s = one(e);
      if (!s) return std::nullopt;
      field.entries.push_back(std::move(*s));
    }
    return field;
  }
  auto s = one(n);
  if (!s) return std::nullopt;
  return PathField{{std::move(*s)}, false};
}

// "{prefix}: {message}{position}", the reader's form of a refusal inside one key's value.
template <class... A>
Failure inside(std::string_view prefix, const YAML::Mark& mark, std::string_view text, const A&... args) {
  return Failure{fmt::format("{}: {}{}", prefix, fmt::format(fmt::runtime(text), args...), at(mark))};
}

// Expects exactly two integers, so [17, 3] gives {17, 3}. The first two elements are checked
// before the length: in a list of three with a bad first element, the message names that element
// and not the length.
std::expected<std::array<std::uint32_t, 2>, Failure> kpt_shape(const YAML::Node& n) {
  constexpr std::string_view kKey = "kpt_shape";
  if (!n.IsSequence()) return std::unexpected(inside(kKey, n.Mark(), kInvalidType, describe(n), kExpectPair));
  std::array<std::uint32_t, 2> out{};
  const std::size_t size = n.size();
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 2); ++i) {
    const YAML::Node e = n[i];
    const std::string element = fmt::format("{}[{}]", kKey, i);
    // A null or nested element is not a scalar, so it skips resolve here; the test below refuses
    // it and describe names it.
    const Resolved r = e.IsScalar() ? resolve(e) : Resolved{};
    if (!e.IsScalar() || r.kind != Resolved::Kind::Int)
      return std::unexpected(inside(element, e.Mark(), kInvalidType, describe(e), kExpectU32));
    if (r.i < 0 || r.i > 4294967295)
      return std::unexpected(inside(element, e.Mark(), kInvalidValue, fmt::format("integer `{}`", r.i), kExpectU32));
    out[i] = static_cast<std::uint32_t>(r.i);
  }
  if (size < 2) return std::unexpected(inside(kKey, n.Mark(), kInvalidLength, size, kExpectPair));
  if (size > 2) return std::unexpected(inside(kKey, n.Mark(), kInvalidLength, size, kExpectTwoElements));
  return out;
}

// Events are not needed: the documents are only counted.
class IgnoreEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// yaml-cpp's LoadAll never returns on some inputs (a "," outside any flow collection yields one
// empty document after another without consuming it), so documents are counted up to two.
bool more_than_one_document(const std::string& text) {
  // Syntax errors are thrown from here too, before YAML::Load runs, and are caught in
  // read_raw_text.
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents events;
  int documents = 0;
  while (documents < 2 && parser.HandleNextDocument(events)) ++documents;
  return documents > 1;
}

// Counts the documents first because YAML::Load reads only the first one and would ignore the
// rest. An empty or null document is no error and leaves every field unset.
std::expected<DataYamlRaw, Failure> read_document(std::string_view text) {
  const std::string owned(text);
  if (more_than_one_document(owned)) return std::unexpected(Failure{std::string(kMoreThanOneDocument)});
  const YAML::Node document = YAML::Load(owned);
  DataYamlRaw raw;
  if (document.IsNull()) return raw;
  const YAML::Node& top = document;
  // Errors that concern the mapping as a whole, such as a duplicate key, are reported at its
  // start.
  const std::string top_at = at(top.Mark());
  if (!top.IsMap())
    return std::unexpected(Failure{fmt::format(fmt::runtime(kInvalidType), describe(top), kExpectStruct) + top_at});

  // The views may outlive the loop's nodes because each one points at a string literal, never at
  // the text of a key.
  std::set<std::string_view> seen;
  for (auto it = top.begin(); it != top.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar())
      return std::unexpected(
          Failure{fmt::format(fmt::runtime(kInvalidType), describe(key), "field identifier") + at(key.Mark())});
    const std::string& k = key.Scalar();
    std::string_view field;
    for (std::string_view known : {"path", "train", "test", "names", "kpt_shape", "task"})
      if (k == known) field = known;
    // The three spellings share one field, so a file with both "val" and "valid" is refused as a
    // duplicate. Keys outside the known set are skipped, whatever their value.
    if (k == "val" || k == "valid" || k == "validation") field = "val";
    if (field.empty()) continue;
    if (!seen.insert(field).second)
      return std::unexpected(Failure{fmt::format(fmt::runtime(kDuplicateField), field) + top_at});
    // A key without a value counts as absent, but only after it was recorded as seen, so a second
    // one is still a duplicate.
    if (value.IsNull()) continue;

    // These two take the scalar as written, without resolve, so a bare 2024 is accepted here and
    // stays "2024".
    if (field == "path" || field == "task") {
      if (!value.IsScalar())
        return std::unexpected(inside(field, value.Mark(), kInvalidType, describe(value), kExpectString));
      (field == "path" ? raw.path : raw.task) = value.Scalar();
    } else if (field == "names") {
      auto names = names_field(value);
      if (!names) return std::unexpected(Failure{std::string(kNamesFieldMismatch) + top_at});
      raw.names = std::move(*names);
    } else if (field == "kpt_shape") {
      auto shape = kpt_shape(value);
      if (!shape) return std::unexpected(std::move(shape.error()));
      raw.kpt_shape = *shape;
    } else {
      auto paths = path_field(value);
      if (!paths) return std::unexpected(Failure{std::string(kPathFieldMismatch) + top_at});
      (field == "train" ? raw.train : field == "val" ? raw.val : raw.test) = std::move(*paths);
    }
  }
  return raw;
}

// The extension after the last dot, none when the only dot leads the name.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Measures text names in bytes, not characters, so an accented letter counts as two or more.
// Numbers and booleans are not measured.
bool overlong_name(const NamesField& names) {
  const auto too_long = [](const NameScalar& n) {
    const auto* text = std::get_if<NameScalar::Text>(&n.variant());
    return text != nullptr && text->value.size() > domain::project::kMaxClassNameBytes;
  };
  if (const auto* list = std::get_if<NamesField::List>(&names.value))
    return std::any_of(list->begin(), list->end(), too_long);
  const auto& map = std::get<NamesField::Map>(names.value);
  return std::any_of(map.begin(), map.end(), [&](const auto& entry) { return too_long(entry.second); });
}

bool equals_ascii_lower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(a[i]))) != lower[i]) return false;
  return true;
}

}  // namespace

// Consumes the scalar and writes the resolved value rather than the original spelling: 0x10
// becomes "16" and TRUE becomes "true". A name such as 007 was resolved as text and keeps its
// zeros.
std::string NameScalar::into_name() && {
  struct Text {
    std::string operator()(NameScalar::Text&& t) const { return std::move(t.value); }
    std::string operator()(NameScalar::Integer&& i) const { return fmt::to_string(i.value); }
    std::string operator()(NameScalar::Float&& f) const { return domain::number_text::message_number(f.value); }
    std::string operator()(NameScalar::Boolean&& b) const { return b.value ? "true" : "false"; }
  };
  return std::visit(Text{}, std::move(value_));
}

std::string DataYamlError::to_string() const {
  switch (kind_) {
    case Kind::Read:
      return fmt::format(fmt::runtime(kReadText), path_, detail_);
    case Kind::Parse:
      return fmt::format(fmt::runtime(kParseText), path_, detail_);
    case Kind::MissingNames:
      break;
  }
  return fmt::format(fmt::runtime(kMissingNamesText), path_);
}

std::expected<DataYamlRaw, DataYamlError> read_raw_text(std::string_view text, std::string_view file_name,
                                                        std::string path_text) {
  // Both formats need valid UTF-8, so this comes first, and a failure is reported as a read error
  // rather than a parse error.
  if (!utf8::is_valid(text)) return std::unexpected(DataYamlError::read(std::move(path_text), std::string(kNotUtf8)));
  const std::string_view ext = extension_of(file_name);
  if (equals_ascii_lower(ext, "txt") || equals_ascii_lower(ext, "names")) {
    NamesField::List names;
    // One name a line, with blank lines skipped before ids are given out: "car", an empty line and
    // "bus" become classes 0 and 1. A last line without a line feed is still read.
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      std::string_view line = text.substr(0, lf);
      text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
      line = utf8::trim(line);
      if (!line.empty()) names.push_back(NameScalar::Text{std::string(line)});
    }
    DataYamlRaw raw;
    raw.names = NamesField{std::move(names)};
    if (overlong_name(*raw.names))
      return std::unexpected(DataYamlError::parse(std::move(path_text), std::string(domain::project::kClassNameTooLong)));
    return raw;
  }
  try {
    // The parser throws on malformed input, while read_document returns its own refusals; both end
    // as parse errors for this path.
    auto raw = read_document(text);
    if (!raw) return std::unexpected(DataYamlError::parse(std::move(path_text), std::move(raw.error().message)));
    if (raw->names && overlong_name(*raw->names))
      return std::unexpected(DataYamlError::parse(std::move(path_text), std::string(domain::project::kClassNameTooLong)));
    return std::move(*raw);
  } catch (const YAML::Exception& e) {
    // This handler must stand before the one for std::exception, its base class. It takes the bare
    // message and adds the position in the form used by the other errors, since what() already
    // contains yaml-cpp's own position text.
    return std::unexpected(DataYamlError::parse(std::move(path_text), e.msg + at(e.mark)));
  } catch (const std::exception& e) {
    return std::unexpected(DataYamlError::parse(std::move(path_text), e.what()));
  }
}

std::expected<DataYamlRaw, DataYamlError> read_raw(const std::filesystem::path& path) {
  std::string path_text = utf8::lossy(path.native());
  auto bytes = file_bytes::read_all(path, kMaxDescriptionBytes);
  if (!bytes) {
    // Two codes are file_bytes' own and get their own texts; the others are passed on as operating
    // system errors.
    const int code = bytes.error();
    std::string why = code == file_bytes::kLargerThanLimit ? std::string(kDescriptionTooLarge)
                      : code == file_bytes::kNotRegularFile ? std::string(kNotRegularFile)
                                                            : platform::os_error_text(code);
    return std::unexpected(DataYamlError::read(std::move(path_text), std::move(why)));
  }
  return read_raw_text(*bytes, path.filename().native(), std::move(path_text));
}

// A list's index becomes the class id, while a map keeps its own ids. Colours go by position and
// wrap around at the palette's end: ids 3 and 7 alone get the palette's first two colours, not its
// entries 3 and 7.
std::vector<domain::ClassDef> classes_of(NamesField names) {
  std::vector<domain::ClassDef> out;
  auto colour = [](std::size_t position) { return std::string(kPalette[position % kPalette.size()]); };
  if (auto* list = std::get_if<NamesField::List>(&names.value)) {
    for (std::size_t i = 0; i < list->size(); ++i)
      out.push_back({static_cast<domain::ClassId>(i), std::move((*list)[i]).into_name(), colour(i)});
  } else {
    auto& map = std::get<NamesField::Map>(names.value);
    std::size_t position = 0;
    for (auto& [id, name] : map) out.push_back({id, std::move(name).into_name(), colour(position++)});
  }
  return out;
}

// Names that are absent or null are an error here, although read_raw accepts them. An empty list
// is not: it gives an empty result.
std::expected<std::vector<domain::ClassDef>, DataYamlError> parse_data_yaml(const std::filesystem::path& path) {
  auto raw = read_raw(path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!raw->names) return std::unexpected(DataYamlError::missing_names(utf8::lossy(path.native())));
  return classes_of(std::move(*raw->names));
}

}  // namespace kestrova::formats::yolo::data_yaml
