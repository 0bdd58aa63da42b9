#include "workspace_claim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "file_io.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::workspace::claim {

namespace fs = std::filesystem;
using ShareCall = platform::share_watch::Call;
using platform::fd_io::UniqueFd;

namespace {

constexpr std::string_view kFirstBase = "first";  // lower case: never a generation id
constexpr std::string_view kClaimSuffix = ".claim";
// The slots a writer walks past the last one it saw listed: only those taken since the listing.
constexpr std::uint64_t kMostSlotsWalked = 4096;

thread_local std::optional<WriterIdentity> t_identity;
thread_local std::optional<fs::path> t_proc_root;

fs::path proc_root() { return t_proc_root.value_or(fs::path("/proc")); }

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

std::string slot_name(const std::string& stem, std::uint64_t slot) {
  return stem + "." + std::to_string(slot) + std::string(kClaimSuffix);
}

// The slot a claim's name gives, for claims on `stem`.
std::optional<std::uint64_t> slot_of(std::string_view name, const std::string& stem) {
  if (!name.starts_with(stem) || !name.ends_with(kClaimSuffix)) return std::nullopt;
  name.remove_prefix(stem.size());
  name.remove_suffix(kClaimSuffix.size());
  if (name.size() < 2 || name.front() != '.' || name.size() > 19) return std::nullopt;
  name.remove_prefix(1);
  std::uint64_t slot = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), slot);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return slot;
}

// The dataset folder of a workspace folder (`{root}/.kestrova/workspace`), which claims are
// reached beneath.
struct Place {
  fs::path root;
  fs::path folder;  // the claims folder, below root
};

Place place_of(const fs::path& workspace_dir) {
  return {workspace_dir.parent_path().parent_path(), workspace_dir / kClaimsFolderName};
}

fs::path below(const Place& place, const fs::path& path) { return platform::beneath::inside(place.root, path); }

// The status of the name itself (a link is not followed), reached beneath the dataset folder;
// else the errno of the failed look.
std::expected<struct stat, int> status_of(const Place& place, const fs::path& path) {
  const UniqueFd fd(platform::beneath::open(place.root, below(place, path), O_PATH | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (const ShareCall call; ::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::chrono::nanoseconds mtime_of(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// The share's clock, as claims are dated by it.
struct ShareClock {
  std::chrono::nanoseconds now;
  // Stamped now by a write, as a claim is: a claim dated ahead of it by more than the margin was
  // not made by a writer at work. False: an earlier write's stamp, so that any claim dated ahead
  // of it may be fresh.
  bool written_now = false;
};

std::atomic<std::uint64_t> g_clock_reads{0};

// The share's clock now: the stamp the share gives a file written now beside the claims, whose
// name a prune takes away if this writer stops first. A share's own writes stamp both (a stamp
// asked for with futimens is the client's clock on cifs and sshfs, not the share's). Where no
// file can be written there, `share_now`, a file this writer wrote a little earlier, serves.
std::optional<ShareClock> share_clock(const Place& place, const fs::path& share_now) {
  const UniqueFd folder(platform::beneath::open(place.root, below(place, place.folder), O_RDONLY | O_DIRECTORY));
  if (folder.valid()) {
    const std::string name = ".now-" + std::to_string(::getpid()) + "-" + std::to_string(g_clock_reads.fetch_add(1)) +
                             std::string(kClaimSuffix) + ".tmp";
    std::optional<ShareClock> stamped;
    UniqueFd fd(-1);
    {
      const ShareCall call;
      fd = UniqueFd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (fd.valid()) {
      struct stat st {};
      bool written = false;
      {
        const ShareCall call;
        written = ::write(fd.get(), "now\n", 4) == 4;
      }
      if (const ShareCall call; written && ::fstat(fd.get(), &st) == 0) stamped = ShareClock{mtime_of(st), true};
      {
        const ShareCall call;
        (void)fd.close();
      }
      const ShareCall call;
      (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
    if (stamped) return stamped;
  }
  const auto written = status_of(place, share_now);
  if (!written) return std::nullopt;
  return ShareClock{mtime_of(*written), false};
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

// The start time of a process (clock ticks since boot), which tells a reused process id apart.
std::optional<std::string> start_time_of(const std::string& pid) {
  const auto text = detail::read_file(proc_root() / pid / "stat");
  if (!text) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it are plain. Start time is the
  // 20th of them.
  const std::size_t name_end = text->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const auto fields = words_of_line(std::string_view(*text).substr(name_end + 1));
  if (fields.size() < 20) return std::nullopt;
  return std::string(fields[19]);
}

WriterIdentity read_own_identity() {
  WriterIdentity who;
  const auto boot = detail::read_file("/proc/sys/kernel/random/boot_id");
  const auto words = boot ? words_of_line(*boot) : std::vector<std::string_view>{};
  if (words.size() == 1) who.boot = std::string(words.front());
  who.pid = std::to_string(::getpid());
  who.start = start_time_of(who.pid).value_or("");
  // Process ids are compared only through a /proc of this process's own PID namespace: one
  // mounted for another namespace (a sandbox's, say) names other processes by these numbers.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self", ec);
  struct stat ns {};
  if (!ec && self.native() == who.pid && ::stat("/proc/self/ns/pid", &ns) == 0)
    who.pid_namespace = std::to_string(ns.st_ino);
  return who;
}

// "{boot} {pid} {start} {pid namespace}": who made a claim, for a writer on the same machine
// and in the same PID namespace to tell whether it is alive; "-" for a namespace not known.
// Older copies wrote the first three only, and take any other count of words for a claim they
// cannot judge, which they wait out by its age.
std::string writer_line(const WriterIdentity& who) {
  if (who.boot.empty() || who.pid.empty() || who.start.empty()) return std::string();
  return who.boot + " " + who.pid + " " + who.start + " " + (who.pid_namespace.empty() ? "-" : who.pid_namespace);
}

// True only when the claim proves that its writer is gone: the same boot, the same PID
// namespace, and no process of that id with that start time. Anything else is judged by age.
bool writer_gone(const Place& place, const fs::path& path) {
  const auto text = detail::read_record_file(path, detail::kSmallRecordLimit, &place.root);
  if (!text) return false;
  const std::size_t line = text->find('\n');
  if (line == std::string::npos) return false;
  const auto who = words_of_line(std::string_view(*text).substr(line + 1));
  const WriterIdentity me = own_identity();
  if (who.size() != 4 || me.boot.empty() || me.pid_namespace.empty()) return false;
  if (who[0] != me.boot || who[3] != me.pid_namespace) return false;
  const std::string pid(who[1]);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  if (pid == me.pid) return who[2] != me.start;  // this process's own number, perhaps given to it again
  if (const auto start = start_time_of(pid)) return *start != who[2];
  // An entry that cannot be read (hidepid, EACCES, EMFILE) proves nothing; the kernel's "no such
  // process" does.
  pid_t number = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
  if (ec != std::errc() || end != pid.data() + pid.size() || number <= 0) return false;
  return ::kill(number, 0) != 0 && errno == ESRCH;
}

// The slots listed on `stem`, lowest first; none when there is no listing.
std::vector<std::uint64_t> listed_slots(const Place& place, const std::string& stem) {
  std::vector<std::uint64_t> slots;
  const int fd = platform::beneath::open(place.root, below(place, place.folder), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return slots;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return slots;
  }
  for (;;) {
    const dirent* entry = nullptr;
    {
      const ShareCall call;
      entry = ::readdir(dir);
    }
    if (entry == nullptr) break;
    if (const auto slot = slot_of(entry->d_name, stem)) slots.push_back(*slot);
  }
  ::closedir(dir);
  std::sort(slots.begin(), slots.end());
  return slots;
}

enum class Held { by_writer, left_behind, gone };

// Whether the claim at `path`, which this writer could not create, holds it back. The share's
// clock is read once, on the first claim that needs it.
Held judge(const Place& place, const fs::path& path, const fs::path& share_now, std::optional<ShareClock>& clock) {
  if (writer_gone(place, path)) return Held::left_behind;
  const auto claimed = status_of(place, path);
  if (!claimed) return claimed.error() == ENOENT ? Held::gone : Held::by_writer;
  if (!clock) clock = share_clock(place, share_now);
  if (!clock) return Held::by_writer;
  const auto age = clock->now - mtime_of(*claimed);
  // A writer writes its claim right after creating it: one still empty this long after was left
  // by a writer that stopped in between.
  if (claimed->st_size == 0 && age >= kEmptyClaimAge) return Held::left_behind;
  if (age >= kStaleClaimAge) return Held::left_behind;
  // Dated further ahead of the share's clock than any writer at work can be: planted or mis-stamped.
  if (clock->written_now && age <= -std::chrono::nanoseconds(kFutureClaimMargin)) return Held::left_behind;
  return Held::by_writer;
}

}  // namespace

WriterIdentity own_identity() {
  if (t_identity) return *t_identity;
  // Read again in a child this process forked, which is another writer.
  static std::mutex mutex;
  static std::optional<WriterIdentity> known;
  std::lock_guard lock(mutex);
  if (!known || known->pid != std::to_string(::getpid())) known = read_own_identity();
  return *known;
}

void testing::use_identity_on_this_thread(std::optional<WriterIdentity> identity) { t_identity = std::move(identity); }
void testing::use_proc_on_this_thread(std::optional<fs::path> proc) { t_proc_root = std::move(proc); }

std::expected<std::optional<SuccessorClaim>, ProjectStoreError> claim_successor(
    const fs::path& workspace_dir, const std::optional<std::string>& based_on, std::string_view successor,
    const fs::path& share_now) {
  const Place place = place_of(workspace_dir);
  if (auto made = atomic::create_dir_all(place.folder); !made)
    return std::unexpected(ProjectStoreError::CreateDir{place.folder, std::move(made.error())});
  const std::string stem = base_stem(based_on);
  // The generation it is for, then who wrote it.
  const std::string text = std::string(successor) + "\n" + writer_line(own_identity()) + "\n";
  // Slots are taken in turn, so the next one is past the last one listed; a writer at work in
  // any slot below it still holds this one back.
  const std::vector<std::uint64_t> listed = listed_slots(place, stem);
  const std::uint64_t first = listed.empty() ? 1 : std::max<std::uint64_t>(listed.back(), 1);
  std::optional<ShareClock> clock;
  for (const std::uint64_t slot : listed) {
    if (slot >= first) break;
    if (judge(place, place.folder / slot_name(stem, slot), share_now, clock) == Held::by_writer) return std::nullopt;
  }
  for (std::uint64_t slot = first; slot < first + kMostSlotsWalked; ++slot) {
    const fs::path path = place.folder / slot_name(stem, slot);
    auto created = atomic::create_exclusive(path, text);
    if (!created) return std::unexpected(ProjectStoreError(std::move(created.error())));
    if (*created) return SuccessorClaim{path, place.folder / slot_name(stem, slot + 1)};
    // Taken: by a writer still at work (refused), or by one that stopped before its rename. One
    // that vanished since is taken as at work: it may have been given up for a later slot.
    if (judge(place, path, share_now, clock) != Held::left_behind) return std::nullopt;
  }
  return std::nullopt;
}

bool still_held(const SuccessorClaim& claim) {
  const Place place = place_of(claim.path.parent_path().parent_path());
  const auto next = status_of(place, claim.next_slot);
  return !next && next.error() == ENOENT;  // a slot that cannot be looked at counts as taken
}

void release(const SuccessorClaim& claim) { (void)atomic::remove_file(claim.path); }

void prune_claims(const fs::path& workspace_dir, const std::string& current) {
  const Place place = place_of(workspace_dir);
  const UniqueFd folder(platform::beneath::open(place.root, below(place, place.folder), O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return;
  const int listed = ::dup(folder.get());
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  const std::string kept = base_stem(current) + ".";
  // Claims on other bases, and the files a writer on another base stopped before linking in.
  const auto superseded = [&](std::string_view name) {
    if (name.ends_with(kClaimSuffix)) return !name.starts_with(kept);
    return name.starts_with('.') && name.ends_with(".tmp") && name.find(kClaimSuffix) != std::string_view::npos &&
           !name.substr(1).starts_with(kept);
  };
  std::vector<std::string> gone;
  for (;;) {
    const dirent* entry = nullptr;
    {
      const ShareCall call;
      entry = ::readdir(dir);
    }
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (superseded(name)) gone.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : gone) {
    struct stat st {};
    const ShareCall call;
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(folder.get(), name.c_str(), 0);
  }
}

}  // namespace kestrova::project_store::workspace::claim
