#include "kestrova/platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/share_watch.hpp"

namespace kestrova::platform::beneath {
namespace fs = std::filesystem;
using fd_io::UniqueFd;

namespace {

constexpr int kMostLinks = 40;

int open_at_retrying(int dir, const char* name, int flags) {
  for (;;) {
    const share_watch::Call call;
    const int fd = ::openat(dir, name, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The kernel resolves beneath the root itself when it can; it refuses an absolute link even
// when it names a place inside the root, which the walk below then settles.
int open_by_kernel(int root, const char* relative, int flags) {
  // A kernel without the call says so once; the walk then does every open.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const share_watch::Call call;
    const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

void push_names(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    names.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

std::optional<std::string> link_text(int fd) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = 0;
    {
      const share_watch::Call call;
      n = ::readlinkat(fd, "", text.data(), text.size());
    }
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

std::optional<std::string> real_path_of(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  if (ec || !real.is_absolute()) return std::nullopt;
  return real.native();
}

// One name at a time, each opened without following a link; a link's text is put in front of
// the names still to come.
class Walk {
 public:
  Walk(int root, std::vector<std::string>* names) : root_(root), names_(names) {}

  int open(std::string_view relative, int flags) {
    if (!relative.empty() && relative.front() == '/') return fail(kLeadsOut);
    std::deque<std::string> pending;
    push_names(pending, relative);
    int links = 0;
    int first_error = ELOOP;
    while (!pending.empty()) {
      const std::string name = std::move(pending.front());
      pending.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (folders_.empty()) return fail(kLeadsOut);
        folders_.pop_back();
        if (names_ != nullptr) names_->pop_back();
        continue;
      }
      const int here = folders_.empty() ? root_ : folders_.back().get();
      const bool last = std::none_of(pending.begin(), pending.end(),
                                     [](const std::string& n) { return !n.empty() && n != "."; });
      if (last) {
        const int fd = open_at_retrying(here, name.c_str(), flags | O_NOFOLLOW);
        if ((flags & O_NOFOLLOW) != 0) return fd >= 0 ? found(fd, name) : -1;  // the caller's own refusal
        if (fd >= 0 && (flags & O_PATH) == 0) return found(fd, name);
        // A link met with O_DIRECTORY fails as "not a folder" rather than as a link.
        first_error = errno;
        if (fd < 0 && errno != ELOOP && !(errno == ENOTDIR && (flags & O_DIRECTORY) != 0)) return -1;
        if (fd >= 0) {
          struct stat st{};
          if (const share_watch::Call call; ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return found(fd, name);
          ::close(fd);
        }
      }
      UniqueFd step(open_at_retrying(here, name.c_str(), O_PATH | O_NOFOLLOW));
      if (!step.valid()) return -1;
      struct stat st{};
      if (const share_watch::Call call; ::fstat(step.get(), &st) != 0) return -1;
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMostLinks) return fail(ELOOP);
        auto text = link_text(step.get());
        if (!text) return -1;
        if (text->empty()) return fail(ENOENT);
        if (text->front() == '/' && !restart_at_root(*text)) return fail(kLeadsOut);
        push_names(pending, *text);
        continue;
      }
      if (last) return fail(first_error);  // not a link: the open's own failure stands
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      folders_.push_back(std::move(step));
      if (names_ != nullptr) names_->push_back(name);
    }
    // Nothing but the root itself.
    return open_at_retrying(root_, ".", flags);
  }

 private:
  static int fail(int code) {
    errno = code;
    return -1;
  }

  int found(int fd, const std::string& name) {
    if (names_ != nullptr) names_->push_back(name);
    return fd;
  }

  // An absolute link inside the root: its text, made relative to the root, continues the walk
  // from there.
  bool restart_at_root(std::string& text) {
    if (!root_real_) root_real_ = real_path_of(root_).value_or("");
    const std::string& real = *root_real_;
    if (real.empty()) return false;
    const std::string_view base = real == "/" ? std::string_view{} : std::string_view(real);
    if (!std::string_view(text).starts_with(base) || (text.size() > base.size() && text[base.size()] != '/'))
      return false;
    text.erase(0, base.size());
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
    folders_.clear();
    if (names_ != nullptr) names_->clear();
    return true;
  }

  int root_;
  std::vector<std::string>* names_;
  std::vector<UniqueFd> folders_;
  std::optional<std::string> root_real_;
};

}  // namespace

int open_at(int root, const fs::path& relative, int flags) {
  const std::string& text = relative.native();
  const int fd = open_by_kernel(root, text.empty() ? "." : text.c_str(), flags);
  if (fd >= 0) return fd;
  // Not there, or not allowed: the walk would find the same. Anything else (an absolute link,
  // a kernel or sandbox without openat2, a rename elsewhere while ".." was resolved) is for the
  // walk to settle.
  if (errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG && errno != EAGAIN)
    return -1;
  return Walk(root, nullptr).open(text, flags);
}

int open(const fs::path& root, const fs::path& relative, int flags) {
  const UniqueFd folder(fd_io::open_retrying(root.c_str(), O_PATH | O_DIRECTORY));
  if (!folder.valid()) return -1;
  return open_at(folder.get(), relative, flags);
}

namespace {

int make_folder_at(int parent, const std::string& name) {
  const share_watch::Call call;
  return ::mkdirat(parent, name.c_str(), 0777);
}

}  // namespace

int open_folder(int root, const fs::path& relative, bool create, fs::path* failed) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY;
  if (relative.is_absolute()) {
    if (failed != nullptr) *failed = relative;
    errno = kLeadsOut;
    return -1;
  }
  const int whole = open_at(root, relative, kFolder);
  if (whole >= 0) return whole;
  if (errno != ENOENT && errno != kLeadsOut && errno != ELOOP && errno != ENOTDIR) {
    if (failed != nullptr) *failed = relative;
    return -1;
  }
  // Name by name, to make what is missing and to tell which part failed.
  UniqueFd here(open_at(root, ".", kFolder));
  if (!here.valid()) return -1;
  fs::path so_far;
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "/") continue;
    so_far /= part;
    int fd = open_at(root, so_far, kFolder);
    if (fd < 0 && errno == ENOENT && create && name != "..") {
      // The parent was reached beneath root, so the folder is made inside it, never through a link.
      if (make_folder_at(here.get(), name) == 0 || errno == EEXIST) fd = open_at(root, so_far, kFolder);
    }
    if (fd < 0) {
      const int code = errno;
      if (failed != nullptr) *failed = so_far;
      errno = code;
      return -1;
    }
    here = UniqueFd(fd);
  }
  return here.release();
}

std::expected<fs::path, int> resolve(const fs::path& root, const fs::path& relative) {
  const UniqueFd folder(fd_io::open_retrying(root.c_str(), O_PATH | O_DIRECTORY));
  if (!folder.valid()) return std::unexpected(errno);
  std::vector<std::string> names;
  const UniqueFd found(Walk(folder.get(), &names).open(relative.native(), O_PATH));
  if (!found.valid()) return std::unexpected(errno);
  fs::path out = root;
  for (const std::string& name : names) out /= name;
  return out;
}

fs::path inside(const fs::path& root, const fs::path& path) {
  const std::string& base = root.native();
  const std::string& full = path.native();
  if (base.empty() || !full.starts_with(base)) return path;
  if (full.size() > base.size() && base.back() != '/' && full[base.size()] != '/') return path;
  std::string_view rest = std::string_view(full).substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return fs::path(std::string(rest));
}

std::string error_text(int code) { return code == kLeadsOut ? std::string(kLeadsOutMessage) : os_error_text(code); }

}  // namespace kestrova::platform::beneath
