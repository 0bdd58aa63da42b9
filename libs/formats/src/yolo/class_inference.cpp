// Class ids inferred from label files: the first field of every line, read in
// chunks with the result of reading each file whole.

#include <system_error>
#include <vector>

#include "kestrova/formats/yolo/data_yaml.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/platform/utf8_pieces.hpp"

namespace kestrova::formats::yolo::data_yaml::infer_classes_from_labels {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kLargestInferred = 999;
constexpr std::size_t kChunk = 64 * 1024;

// Follows one file's bytes: UTF-8 validity and the first field of each line.
class Scanner {
 public:
  // White space may be a sequence of several bytes: the scan sees whole code points only.
  void feed(std::string_view bytes) {
    utf8_.feed(bytes, [&](std::string_view ready) {
      if (utf8_.valid()) scan(ready);
    });
  }

  std::optional<std::uint32_t> finish() {
    end_line(false);
    if (!utf8_.finish()) return std::nullopt;
    return max_;
  }

 private:
  enum class State : std::uint8_t { Leading, Sign, Digits, Done };

  void scan(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '\n') {
        end_line(true);
        ++i;
        continue;
      }
      const std::size_t ws = line_rules::white_space_at(s.substr(i));
      length_ += ws ? ws : 1;
      last_ = s[i + (ws ? ws : 1) - 1];
      if (ws) {
        if (state_ == State::Sign) state_ = State::Done, ok_ = false;
        if (state_ == State::Digits) state_ = State::Done;
        i += ws;
        continue;
      }
      const char c = s[i++];
      switch (state_) {
        case State::Leading:
          if (c == '+') {
            state_ = State::Sign;
            break;
          }
          [[fallthrough]];
        case State::Sign:
        case State::Digits:
          if (c >= '0' && c <= '9') {
            if (value_ <= kLargestInferred) value_ = value_ * 10 + static_cast<std::uint32_t>(c - '0');
            state_ = State::Digits;
            digits_seen_ = true;
          } else {
            state_ = State::Done;
            ok_ = false;
          }
          break;
        case State::Done:
          break;
      }
    }
  }

  void end_line(bool fed) {
    // A line too long for the import to read names no class either.
    if (length_ - (fed && last_ == '\r' ? 1 : 0) > line_rules::kMaxLineBytes) ok_ = false;
    const bool id = ok_ && digits_seen_;
    if (id && value_ <= kLargestInferred && (!max_ || value_ > *max_)) max_ = value_;
    state_ = State::Leading;
    ok_ = true;
    value_ = 0;
    digits_seen_ = false;
    length_ = 0;
    last_ = 0;
  }

  platform::utf8::Pieces utf8_;
  State state_ = State::Leading;
  bool ok_ = true;
  bool digits_seen_ = false;
  std::uint32_t value_ = 0;
  std::size_t length_ = 0;
  char last_ = 0;
  std::optional<std::uint32_t> max_;
};

}  // namespace

std::optional<std::uint32_t> max_class_id(std::string_view bytes) {
  Scanner scanner;
  scanner.feed(bytes);
  return scanner.finish();
}

void walk(const fs::path& folder, std::optional<std::uint32_t>& max_id) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Subfolders are walked once this listing is closed, so a deep tree holds one descriptor.
  std::vector<fs::path> subfolders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      subfolders.push_back(entry.path());
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const std::string name = entry.path().filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "txt") != 0) continue;
    Scanner scanner;
    if (!file_bytes::read_chunks(entry.path(), kChunk, [&](std::string_view piece) { scanner.feed(piece); })) continue;
    if (auto found = scanner.finish(); found && (!max_id || *found > *max_id)) max_id = found;
  }
  it = fs::directory_iterator();
  for (const fs::path& sub : subfolders) walk(sub, max_id);
}

}  // namespace kestrova::formats::yolo::data_yaml::infer_classes_from_labels
