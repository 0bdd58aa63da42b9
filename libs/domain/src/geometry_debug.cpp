// The debug text of geometries: record names, field names, lists in brackets,
// floats in their debug form.

#include <fmt/format.h>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/number_text.hpp"

namespace kestrova::domain::geometry {
namespace {

using number_text::debug_number;

// Writes one record into a string owned by the caller, which must outlive it. Call open first,
// then write the fields, then close. The comma state belongs to a single record, so a nested
// record gets an Out of its own.
class Out {
public:
  explicit Out(std::string &text) : text_(text) {}
  void open(std::string_view record) {
    text_ += record;
    text_ += " { ";
    first_ = true;
  }
  void close() { text_ += " }"; }
  void name(std::string_view field) {
    if (!first_)
      text_ += ", ";
    first_ = false;
    text_ += field;
    text_ += ": ";
  }
  // name() puts the comma in front of a field, so nothing has to be removed after the last one.
  void number(std::string_view field, double v) {
    name(field);
    text_ += debug_number(v);
  }
  template <class I> void integer(std::string_view field, I v) {
    name(field);
    text_ += fmt::to_string(v);
  }
  std::string &text() { return text_; }

private:
  std::string &text_;
  bool first_ = true;
};

void append_quoted(std::string &out, std::string_view s) {
  out += '"';
  // Bytes are read as unsigned so that those of 0x80 and above do not compare as negative and fall
  // under the control character test. They are copied as they are, which keeps UTF-8 sequences
  // whole.
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7F)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_point(std::string &text, const Point &p) {
  Out o(text);
  o.open("Point");
  o.number("x", p.x);
  o.number("y", p.y);
  o.close();
}

std::string_view visibility_name(KeypointVisibility v) {
  switch (v) {
  case KeypointVisibility::Occluded:
    return "Occluded";
  case KeypointVisibility::Visible:
    return "Visible";
  case KeypointVisibility::NotLabeled:
    break;
  }
  // Reached for NotLabeled and also for a value outside the enumeration, so the text is never
  // empty.
  return "NotLabeled";
}

// `each` appends an item straight to `text`, so lists can be nested without temporary strings. An
// empty list gives "[]".
template <class T, class F>
void append_list(std::string &text, const std::vector<T> &items, F each) {
  text += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      text += ", ";
    each(text, items[i]);
  }
  text += ']';
}

// Holds a reference, so every overload appends to the string that debug_text returns. Each shape
// kept in the variant needs an overload here for std::visit to compile.
struct Debug {
  std::string &text;
  void operator()(const Box &b) const {
    Out o(text);
    o.open("Box");
    o.number("x", b.x);
    o.number("y", b.y);
    o.number("width", b.width);
    o.number("height", b.height);
    o.close();
  }
  void operator()(const OrientedBox &b) const {
    Out o(text);
    o.open("OrientedBox");
    o.number("cx", b.cx);
    o.number("cy", b.cy);
    o.number("width", b.width);
    o.number("height", b.height);
    o.number("angle_deg", b.angle_deg);
    o.close();
  }
  void operator()(const Polygon &p) const {
    Out o(text);
    o.open("Polygon");
    o.name("rings");
    // The outer list holds rings and the inner one points, so two rings appear as two bracketed
    // lists inside one pair of brackets.
    append_list(text, p.rings, [](std::string &t, const Ring &ring) {
      append_list(t, ring, append_point);
    });
    o.close();
  }
  // With mask id a, revision 2 and size 4x3 the text is Mask { mask_ref: MaskRef { mask_id: "a",
  // revision: 2 }, width: 4, height: 3 }.
  void operator()(const Mask &m) const {
    Out o(text);
    o.open("Mask");
    o.name("mask_ref");
    // While `r` writes the nested record, `o` still remembers that mask_ref was its first field,
    // so width gets its comma.
    Out r(text);
    r.open("MaskRef");
    r.name("mask_id");
    append_quoted(text, m.mask_ref.mask_id);
    r.integer("revision", m.mask_ref.revision);
    r.close();
    o.integer("width", m.width);
    o.integer("height", m.height);
    o.close();
  }
  void operator()(const Keypoints &k) const {
    Out o(text);
    o.open("Keypoints");
    o.name("points");
    append_list(text, k.points, [](std::string &t, const Keypoint &kp) {
      Out p(t);
      p.open("Keypoint");
      p.number("x", kp.x);
      p.number("y", kp.y);
      p.name("visibility");
      t += visibility_name(kp.visibility);
      p.close();
    });
    o.close();
  }
};

} // namespace

std::string debug_text(const Geometry &geometry) {
  std::string text;
  std::visit(Debug{text}, geometry.variant());
  return text;
}

} // namespace kestrova::domain::geometry
