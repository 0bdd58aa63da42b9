// Reading the kernel's SMB mounts out of the mount table, and the two escape forms involved.

#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/utf8.hpp"
#include "netpath/network_path.hpp"

namespace kestrova::desktop::network_path {
namespace {

// Ends the mount fields, whose number varies; the file system type and then the source follow it.
constexpr std::string_view kSeparator = " - ";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Splits at every occurrence of `sep`; neighbouring separators give empty pieces.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    // The remainder is added even when empty, so the result has at least one piece and callers may
    // read element 0 unchecked.
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// "36 25 0:31 / /mnt/data rw - cifs //nas/data/sub rw" gives server "nas", share path {"data",
// "sub"} and mount point "/mnt/data". Lines of other file systems or with too few fields give
// nullopt.
std::optional<SmbMount> parse_line(std::string_view line) {
  const std::size_t sep = line.find(kSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  const auto before = split(line.substr(0, sep), ' ');
  if (before.size() < 5) return std::nullopt;
  const auto after = split(line.substr(sep + kSeparator.size()), ' ');
  if (after[0] != "cifs" && after[0] != "smb3") return std::nullopt;
  if (after.size() < 2) return std::nullopt;

  // Decoded only after the split, since an escaped space would otherwise cut the field, and before
  // backslashes become slashes, since the escapes themselves start with one.
  std::string source = unescape_octal(after[1]);
  for (char& c : source)
    if (c == '\\') c = '/';
  std::string_view rest = source;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const auto pieces = split(rest, '/');
  if (pieces[0].empty()) return std::nullopt;
  SmbMount mount;
  mount.server = std::string(pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (!pieces[i].empty()) mount.share_path.emplace_back(pieces[i]);
  // A source without a share is refused, so share_path is never empty in a returned mount.
  if (mount.share_path.empty()) return std::nullopt;
  mount.mount_point = unescape_octal(before[4]);
  return mount;
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal, or the '%' is copied as it is. "%20" gives 2 * 16
    // + 0 = 32, a space.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Converted once all bytes are decoded, because one character may span several escapes: "%C3%A9"
  // is a single letter.
  return platform::utf8::lossy(bytes);
}

std::string unescape_octal(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 3 * 64 + 7 * 8 + 7 = 255.
    // \040 is 4 * 8 = 32, a space.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        is_octal(text[i + 2]) && is_octal(text[i + 3])) {
      bytes.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return platform::utf8::lossy(bytes);
}

std::vector<SmbMount> smb_mounts(std::string_view mount_table) {
  std::vector<SmbMount> out;
  for (std::string_view line : split(mount_table, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto mount = parse_line(line)) out.push_back(std::move(*mount));
  }
  return out;
}

}  // namespace kestrova::desktop::network_path
