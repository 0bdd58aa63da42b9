#include "workspace_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "file_io.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::workspace::claim {

namespace fs = std::filesystem;
using ShareCall = platform::share_watch::Call;

namespace {

constexpr std::string_view kFirstBase = "first";  // lower case: never a generation id
constexpr std::string_view kClaimSuffix = ".claim";

// Generation ids are ULIDs; anything else read from a share must not become a path.
bool plain_name(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string base_stem(const std::optional<std::string>& based_on) {
  if (!based_on) return std::string(kFirstBase);
  if (plain_name(*based_on)) return *based_on;
  return "x" + platform::Sha256::hex(*based_on);
}

fs::path slot_path(const fs::path& folder, const std::string& stem, unsigned slot) {
  return folder / (stem + "." + std::to_string(slot) + std::string(kClaimSuffix));
}

std::optional<std::chrono::nanoseconds> modified(const fs::path& path) {
  const ShareCall call;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

bool plain_folder(const fs::path& path) {
  const ShareCall call;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool slot_taken(const fs::path& path) {
  const ShareCall call;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The words of the first line of `text`.
std::vector<std::string_view> words_of_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// This machine's boot, so that a process id is only compared on the machine that gave it.
std::string boot_id() {
  static const std::string id = [] {
    const auto text = detail::read_file("/proc/sys/kernel/random/boot_id");
    const auto words = text ? words_of_line(*text) : std::vector<std::string_view>{};
    return words.size() == 1 ? std::string(words.front()) : std::string();
  }();
  return id;
}

// The start time of a process (clock ticks since boot), which tells a reused process id apart.
std::optional<std::string> start_time_of(const std::string& pid) {
  const auto text = detail::read_file("/proc/" + pid + "/stat");
  if (!text) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it are plain. Start time is the
  // 20th of them.
  const std::size_t name_end = text->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const auto fields = words_of_line(std::string_view(*text).substr(name_end + 1));
  if (fields.size() < 20) return std::nullopt;
  return std::string(fields[19]);
}

// "{boot} {pid} {start}": who made a claim, for a writer on the same machine to tell whether it is alive.
std::string writer_identity() {
  const std::string pid = std::to_string(::getpid());
  const std::string boot = boot_id();
  const auto start = start_time_of(pid);
  if (boot.empty() || !start) return std::string();
  return boot + " " + pid + " " + *start;
}

// Whether the claim names a process of this machine that is gone; none when it cannot tell.
std::optional<bool> writer_gone(const fs::path& path) {
  const auto text = detail::read_record_file(path, detail::kSmallRecordLimit);
  if (!text) return std::nullopt;
  const std::size_t line = text->find('\n');
  if (line == std::string::npos) return std::nullopt;
  const auto who = words_of_line(std::string_view(*text).substr(line + 1));
  const std::string boot = boot_id();
  if (who.size() != 3 || boot.empty() || who[0] != boot) return std::nullopt;
  const std::string pid(who[1]);
  if (pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto start = start_time_of(pid);
  return !start || *start != who[2];
}

// Creates the slot only when nobody has: true, or false when it was there already.
std::expected<bool, ProjectStoreError> create_slot(const fs::path& path, std::string_view successor) {
  if (const int injected = platform::fault::before_file_operation(); injected != 0)
    return std::unexpected(atomic::AtomicWriteError(atomic::AtomicWriteError::CreateTemp{path, IoError::from_errno(injected)}));
  platform::fd_io::UniqueFd fd(-1);
  {
    const ShareCall call;
    fd = platform::fd_io::UniqueFd(
        platform::fd_io::open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return std::unexpected(atomic::AtomicWriteError(atomic::AtomicWriteError::CreateTemp{path, IoError::last()}));
  }
  // The generation it is for, then who wrote it.
  const std::string text = std::string(successor) + "\n" + writer_identity() + "\n";
  const ShareCall call;
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    const IoError cause = n < 0 ? IoError::last() : IoError::custom("short write");
    ::unlink(path.c_str());
    return std::unexpected(atomic::AtomicWriteError(atomic::AtomicWriteError::WriteTemp{path, cause}));
  }
  (void)::fsync(fd.get());
  return true;
}

}  // namespace

std::expected<std::optional<SuccessorClaim>, ProjectStoreError> claim_successor(
    const fs::path& workspace_dir, const std::optional<std::string>& based_on, std::string_view successor,
    const fs::path& share_now) {
  const fs::path folder = workspace_dir / kClaimsFolderName;
  if (auto made = atomic::create_dir_all(folder); !made)
    return std::unexpected(ProjectStoreError::CreateDir{folder, std::move(made.error())});
  // Claims are made only in the share's own folder, never through a link out of it.
  if (!plain_folder(folder)) return std::unexpected(ProjectStoreError::CreateDir{folder, IoError::from_errno(ENOTDIR)});
  const std::string stem = base_stem(based_on);
  for (unsigned slot = 1; slot <= kClaimSlots; ++slot) {
    const fs::path path = slot_path(folder, stem, slot);
    auto created = create_slot(path, successor);
    if (!created) return std::unexpected(std::move(created.error()));
    if (*created) return SuccessorClaim{path, slot_path(folder, stem, slot + 1)};
    // Taken: by a writer still at work (refused), or by one that stopped before its rename.
    if (const auto gone = writer_gone(path)) {
      if (!*gone) return std::nullopt;
      continue;
    }
    const auto claimed_at = modified(path);
    const auto now = modified(share_now);
    if (!claimed_at || !now || *now - *claimed_at < kStaleClaimAge) return std::nullopt;
  }
  return std::nullopt;
}

bool still_held(const SuccessorClaim& claim) { return !slot_taken(claim.next_slot); }

void release(const SuccessorClaim& claim) {
  const ShareCall call;
  (void)::unlink(claim.path.c_str());
}

void prune_claims(const fs::path& workspace_dir, const std::string& current) {
  const fs::path folder = workspace_dir / kClaimsFolderName;
  if (!plain_folder(folder)) return;
  const std::string kept = base_stem(current) + ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.starts_with(kept) || !name.ends_with(kClaimSuffix)) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    const ShareCall call;
    (void)::unlink(it->path().c_str());
  }
}

}  // namespace kestrova::project_store::workspace::claim
