#include "paths/fallback_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::desktop::paths {
namespace {
namespace fs = std::filesystem;

constexpr mode_t kPrivateMode = 0700;

std::string display(const fs::path& p) { return platform::utf8::lossy(p.native()); }

std::string failure(const fs::path& p, int code) {
  return fmt::format(fmt::runtime(kFailedPrivateFolder), display(p), platform::os_error_text(code));
}

enum class Check { Usable, Refused };

struct Verdict {
  Check check = Check::Refused;
  std::string reason;  // why a folder is refused
  int error = 0;       // a system failure other than a refusal
};

// Opens without following a final link, so a link planted under the name is never entered.
Verdict inspect(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) return {Check::Refused, "it is a symbolic link", 0};
    if (code == ENOTDIR) return {Check::Refused, "it is not a directory", 0};
    return {Check::Refused, {}, code};
  }
  struct stat info {};
  Verdict verdict{Check::Usable, {}, 0};
  if (::fstat(fd, &info) != 0) {
    verdict = {Check::Refused, {}, errno};
  } else if (info.st_uid != ::geteuid()) {
    verdict = {Check::Refused, fmt::format("it is owned by another user (uid {})", info.st_uid), 0};
  } else if ((info.st_mode & 07777) != kPrivateMode && ::fchmod(fd, kPrivateMode) != 0) {
    verdict = {Check::Refused, {}, errno};
  }
  ::close(fd);
  return verdict;
}

std::expected<fs::path, std::string> make_unique_beside(const fs::path& temp_dir, std::string_view name) {
  std::string pattern = (temp_dir / fmt::format("{}-XXXXXX", name)).native();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(failure(pattern, errno));
  return fs::path(pattern);  // mkdtemp makes it 0700
}

}  // namespace

std::expected<fs::path, std::string> private_fallback_dir(const fs::path& temp_dir, std::string_view name) {
  const fs::path dir = temp_dir / std::string(name);
  if (::mkdir(dir.c_str(), kPrivateMode) != 0) {
    int code = errno;
    if (code == ENOENT && !temp_dir.empty()) {
      // The temporary folder itself is missing: make it as any program would, then ours.
      std::error_code ec;
      fs::create_directories(temp_dir, ec);
      code = ::mkdir(dir.c_str(), kPrivateMode) == 0 ? 0 : errno;
    }
    if (code != 0 && code != EEXIST) return std::unexpected(failure(dir, code));
  }
  // Made just now or already there: check either way (the umask may have narrowed the mode, and
  // a name that already existed is anyone's).
  Verdict verdict = inspect(dir);
  if (verdict.check == Check::Usable) return dir;
  if (verdict.error != 0) return std::unexpected(failure(dir, verdict.error));

  platform::log::warn(kTarget, kRefusedFolder, {{"path", display(dir)}, {"reason", verdict.reason}});
  return make_unique_beside(temp_dir, name);
}

fs::path secure_fallback_dir(const fs::path& fallback) {
  auto dir = private_fallback_dir(fallback.parent_path(), fallback.filename().native());
  if (dir) return *dir;
  platform::log::warn(kTarget, kNoPrivateFolder, {{"error", dir.error()}});
  return fallback;
}

}  // namespace kestrova::desktop::paths
