#include "scientific/dicom_lengths.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/platform/fd_io.hpp"

namespace kestrova::image_engine::scientific::detail {
namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
// Real files nest a handful of sequences; GDCM parses each level by recursion.
constexpr int kMaxDepth = 64;
constexpr std::uint32_t kItem = 0xFFFEE000;
constexpr std::uint32_t kItemEnd = 0xFFFEE00D;
constexpr std::uint32_t kSequenceEnd = 0xFFFEE0DD;
constexpr std::uint32_t kPixelData = 0x7FE00010;

enum class Syntax : std::uint8_t { ExplicitLittle, ImplicitLittle, ExplicitBig };

struct Misfit {
  std::string what;
};

std::string tag_text(std::uint32_t tag) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "(gggg,eeee)";
  for (int i = 0; i < 4; ++i) {
    text[1 + i] = kHex[(tag >> (28 - 4 * i)) & 15];
    text[6 + i] = kHex[(tag >> (12 - 4 * i)) & 15];
  }
  return text;
}
// The walk cannot follow the file any further; GDCM fails on it by itself.
struct GiveUp {};
// GDCM's second reading of the data set goes through, and it keeps that reading.
struct ReadAsVr16 {};
// That reading failed on a big-endian data set: GDCM reads it again from its start, little-endian.
struct StartOverLittle {};

bool in_list(std::string_view list, const std::uint8_t* vr) {
  for (std::size_t i = 0; i + 1 < list.size(); i += 2)
    if (static_cast<std::uint8_t>(list[i]) == vr[0] && static_cast<std::uint8_t>(list[i + 1]) == vr[1]) return true;
  return false;
}
bool standard_vr(const std::uint8_t* vr) {
  return in_list("AEASATCSDADSDTFLFDISLOLTOBODOFOLOVOWPNSHSLSQSSSTSVTMUCUIULUNURUSUTUV", vr);
}
// GDCM takes any two printable characters for a VR, those of no standard VR for UN; other bytes
// are no VR at all.
bool known_vr(const std::uint8_t* vr) { return vr[0] >= 0x20 && vr[0] < 0x7F && vr[1] >= 0x20 && vr[1] < 0x7F; }
// The VR GDCM reads, of a known one.
std::array<std::uint8_t, 2> vr_read(const std::uint8_t* vr) {
  if (standard_vr(vr)) return {vr[0], vr[1]};
  return {'U', 'N'};
}
// Item and sequence delimiters carry no VR; other (FFFE,xxxx) tags do, in an explicit syntax.
bool delimiter(std::uint32_t tag) { return tag == kItem || tag == kItemEnd || tag == kSequenceEnd; }
bool long_vr(const std::uint8_t* vr) { return in_list("OBODOFOLOVOWSQSVUCUNURUTUV", vr); }

struct Element {
  std::uint32_t tag = 0;  // group << 16 | element
  bool sequence_vr = false;
  bool known = false;  // an explicit VR was read
  std::array<std::uint8_t, 2> vr{};
  std::uint32_t length = 0;
  std::uint64_t value_at = 0;
};

class Walker {
 public:
  Walker(int fd, std::uint64_t size, DicomScan scan) : fd_(fd), size_(size), scan_(scan) {}

  void run() {
    std::uint64_t pos = 0;
    std::array<std::uint8_t, 4> magic{};
    if (read(128, magic) && std::memcmp(magic.data(), "DICM", 4) == 0) {
      pos = 132;
    } else if (read(0, magic) && std::memcmp(magic.data(), "DICM", 4) == 0) {
      pos = 4;
    }
    // GDCM asserts on a file that ends within four bytes of "DICM".
    if (pos != 0 && size_ - pos < 4) throw Misfit{"nothing follows \"DICM\""};
    skipped_command_length(pos);
    Syntax syntax = Syntax::ExplicitLittle;
    // Without "DICM", GDCM still reads leading group 0002 elements as the meta information.
    const std::uint64_t start = pos;
    if (pos != 0 || (read(0, magic) && magic[0] == 0x02 && magic[1] == 0x00)) {
      std::string uid;
      pos = meta_group(pos, uid);
      if (uid == "1.2.840.10008.1.2.1.99") return;  // deflated: the data set is not in the file as is
      if (uid == "1.2.840.10008.1.2") syntax = Syntax::ImplicitLittle;
      if (uid == "1.2.840.10008.1.2.2") syntax = Syntax::ExplicitBig;
    }
    if (pos == start) {
      auto guessed = guessed_syntax(pos);
      if (!guessed) return;
      syntax = *guessed;
    }
    try {
      elements(pos, size_, syntax, 0, true, 0);
    } catch (const StartOverLittle&) {
      elements(pos, size_, Syntax::ExplicitLittle, 0, true, 0);
    }
  }

 private:
  // GDCM's guess at the syntax of a data set without meta information, from its first element;
  // none for implicit big-endian, which the walk does not follow.
  std::optional<Syntax> guessed_syntax(std::uint64_t pos) const {
    std::array<std::uint8_t, 6> b{};
    if (!read(pos, b)) return Syntax::ExplicitLittle;
    const std::uint16_t group = u16(b.data(), false);
    const std::uint16_t element = u16(b.data() + 2, false);
    const bool named = standard_vr(b.data() + 4);
    if (group == 0x0008 || (group != 0x0800 && element == 0x0010))
      return named ? Syntax::ExplicitLittle : Syntax::ImplicitLittle;
    if (group == 0x0800) {
      if (named) return Syntax::ExplicitBig;
      return std::nullopt;
    }
    if (named) return group > 0xFF || element > 0xFF ? Syntax::ExplicitBig : Syntax::ExplicitLittle;
    return Syntax::ImplicitLittle;
  }

  // A file that starts with an implicit (0000,0000) of 4 bytes has GDCM skip it and look again at
  // what follows, asserting that this is an implicit little-endian data set.
  void skipped_command_length(std::uint64_t pos) const {
    std::array<std::uint8_t, 12> b{};
    bool skipped = false;
    while (read(pos, b) && u32(b.data(), false) == 0 && !standard_vr(b.data() + 4) && u32(b.data() + 4, false) == 4) {
      pos += 12;
      skipped = true;
    }
    if (!skipped) return;
    std::array<std::uint8_t, 6> next{};
    if (!read(pos, next)) return;
    const std::uint16_t group = u16(next.data(), false);
    if (group == 0x0002 || group == 0x0800 || standard_vr(next.data() + 4))
      throw Misfit{"element (0000,0000) stands before an explicit or meta element"};
  }

  template <std::size_t N>
  bool read(std::uint64_t at, std::array<std::uint8_t, N>& out) const {
    if (at > size_ || size_ - at < N) return false;
    auto got = platform::fd_io::pread_full(fd_, at, std::as_writable_bytes(std::span(out)));
    return got && *got == N;
  }

  static std::uint16_t u16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
  }
  static std::uint32_t u32(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
  }

  static void check_fits(std::uint32_t tag, std::uint64_t at, std::uint64_t length, std::uint64_t end) {
    if (at > end || length > end - at)
      throw Misfit{"element " + tag_text(tag) + " claims " + std::to_string(length) + " bytes where " +
                   std::to_string(at > end ? 0 : end - at) + " remain"};
  }
  static Misfit cut_off(std::uint32_t tag) {
    return Misfit{"element " + tag_text(tag) + " is cut off by the end of the file"};
  }
  static Misfit undefined_length(std::uint32_t tag, std::string_view vr) {
    return Misfit{"element " + tag_text(tag) + (vr.empty() ? "" : " of VR " + std::string(vr)) +
                  " has an undefined length"};
  }
  static std::string vr_text(const Element& e) { return {static_cast<char>(e.vr[0]), static_cast<char>(e.vr[1])}; }
  static void check_depth(int depth) {
    if (depth >= kMaxDepth) throw Misfit{"sequences nest deeper than " + std::to_string(kMaxDepth) + " levels"};
  }

  // The header at `pos`; an unknown VR in an explicit syntax is read as implicit, as GDCM does.
  Element header(std::uint64_t pos, Syntax syntax) const {
    std::array<std::uint8_t, 12> b{};
    std::array<std::uint8_t, 8> head{};
    const bool big = syntax == Syntax::ExplicitBig;
    Element e;
    if (!read(pos, head)) {
      // GDCM asserts on a header that the file's end cuts after its tag.
      std::array<std::uint8_t, 4> tag{};
      if (!read(pos, tag)) throw GiveUp{};
      throw cut_off(std::uint32_t{u16(tag.data(), big)} << 16 | u16(tag.data() + 2, big));
    }
    std::memcpy(b.data(), head.data(), head.size());
    e.tag = std::uint32_t{u16(b.data(), big)} << 16 | u16(b.data() + 2, big);
    const bool explicit_vr = syntax != Syntax::ImplicitLittle && !delimiter(e.tag) && known_vr(b.data() + 4);
    if (!explicit_vr) {
      e.length = u32(b.data() + 4, big);
      e.value_at = pos + 8;
      // GDCM takes a value of 13 bytes without a VR for one of 10 (a fault of old GE writers),
      // and reads the next element from there.
      if (e.length == 13 && !delimiter(e.tag) && e.tag != 0x00080070 && e.tag != 0x00080080) e.length = 10;
      return e;
    }
    e.known = true;
    e.vr = vr_read(b.data() + 4);
    e.sequence_vr = e.vr[0] == 'S' && e.vr[1] == 'Q';
    if (!long_vr(e.vr.data())) {
      e.length = u16(b.data() + 6, big);
      e.value_at = pos + 8;
      return e;
    }
    if (!read(pos, b)) throw cut_off(e.tag);
    e.length = u32(b.data() + 8, big);
    e.value_at = pos + 12;
    return e;
  }

  // GDCM asserts on a meta element of undefined length or of VR SQ, and on a file that ends
  // (or leaves less than a tag) after a meta element.
  // A group whose first element has no standard VR is read implicit throughout, as GDCM does.
  std::uint64_t meta_group(std::uint64_t pos, std::string& transfer_syntax) const {
    bool implicit = false;
    for (bool first = true;; first = false) {
      if (!first && size_ - pos < 4) throw Misfit{"the file ends after its meta information"};
      std::array<std::uint8_t, 6> group{};
      if (!read(pos, group) || u16(group.data(), false) != 0x0002) return pos;
      if (first) implicit = !standard_vr(group.data() + 4);
      const Element e = header(pos, implicit ? Syntax::ImplicitLittle : Syntax::ExplicitLittle);
      if (e.length == kUndefined) throw undefined_length(e.tag, e.known ? vr_text(e) : "");
      if (e.sequence_vr) throw Misfit{"meta element " + tag_text(e.tag) + " is a sequence"};
      check_fits(e.tag, e.value_at, e.length, size_);
      if (e.tag == 0x00020010 && e.length <= 64) {
        std::array<std::uint8_t, 64> value{};
        const auto got =
            platform::fd_io::pread_full(fd_, e.value_at, std::as_writable_bytes(std::span(value).first(e.length)));
        if (!got || *got != e.length) throw GiveUp{};
        transfer_syntax.assign(reinterpret_cast<const char*>(value.data()), e.length);
        while (!transfer_syntax.empty() && (transfer_syntax.back() == '\0' || transfer_syntax.back() == ' '))
          transfer_syntax.pop_back();
      }
      pos = e.value_at + e.length;
    }
  }

  bool starts_with_item(std::uint64_t at, Syntax syntax) const {
    std::array<std::uint8_t, 4> b{};
    if (!read(at, b)) return false;
    const bool big = syntax == Syntax::ExplicitBig;
    return (std::uint32_t{u16(b.data(), big)} << 16 | u16(b.data() + 2, big)) == kItem;
  }

  // Elements from `pos` to `end`, or up to the delimiter `until` when there is one. Returns the
  // position after them.
  std::uint64_t elements(std::uint64_t pos, std::uint64_t end, Syntax syntax, int depth, bool top,
                         std::uint32_t until) const {
    while (pos < end) {
      if (end - pos < 8 && (end != size_ || end - pos < 4)) return end;
      const Element e = header(pos, syntax);
      if (until != 0 && e.tag == until) return e.value_at;
      if (syntax != Syntax::ImplicitLittle && !e.known && !delimiter(e.tag) && !vr16_tried_) {
        vr16_tried_ = true;
        if (vr16_reads(pos)) throw ReadAsVr16{};
        // GDCM's last reading starts over, little-endian, with unknown VRs as implicit ones.
        if (syntax == Syntax::ExplicitBig) throw StartOverLittle{};
      }
      // A header read ends with the first element from Pixel Data on. GDCM skips the value of
      // Pixel Data itself, unless its VR is unknown, but reads any other such element in full.
      const bool last = top && scan_ == DicomScan::Header && e.tag >= kPixelData;
      if (last && e.tag == kPixelData && (e.known || syntax == Syntax::ImplicitLittle)) return pos;
      if (e.length == kUndefined) {
        // GDCM takes an undefined length only for a sequence, an unknown VR (an implicitly encoded
        // sequence) and encapsulated Pixel Data; it asserts on any other.
        if (e.known) {
          const std::string vr = vr_text(e);
          const bool fits = e.tag == kPixelData ? (vr == "OB" || vr == "OW") : (vr == "SQ" || vr == "UN");
          if (!fits) throw undefined_length(e.tag, vr);
        }
        check_depth(depth);
        pos = e.tag == kPixelData ? fragments(e.value_at, syntax) : sequence(e.value_at, size_, syntax, depth + 1, true);
        if (last) return pos;
        continue;
      }
      check_fits(e.tag, e.value_at, e.length, end);
      const bool nested = e.sequence_vr || ((!e.known || e.tag == kItem) && e.length >= 8 &&
                                            starts_with_item(e.value_at, syntax));
      if (nested) {
        check_depth(depth);
        sequence(e.value_at, e.value_at + e.length, syntax, depth + 1, false);
      }
      pos = e.value_at + e.length;
      if (last) return pos;
    }
    return pos;
  }

  // The items of a sequence; an undefined length ends at its delimiter. GDCM fails on one that
  // the file's end cuts first.
  std::uint64_t sequence(std::uint64_t pos, std::uint64_t end, Syntax syntax, int depth, bool delimited) const {
    const bool big = syntax == Syntax::ExplicitBig;
    while (delimited || pos < end) {
      std::array<std::uint8_t, 8> b{};
      if (!read(pos, b)) throw GiveUp{};
      const std::uint32_t tag = std::uint32_t{u16(b.data(), big)} << 16 | u16(b.data() + 2, big);
      const std::uint32_t length = u32(b.data() + 4, big);
      if (tag == kSequenceEnd) return pos + 8;
      if (tag != kItem) throw GiveUp{};
      if (length == kUndefined) {
        pos = elements(pos + 8, size_, syntax, depth, false, kItemEnd);
        continue;
      }
      check_fits(tag, pos + 8, length, end);
      elements(pos + 8, pos + 8 + length, syntax, depth, false, 0);
      pos += 8 + std::uint64_t{length};
    }
    return pos;
  }

  // Encapsulated Pixel Data: fragments of defined length up to the sequence delimiter.
  std::uint64_t fragments(std::uint64_t pos, Syntax syntax) const {
    const bool big = syntax == Syntax::ExplicitBig;
    for (;;) {
      std::array<std::uint8_t, 8> b{};
      // GDCM asserts on an item header that the file's end cuts.
      if (!read(pos, b)) throw Misfit{"encapsulated Pixel Data is cut off by the end of the file"};
      const std::uint32_t tag = std::uint32_t{u16(b.data(), big)} << 16 | u16(b.data() + 2, big);
      const std::uint32_t length = u32(b.data() + 4, big);
      if (tag == kSequenceEnd) return pos + 8;
      if (tag != kItem || length == kUndefined) throw GiveUp{};
      check_fits(tag, pos + 8, length, size_);
      pos += 8 + std::uint64_t{length};
    }
  }

  // An unknown VR in an explicit data set makes GDCM read again from that element on, to the end,
  // little-endian whatever the syntax, where an unknown VR takes a 16-bit length. That reading allocates the lengths it meets and
  // asserts on a damaged header, so it is followed here too. False when it fails with an error,
  // after which GDCM reads unknown VRs as implicit ones (the walk above).
  bool vr16_reads(std::uint64_t pos) const {
    try {
      vr16_elements(pos, size_, 0, true, false);
    } catch (const GiveUp&) {
      return false;
    }
    return true;
  }

  std::uint64_t vr16_elements(std::uint64_t pos, std::uint64_t end, int depth, bool top, bool in_item) const {
    const std::uint64_t start = pos;
    while (pos < end) {
      std::array<std::uint8_t, 12> b{};
      std::array<std::uint8_t, 4> t{};
      if (!read(pos, t)) {
        if (top) return end;  // the end of the file ends this reading
        throw GiveUp{};
      }
      const std::uint32_t tag = std::uint32_t{u16(t.data(), false)} << 16 | u16(t.data() + 2, false);
      if (tag == kSequenceEnd || tag == 0xFFFE0000) throw Misfit{"element " + tag_text(tag) + " stands outside a sequence"};
      if (tag == kItemEnd) {
        if (size_ - pos < 8) throw cut_off(tag);
        if (in_item) return pos + 8;
        pos += 8;
        continue;
      }
      if (tag == kItem) throw GiveUp{};
      // A header read takes the element it starts from in full, and ends as the walk above does.
      const bool last = top && scan_ == DicomScan::Header && tag >= kPixelData && pos != start;
      std::uint64_t need = 8;
      if (size_ - pos < 6) throw cut_off(tag);
      std::array<std::uint8_t, 2> vr{};
      read(pos + 4, vr);
      const bool known = known_vr(vr.data());
      if (known) vr = vr_read(vr.data());
      const bool wide = known ? long_vr(vr.data()) : tag == kPixelData;
      if (wide) need = 12;
      if (size_ - pos < need) throw cut_off(tag);
      if (need == 12) {
        read(pos, b);
      } else {
        std::array<std::uint8_t, 8> h{};
        read(pos, h);
        std::memcpy(b.data(), h.data(), h.size());
      }
      // Pixel Data of an unknown VR is read with a 32-bit length after two bytes GDCM asserts are zero.
      if (!known && tag == kPixelData && (b[6] != 0 || b[7] != 0))
        throw Misfit{"element " + tag_text(tag) + " has an unknown VR"};
      const std::uint32_t length = wide ? u32(b.data() + 8, false) : u16(b.data() + 6, false);
      const std::uint64_t value_at = pos + need;
      const std::string vr_name{static_cast<char>(vr[0]), static_cast<char>(vr[1])};
      if (!known && tag == 0 && length == 0) throw GiveUp{};
      if (last && tag == kPixelData && known) return pos;
      if (length == 0) {
        pos = value_at;
      } else if (known && vr_name == "SQ") {
        check_depth(depth);
        if (length == kUndefined) {
          pos = vr16_items(value_at, size_, depth + 1, true);
        } else {
          if (value_at > end || length > end - value_at) throw GiveUp{};  // a sequence allocates nothing
          vr16_items(value_at, value_at + length, depth + 1, false);
          pos = value_at + length;
        }
      } else if (length == kUndefined) {
        check_depth(depth);
        if (known && vr_name == "UN" && tag != kPixelData) {
          pos = sequence(value_at, size_, Syntax::ImplicitLittle, depth + 1, true);
        } else if (known && tag == kPixelData && (vr_name == "OB" || vr_name == "OW")) {
          pos = fragments(value_at, Syntax::ExplicitLittle);
        } else {
          throw undefined_length(tag, known ? vr_name : "");
        }
      } else {
        // What GDCM reads after a failure here is not followed, so even a 16-bit length is held to
        // the file.
        check_fits(tag, value_at, length, end);
        pos = value_at + length;
      }
      if (last) return pos;
    }
    return pos;
  }

  std::uint64_t vr16_items(std::uint64_t pos, std::uint64_t end, int depth, bool delimited) const {
    while (delimited || pos < end) {
      std::array<std::uint8_t, 8> b{};
      if (!read(pos, b)) throw GiveUp{};
      const std::uint32_t tag = std::uint32_t{u16(b.data(), false)} << 16 | u16(b.data() + 2, false);
      const std::uint32_t length = u32(b.data() + 4, false);
      if (tag == kSequenceEnd) return pos + 8;
      if (tag != kItem) throw GiveUp{};
      if (length == kUndefined) {
        pos = vr16_elements(pos + 8, size_, depth, false, true);
        continue;
      }
      check_fits(tag, pos + 8, length, end);
      vr16_elements(pos + 8, pos + 8 + length, depth, false, false);
      pos += 8 + std::uint64_t{length};
    }
    return pos;
  }

  int fd_;
  std::uint64_t size_;
  DicomScan scan_;
  mutable bool vr16_tried_ = false;
};

}  // namespace

std::optional<std::string> dicom_length_misfit(int fd, std::uint64_t file_size, DicomScan scan) {
  try {
    Walker(fd, file_size, scan).run();
  } catch (const Misfit& misfit) {
    return misfit.what;
  } catch (const GiveUp&) {
  } catch (const ReadAsVr16&) {
  }
  return std::nullopt;
}

}  // namespace kestrova::image_engine::scientific::detail
