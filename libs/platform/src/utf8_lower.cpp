// The default Unicode full lower-case mapping.
// The table holds the single-code-point lowercase mappings of Unicode 14.0 as runs: every
// `stride`-th code point from `first` to `last` maps to itself plus `delta`. It was generated
// from Python's unicodedata; U+0130 (the one mapping to two code points) and the final sigma
// (the one mapping that depends on the neighbouring letters) are handled in code.

#include "kestrova/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrova::platform::utf8 {

namespace {

// One stretch of capitals that share a distance to their lower-case forms. Both ends are
// inclusive.
struct Run {
  char32_t first;
  char32_t last;
  // Signed, because some lower-case forms lie below their capitals: U+0178 with -121 gives U+00FF.
  std::int32_t delta;
  // 2 serves alphabets where capitals and small letters alternate. In the run from 0x0100 to
  // 0x012E, U+0100 becomes U+0101, while U+0101 lies at an odd distance and is left alone.
  std::uint32_t stride;
};

// Must stay sorted by `first` and free of overlaps: lower_one does a binary search and looks at a
// single run. An entry out of order would make letters silently keep their capitals.
constexpr Run kRuns[] = {
    {0x0041, 0x005A, 32, 1},
    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2},
    {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},
    {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},
    {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1},
    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1},
    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2},
    {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2},
    {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2},
    {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1},
    {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},
    {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},
    {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1},
    {0x03D8, 0x03EE, 1, 2},
    {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1},
    {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2},
    {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1},
    {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},
    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},
    {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},
    {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},
    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2},
    {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2},
    {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1},
    {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1},
    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},
    {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

// Maps one code point without looking at its context; whatever no run covers comes back unchanged.
// The search finds the first run that starts after c, so the run before it is the only one that
// can hold c. For U+00D7 it finds the run at 0x00D8, steps back to the one ending at 0x00D6, and
// returns U+00D7 as it was.
char32_t lower_one(char32_t c) {
  const auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), c,
                                   [](char32_t v, const Run& r) { return v < r.first; });
  // Everything below "A" ends here. There is no run before the first, and stepping back would
  // leave the array.
  if (it == std::begin(kRuns)) return c;
  const Run& r = *(it - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

// Tells whether some capital maps to c, by shifting each run by its delta and applying the same
// stride test. It scans the whole table because the shifted runs are not in order: the one that
// yields U+00FF comes after those that yield U+0101 and up.
bool is_lower_target(char32_t c) {
  for (const Run& r : kRuns) {
    const std::int64_t first = static_cast<std::int64_t>(r.first) + r.delta;
    const std::int64_t last = static_cast<std::int64_t>(r.last) + r.delta;
    if (c >= first && c <= last && (c - first) % r.stride == 0) return true;
  }
  return false;
}

// Cased letters, as far as the final-sigma context needs them: letters with a lower-case
// mapping, their lower-case forms, and the lower-case letters of Latin-1 and Greek without one.
bool is_cased(char32_t c) {
  // ASCII is answered without touching the table, which spares common text the full scan in
  // is_lower_target.
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  // F7 is the division sign, which sits among the Latin-1 small letters. The Greek range also
  // takes in the final sigma U+03C2, which is not the target of any run.
  if ((c >= 0xDF && c <= 0xFF && c != 0xF7) || (c >= 0x3AC && c <= 0x3CE)) return true;
  return lower_one(c) != c || is_lower_target(c);
}

// Case-ignorable marks that may stand between a letter and a sigma: apostrophes, word-inner
// punctuation and combining marks.
bool is_case_ignorable(char32_t c) {
  // Single code points come first and whole blocks in the return below. A new character belongs
  // here only if a word may go on across it, because both directions of the sigma test skip it.
  switch (c) {
    case U'\'': case U'.': case U':': case U'^': case U'`': case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x374: case 0x375: case 0x37A: case 0x384: case 0x385: case 0x387:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (c >= 0x2B0 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// After a cased letter, a capital sigma that no cased letter follows ends a word.
bool no_cased_letter_follows(std::string_view text, std::size_t end) {
  // `end` is the byte offset just past the sigma and has to lie on a sequence boundary, since
  // decode_at starts reading there.
  std::size_t pos = end;
  while (pos < text.size()) {
    const char32_t c = decode_at(text, pos);
    if (is_case_ignorable(c)) continue;
    // The first code point that cannot be ignored decides: a letter means the word goes on, while
    // a space or a digit means it has ended.
    return !is_cased(c);
  }
  // Nothing but ignorable marks up to the end of the text also ends the word.
  return true;
}

}  // namespace

// Lower-cases in one pass over the decoded text, carrying just one flag about what came before.
// The two special cases are tested ahead of the table, as it gives the ordinary sigma for every
// U+03A3 and has no entry for U+0130.
std::string to_lower(std::string_view input) {
  // Decoding below trusts its input: anything invalid is replaced first.
  const std::string replaced = is_valid(input) ? std::string() : lossy(input);
  // An empty `replaced` means the input was valid: invalid input holds at least one byte, and its
  // repair at least one replacement character. The view may point into `replaced`, which therefore
  // has to live as long as the loop.
  const std::string_view text = replaced.empty() ? input : std::string_view(replaced);
  std::string out;
  // A first guess, not a bound, because a mapping can change the encoded length: U+023A takes two
  // bytes and its lower-case form U+2C65 three, while the three-byte U+212A shrinks to a plain
  // "k".
  out.reserve(text.size());
  std::size_t pos = 0;
  bool after_cased = false;  // the last code point that is not case-ignorable was cased
  while (pos < text.size()) {
    const char32_t c = decode_at(text, pos);
    if (c == U'\u0130') {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot
      append(out, U'i');
      append(out, U'\u0307');
    } else if (c == U'\u03A3' && after_cased && no_cased_letter_follows(text, pos)) {
      // U+03C2 is the final form. In "ΑΣ Σ" the first sigma follows a letter and precedes a space,
      // so it becomes "ς"; the space clears the flag, and the lone second sigma goes through the
      // table to "σ".
      append(out, U'\u03C2');
    } else {
      append(out, lower_one(c));
    }
    // Runs after the sigma test, so that the flag describes what stands before c and not c itself.
    // Ignorable marks leave it as it was, so a sigma after a letter and an apostrophe still counts
    // as following a letter.
    if (!is_case_ignorable(c)) after_cased = is_cased(c);
  }
  return out;
}

}  // namespace kestrova::platform::utf8
