/*
 * Turns the raw value bytes of GDCM data elements into integers, doubles and text. The lookups
 * test for the tag before they fetch the element, and the integer lookups report an absent one
 * apart from one that does not convert. Integers are read by the element's VR, as binary or as
 * decimal text. The helpers pass around views into GDCM's own buffer, so a view must not outlive
 * its data set; results are returned as copies.
 */
#include "scientific/dicom_values.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gdcmByteValue.h>
#include <gdcmDataElement.h>
#include <gdcmGlobal.h>
#include <gdcmDicts.h>
#include <gdcmVR.h>

namespace kestrova::image_engine::scientific::detail {
namespace {

// Strips both ends and keeps inner blanks. NUL counts as blank because DICOM pads values to an
// even length with a space or a NUL.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Empty both for an element without a value and for one that holds a sequence, since GDCM has no
// byte value for either.
std::string_view raw_value(const gdcm::DataElement& de) {
  const gdcm::ByteValue* bv = de.GetByteValue();
  if (bv == nullptr) return {};
  return {bv->GetPointer(), bv->GetLength()};
}

// The file's VR, or the dictionary's for an implicit-VR file.
gdcm::VR vr_of(const gdcm::DataElement& de) {
  gdcm::VR vr = de.GetVR();
  if (vr == gdcm::VR::INVALID || vr == gdcm::VR::UN) {
    const gdcm::DictEntry& entry = gdcm::Global::GetInstance().GetDicts().GetDictEntry(de.GetTag());
    vr = entry.GetVR();
  }
  return vr;
}

// A backslash separates the values of a DICOM text element, so "512\256" yields "512".
std::string_view first_text_value(std::string_view raw) {
  const auto cut = raw.find('\\');
  return trim(cut == std::string_view::npos ? raw : raw.substr(0, cut));
}

std::optional<std::int64_t> parse_decimal(std::string_view text, bool allow_minus) {
  if (text.empty()) return std::nullopt;
  // std::from_chars takes no leading plus, so one is dropped here; a second, as in "++5", fails
  // below.
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (text.front() == '-' && !allow_minus) {
    // Rejects even "-0", which a range check on the parsed number would let through.
    return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12a" and "1.5" fail instead of reading as 12 and 1.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<std::int64_t> binary_first(std::string_view raw) {
  // Extra bytes are further values and are ignored; too few bytes for one value fail.
  if (raw.size() < sizeof(T)) return std::nullopt;
  T value{};
  std::memcpy(&value, raw.data(), sizeof(T));  // GDCM holds values in host order
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> integer_of(const gdcm::DataElement& de, bool allow_minus) {
  const std::string_view raw = raw_value(de);
  const gdcm::VR vr = vr_of(de);
  // US_SS is the dictionary's mark for tags that may be either, read here as unsigned: bytes FF FF
  // give 65535, where SS gives -1.
  if (vr == gdcm::VR::US || vr == gdcm::VR::US_SS) return binary_first<std::uint16_t>(raw);
  if (vr == gdcm::VR::SS) return binary_first<std::int16_t>(raw);
  if (vr == gdcm::VR::UL) return binary_first<std::uint32_t>(raw);
  if (vr == gdcm::VR::SL) return binary_first<std::int32_t>(raw);
  return parse_decimal(first_text_value(raw), allow_minus);
}

}  // namespace

std::string tag_text(const gdcm::Tag& tag) { return fmt::format("({:04X},{:04X})", tag.GetGroup(), tag.GetElement()); }

std::string missing_element_text(const gdcm::Tag& tag) { return "No such data element with tag " + tag_text(tag); }

bool has_value(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  if (!ds.FindDataElement(tag)) return false;
  const gdcm::DataElement& de = ds.GetDataElement(tag);
  return !de.IsEmpty() && de.GetVL() != 0;
}

std::expected<std::int64_t, ValueError> first_integer(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  if (!ds.FindDataElement(tag)) return std::unexpected(ValueError::Missing);
  auto value = integer_of(ds.GetDataElement(tag), true);
  if (!value) return std::unexpected(ValueError::Invalid);
  return *value;
}

std::expected<std::uint16_t, ValueError> first_u16(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  if (!ds.FindDataElement(tag)) return std::unexpected(ValueError::Missing);
  auto value = integer_of(ds.GetDataElement(tag), false);
  // Needed although US always fits, because text and the wider or signed VRs can leave the range:
  // a UL of 70000 is Invalid.
  if (!value || *value < 0 || *value > 65535) return std::unexpected(ValueError::Invalid);
  return static_cast<std::uint16_t>(*value);
}

// A present but blank element gives an empty string, not none.
std::optional<std::string> trimmed_text(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  if (!ds.FindDataElement(tag)) return std::nullopt;
  return std::string(trim(raw_value(ds.GetDataElement(tag))));
}

std::expected<std::vector<double>, ValueError> decimal_values(const gdcm::DataSet& ds, const gdcm::Tag& tag) {
  std::vector<double> values;
  if (!ds.FindDataElement(tag)) return values;
  std::string_view raw = trim(raw_value(ds.GetDataElement(tag)));
  if (raw.empty()) return values;
  while (true) {
    const auto cut = raw.find('\\');
    // With no backslash left, cut is npos and substr takes the whole rest.
    std::string_view item = trim(raw.substr(0, cut));
    if (!item.empty() && item.front() == '+') item.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // An empty item fails too, so "1\\2" and a trailing backslash are Invalid, while a wholly
    // blank value has already returned no values.
    if (item.empty() || ec != std::errc() || end != item.data() + item.size())
      return std::unexpected(ValueError::Invalid);
    values.push_back(value);
    if (cut == std::string_view::npos) break;
    raw.remove_prefix(cut + 1);
  }
  return values;
}

}  // namespace kestrova::image_engine::scientific::detail
