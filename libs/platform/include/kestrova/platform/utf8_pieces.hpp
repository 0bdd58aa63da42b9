#pragma once
// UTF-8 text that comes in pieces cut anywhere (a file read in chunks), checked as it comes and
// handed on in runs of whole code points, without copying the pieces.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::platform::utf8 {

class Pieces {
 public:
  // Calls `whole(run)` for the runs of whole code points the piece completes; a sequence cut
  // between two pieces comes whole, in a run of its own. valid() is up to date at each call.
  template <class Whole>
  void feed(std::string_view piece, Whole&& whole) {
    if (!pending_.empty()) {
      const std::size_t want = sequence_length(pending_.front()) - pending_.size();
      const std::size_t take = std::min(want, piece.size());
      pending_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (take < want) return;
      if (!is_valid(pending_)) valid_ = false;
      whole(std::string_view(pending_));
      pending_.clear();
    }
    const std::size_t cut = whole_prefix(piece);
    const std::string_view ready = piece.substr(0, cut);
    if (!is_valid(ready)) valid_ = false;
    if (!ready.empty()) whole(ready);
    pending_.assign(piece.substr(cut));
  }

  // Whether everything fed so far is valid UTF-8 (a sequence still cut short aside).
  bool valid() const { return valid_; }
  // Whether the whole text was valid: nothing left cut short at its end.
  bool finish() const { return valid_ && pending_.empty(); }

 private:
  // The length a sequence's first byte announces (four for the bytes no sequence starts with,
  // which the check then refuses).
  static std::size_t sequence_length(char first) {
    const auto lead = static_cast<unsigned char>(first);
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  }
  // The bytes of `s` before its last sequence when that one may be cut short.
  static std::size_t whole_prefix(std::string_view s) {
    std::size_t i = s.size(), back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
    if (i == 0) return s.size();
    return back + 1 >= sequence_length(s[i - 1]) ? s.size() : i - 1;
  }

  std::string pending_;
  bool valid_ = true;
};

}  // namespace kestrova::platform::utf8
