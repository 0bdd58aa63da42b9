// Reading the change log back: the newest matching events, the approval backfill and the copy
// of one device's events into a shared folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"

namespace kestrova::project_store::events {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

using Result = std::expected<void, ProjectStoreError>;
using Fd = platform::fd_io::UniqueFd;

bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
}

// Events, or the lines that hold them, by timestamp and then id.
template <class Event>
bool event_order(const Event& a, const Event& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.event_id < b.event_id;
}

// Reads exactly [offset, offset + out.size()) of the file.
Result pread_exact(int fd, const fs::path& path, std::uint64_t offset, std::string& out) {
  const auto done = platform::fd_io::pread_full(fd, offset, std::as_writable_bytes(std::span(out)));
  if (!done) return std::unexpected(ProjectStoreError::Read{path, IoError::from_errno(done.error())});
  if (*done < out.size())
    return std::unexpected(ProjectStoreError::Read{path, IoError::custom(std::string(error::kReadShortMessage))});
  return {};
}

void warn_overlong(const fs::path& path) {
  log::warn(kLogTarget, kUnreadableEntryWarning,
            {{"error", fmt::format("line longer than {} bytes", kMaxLineBytes)},
             {"path", error::display_path(path)}});
}

// A log file open, with its size. Another machine may have put a link out or a pipe there since
// the file was looked at: it is opened beneath `root`, never waiting; none when it went away.
struct OpenLog {
  Fd fd;
  std::uint64_t size = 0;
};

std::expected<std::optional<OpenLog>, ProjectStoreError> open_log(const fs::path& root, const fs::path& path) {
  auto opened = detail::open_regular(&root, path);
  if (!opened) return std::unexpected(ProjectStoreError::Read{path, std::move(opened.error())});
  if (!*opened) return std::nullopt;
  OpenLog log{std::move(**opened)};
  struct stat st {};
  if (const platform::share_watch::Call call; ::fstat(log.fd.get(), &st) != 0)
    return std::unexpected(ProjectStoreError::Read{path, IoError::last()});
  log.size = static_cast<std::uint64_t>(st.st_size);
  return std::optional<OpenLog>(std::move(log));
}

// The matches of one file nearest its end, in file order, appended to `out`; a file that went
// away has nothing to offer.
Result read_file_backwards(const fs::path& root, const fs::path& path, std::size_t limit, const EventPredicate& keep,
                           std::vector<ChangeEvent>& out) {
  auto opened = open_log(root, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  const Fd& fd = (*opened)->fd;
  const std::uint64_t size = (*opened)->size;
  if (size == 0) return {};

  std::vector<ChangeEvent> matches;
  // A line is offered whole: blank lines are passed over, unreadable ones warned about.
  auto offer = [&](std::string_view line) {
    if (line.size() > kMaxLineBytes) {
      warn_overlong(path);
      return false;
    }
    if (is_blank_line(line)) return false;
    auto event = parse_event_line(line, path);
    if (!event || !keep(*event)) return false;
    matches.push_back(std::move(*event));
    return matches.size() >= limit;
  };

  std::string carry;  // the later part of the line that the next chunk completes
  std::string buf;
  bool skipping = false;  // inside a line longer than the cap: its bytes are not kept
  std::uint64_t end = size;
  while (matches.size() < limit) {
    const std::uint64_t start = end >= kReadChunkBytes ? end - kReadChunkBytes : 0;
    buf.resize(static_cast<std::size_t>(end - start));
    if (auto r = pread_exact(fd.get(), path, start, buf); !r) return r;
    buf += carry;
    if (end == size && !buf.empty() && buf.back() == '\n') buf.pop_back();

    std::size_t line_end = buf.size();
    bool done = false;
    for (std::size_t i = buf.size(); i-- > 0;) {
      if (buf[i] != '\n') continue;
      if (skipping) {
        warn_overlong(path);
        skipping = false;
      } else if (offer(std::string_view(buf).substr(i + 1, line_end - i - 1))) {
        done = true;
        break;
      }
      line_end = i;
    }
    if (done) break;
    if (skipping) {
      carry.clear();
    } else {
      carry.assign(buf.data(), line_end);
      if (carry.size() > kMaxLineBytes) {
        skipping = true;
        carry.clear();
      }
    }
    end = start;
    if (start == 0) {
      if (matches.size() < limit) {
        if (skipping)
          warn_overlong(path);
        else if (!carry.empty())
          offer(carry);
      }
      break;
    }
  }
  std::reverse(matches.begin(), matches.end());
  out.insert(out.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
  return {};
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  const platform::share_watch::Call call;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file itself, not a link to one.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  const platform::share_watch::Call call;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One line as it stands in its source file, for a copy that is never re-serialised.
struct ReplicatedLine {
  domain::EventId event_id;
  std::string text;
  platform::time::Timestamp timestamp;
};

// What becomes of a log larger than any device writes: one on a share, where anyone can plant a
// file of any size, is handed to `outsized` and not read; with no `outsized` it is read, as this
// device's own files in its own copy are (a bulk change may have made one larger).
using OnOutsized = std::function<void(const fs::path&, std::uint64_t)>;

// Each non-blank line of a log file in order, its line end dropped, read a chunk at a time so
// that no file is held whole: a line longer than the cap is passed over with its warning, and a
// file larger than any device writes goes to `outsized` unread, when there is one. A file that
// went away has no lines.
Result for_each_line(const fs::path& root, const fs::path& path, const OnOutsized& outsized,
                     const std::function<void(std::string_view)>& take) {
  auto opened = open_log(root, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  const Fd& fd = (*opened)->fd;
  if (outsized && (*opened)->size > kLargestLogFileBytes) {
    outsized(path, (*opened)->size);
    return {};
  }
  // A carriage return before a line feed belongs to the line end.
  const auto offer = [&](std::string_view line, bool ended) -> Result {
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (platform::utf8::is_blank(line)) return {};
    if (!platform::utf8::is_valid(line))
      return std::unexpected(ProjectStoreError::Read{path, IoError::custom(std::string(error::kNotUtf8Message))});
    take(line);
    return {};
  };
  std::string pending;     // the start of a line the next chunk goes on with
  bool skipping = false;   // inside a line longer than the cap: its bytes are not kept
  std::string chunk(kReadChunkBytes, '\0');
  for (std::uint64_t offset = 0;;) {
    const auto got = platform::fd_io::pread_full(fd.get(), offset, std::as_writable_bytes(std::span(chunk)));
    if (!got) return std::unexpected(ProjectStoreError::Read{path, IoError::from_errno(got.error())});
    if (*got == 0) break;
    offset += *got;
    std::string_view rest(chunk.data(), *got);
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
      if (skipping) {
        skipping = false;
        continue;
      }
      if (pending.size() + lf > kMaxLineBytes) {
        warn_overlong(path);
        pending.clear();
        continue;
      }
      pending.append(rest.substr(0, lf));
      if (auto r = offer(pending, true); !r) return r;
      pending.clear();
    }
    if (skipping) continue;
    if (pending.size() + rest.size() > kMaxLineBytes) {
      warn_overlong(path);
      pending.clear();
      skipping = true;
    } else {
      pending.append(rest);
    }
  }
  if (!skipping && !pending.empty()) return offer(pending, false);
  return {};
}

// This device's files in `root` (their names begin with `prefix`), each line that is an event
// given to `take` with its event.
Result for_each_device_event(const fs::path& root, std::string_view prefix, const OnOutsized& outsized,
                             const std::function<void(std::string_view, ChangeEvent&&)>& take) {
  for (const auto& path : segment_paths(root)) {
    if (!platform::utf8::lossy(path.filename().native()).starts_with(prefix)) continue;
    // Another machine may have put a link or a pipe there: only regular files are read.
    if (!is_plain_file(path)) continue;
    auto read = for_each_line(root, path, outsized, [&](std::string_view line) {
      if (auto event = parse_event_line(line, path)) take(line, std::move(*event));
    });
    if (!read) return read;
  }
  return {};
}

// Copied lines go into the device's log on the share as its own appends would: the log is moved
// to a segment name once it has reached the rotation threshold, always between lines, so no file
// written here is larger than the threshold and one line, and every reader takes it.
class PieceWriter {
 public:
  PieceWriter(const fs::path& root, fs::path target) : root_(root), target_(std::move(target)) {}

  // Answers where a full log was moved to first, if it was.
  std::expected<std::optional<fs::path>, ProjectStoreError> start() {
    std::optional<fs::path> moved;
    if (auto rotated = rotate_full_log(target_); rotated)
      moved = std::move(*rotated);
    else
      log::warn(kLogTarget, kRotateFailedWarning, {{"error", rotated.error().source().text()}});
    if (auto current = detail::read_record_file(target_, kLargestLogFileBytes, &root_); current) {
      text_ = std::move(*current);
    } else if (current.error().code() != ENOENT) {
      return std::unexpected(ProjectStoreError::Read{target_, std::move(current.error())});
    }
    const fs::path folder = target_.parent_path();
    if (auto made = atomic::create_dir_all(folder); !made)
      return std::unexpected(ProjectStoreError::CreateDir{folder, std::move(made.error())});
    return moved;
  }

  Result add(std::string_view line) {
    if (text_.size() >= kRotationThresholdBytes) {
      if (auto r = next_piece(); !r) return r;
    }
    if (!text_.empty() && text_.back() != '\n') text_.push_back('\n');
    text_ += line;
    text_.push_back('\n');
    ++added_;
    unwritten_ = true;
    return {};
  }

  Result finish() { return unwritten_ ? write() : Result{}; }

  std::size_t added() const { return added_; }

 private:
  Result write() {
    if (auto written = atomic::write_replacing(target_, text_, atomic::Durability::durable); !written)
      return std::unexpected(ProjectStoreError(std::move(written.error())));
    unwritten_ = false;
    return {};
  }

  // The full log is written and moved aside; a log that cannot be moved ends the copy, since
  // writing on would grow it past what readers take.
  Result next_piece() {
    if (unwritten_) {
      if (auto r = write(); !r) return r;
    }
    auto rotated = rotate_full_log(target_);
    if (!rotated) return std::unexpected(ProjectStoreError(std::move(rotated.error())));
    text_.clear();
    return {};
  }

  const fs::path& root_;
  fs::path target_;
  std::string text_;
  bool unwritten_ = false;
  std::size_t added_ = 0;
};

}  // namespace

std::expected<std::vector<ChangeEvent>, ProjectStoreError> read_recent_matching(const fs::path& root,
                                                                                std::size_t limit,
                                                                                const EventPredicate& keep) {
  std::vector<ChangeEvent> all;
  if (limit == 0) return all;
  for (const auto& path : segment_paths(root)) {
    if (!is_regular(path)) continue;
    if (auto r = read_file_backwards(root, path, limit, keep, all); !r) return std::unexpected(std::move(r.error()));
  }
  std::stable_sort(all.begin(), all.end(), event_order<ChangeEvent>);
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  return all;
}

std::expected<std::vector<ChangeEvent>, ProjectStoreError> read_recent_change_events(const fs::path& root,
                                                                                     std::size_t limit) {
  return read_recent_matching(root, limit, [](const ChangeEvent&) { return true; });
}

std::expected<std::vector<ChangeEvent>, ProjectStoreError> read_recent_change_events_for_image(
    const fs::path& root, const domain::ImageId& image, std::size_t limit) {
  return read_recent_matching(root, limit, [&](const ChangeEvent& e) { return e.image_id == image; });
}

void backfill_approval_times(const fs::path& root, std::span<domain::ImageRecord> images) {
  std::unordered_set<domain::ImageId> wanted;
  for (const auto& image : images)
    if (image.workflow_status == domain::WorkflowStatus::Approved && !image.approved_at) wanted.insert(image.id);
  if (wanted.empty()) return;
  auto events = read_recent_matching(root, kBackfillScanLimit, [&](const ChangeEvent& e) {
    return e.kind == kinds::kWorkflowStatusUpdated && wanted.contains(e.image_id);
  });
  if (!events) {
    log::warn(kLogTarget, kBackfillReadWarning, {{"error", events.error().to_string()}});
    return;
  }
  const std::string_view approved = platform::json::enum_text(domain::WorkflowStatus::Approved);
  std::unordered_map<domain::ImageId, platform::time::Timestamp> approved_at;
  for (const auto& e : *events)
    if (e.after && e.after->is_string() && e.after->get_ref<const std::string&>() == approved)
      approved_at.insert_or_assign(e.image_id, e.timestamp);
  for (auto& image : images) {
    if (image.workflow_status != domain::WorkflowStatus::Approved || image.approved_at) continue;
    if (const auto it = approved_at.find(image.id); it != approved_at.end()) image.approved_at = it->second;
  }
}

std::expected<std::size_t, ProjectStoreError> replicate_device_events(const fs::path& source_root,
                                                                      const fs::path& destination_root,
                                                                      const domain::DeviceId& device) {
  const std::string prefix = fmt::format("{}-{}", kLogPrefix, device.to_string());
  std::vector<ReplicatedLine> source;
  // The source is this device's own copy, whose files are read whatever their size.
  if (auto read = for_each_device_event(source_root, prefix, nullptr, [&](std::string_view line, ChangeEvent&& event) {
        source.push_back({event.event_id, std::string(line), event.timestamp});
      });
      !read)
    return std::unexpected(std::move(read.error()));
  if (source.empty()) return 0;
  std::unordered_set<domain::EventId> present;
  // This device's files on the share that no reader takes: written whole by an older send, or
  // planted. Their events are written again in pieces and the files removed.
  std::vector<fs::path> outsized;
  if (auto read = for_each_device_event(
          destination_root, prefix, [&](const fs::path& path, std::uint64_t) { outsized.push_back(path); },
          [&](std::string_view, ChangeEvent&& event) { present.insert(event.event_id); });
      !read)
    return std::unexpected(std::move(read.error()));
  std::vector<ReplicatedLine> kept;
  for (auto& line : source)
    if (!present.contains(line.event_id)) kept.push_back(std::move(line));
  if (kept.empty() && outsized.empty()) return 0;
  std::stable_sort(kept.begin(), kept.end(), event_order<ReplicatedLine>);
  for (const auto& line : kept) present.insert(line.event_id);

  const fs::path target = device_events_path(destination_root, device);
  PieceWriter writer(destination_root, target);
  auto moved = writer.start();
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved) std::replace(outsized.begin(), outsized.end(), target, **moved);
  for (const fs::path& path : outsized) {
    log::warn(kLogTarget, kOutsizedLogRewrittenWarning, {{"path", error::display_path(path)}});
    Result added;
    auto read = for_each_line(destination_root, path, nullptr, [&](std::string_view line) {
      if (!added) return;
      auto event = parse_event_line(line, path);
      if (!event || event->device_id != device || !present.insert(event->event_id).second) return;
      added = writer.add(line);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!added) return std::unexpected(std::move(added.error()));
  }
  for (const auto& line : kept)
    if (auto r = writer.add(line.text); !r) return std::unexpected(std::move(r.error()));
  if (auto r = writer.finish(); !r) return std::unexpected(std::move(r.error()));
  // Only once every event of theirs stands in a file that readers take.
  for (const fs::path& path : outsized)
    if (auto removed = atomic::remove_file(path); !removed)
      log::warn(kLogTarget, kOutsizedLogNotRemovedWarning,
                {{"error", removed.error().text()}, {"path", error::display_path(path)}});
  return writer.added();
}

}  // namespace kestrova::project_store::events
