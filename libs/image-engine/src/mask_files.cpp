// Tile files of a stored mask: one folder, one 4096-byte file per tile holding a set pixel.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "bytes.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::image_engine::mask {
namespace {

using Fd = platform::fd_io::UniqueFd;

constexpr std::string_view kDamagedTile = "mask tile {} is damaged";

std::unexpected<MaskIoError> os_failure(int code, std::filesystem::path path) {
  return std::unexpected(MaskIoError{MaskIoError::Kind::Os, code, platform::os_error_text(code), std::move(path)});
}

// Optional sign, then digits only, within the int32 range.
std::optional<std::int32_t> parse_key_part(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<TileKey> parse_tile_name(std::string_view name) {
  if (!name.ends_with(kTileFileSuffix)) return std::nullopt;
  name.remove_suffix(kTileFileSuffix.size());
  const std::size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const auto tx = parse_key_part(name.substr(0, underscore));
  const auto ty = parse_key_part(name.substr(underscore + 1));
  if (!tx || !ty) return std::nullopt;
  return TileKey{*tx, *ty};
}

class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

using IoResult = std::expected<void, MaskIoError>;

// Calls `visit(name)` for every entry of `dir` but "." and "..", stopping at the first failure.
template <class Visit>
IoResult for_each_entry(const std::filesystem::path& dir, Visit visit) {
  Dir listing(::opendir(dir.c_str()));
  if (listing.get() == nullptr) return os_failure(errno, dir);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return os_failure(errno, dir);
      return {};
    }
    if (is_dot_entry(entry->d_name)) continue;
    if (IoResult ok = visit(entry->d_name); !ok) return ok;
  }
}

// Reads up to `limit` bytes; a file longer than that is known to be damaged either way.
std::expected<std::vector<std::uint8_t>, int> read_at_most(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> bytes(limit);
  const auto got = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(bytes)));
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

std::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (const int injected = platform::fault::before_file_operation(); injected != 0) return std::unexpected(injected);
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);  // no progress
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Each step that changes the disk passes the fault point first; its errno stands for the step's.
template <class Step>
int checked(Step step) {
  if (const int injected = platform::fault::before_file_operation(); injected != 0) return injected;
  return step() == 0 ? 0 : errno;
}

// 0, or -1 with errno set, as the system calls answer.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

std::unexpected<MaskIoError> link_refused(const std::filesystem::path& path) {
  return std::unexpected(MaskIoError{MaskIoError::Kind::Os, ELOOP,
                                     fmt::format("{} is a symbolic link; mask tiles are never written through one",
                                                 platform::utf8::lossy(path.native())),
                                     path});
}

// Opens a folder that must be a folder of its own, not a link to one; the caller owns the
// descriptor.
std::expected<int, MaskIoError> open_own_folder(int at, const std::filesystem::path& name,
                                                const std::filesystem::path& shown) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int code = errno;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return link_refused(shown);
  return os_failure(code, shown);
}

// The mask folder, made when missing, with neither it nor `masks` above it reached through a link.
std::expected<int, MaskIoError> open_mask_folder(const std::filesystem::path& dir) {
  const std::filesystem::path masks = dir.parent_path();
  struct stat st {};
  if (::lstat(masks.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return link_refused(masks);
  } else {
    std::error_code ec;
    if (const int injected = platform::fault::before_file_operation(); injected != 0) return os_failure(injected, masks);
    std::filesystem::create_directories(masks, ec);  // mode 0777 before the umask
    if (ec) return os_failure(ec.value(), masks);
  }
  auto opened = open_own_folder(AT_FDCWD, masks, masks);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd parent(*opened);
  const std::filesystem::path name = dir.filename();
  if (const int made = checked([&] { return ::mkdirat(parent.get(), name.c_str(), 0777); }); made != 0 && made != EEXIST)
    return os_failure(made, dir);
  return open_own_folder(parent.get(), name, dir);
}

std::expected<void, MaskIoError> write_tile_file(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                                 const Tile& tile) {
  const std::string tmp = fmt::format(".{}.tmp", name);
  // A leftover of an interrupted write (or anything planted there) goes first; the new file is
  // created afresh and never through a link.
  if (const int removed = checked([&] { return ::unlinkat(dir_fd, tmp.c_str(), 0); }); removed != 0 && removed != ENOENT)
    return os_failure(removed, dir / tmp);
  if (const int injected = platform::fault::before_file_operation(); injected != 0) return os_failure(injected, dir / tmp);
  Fd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_failure(errno, dir / tmp);
  if (auto written = write_all(fd.get(), tile.data(), tile.size()); !written) return os_failure(written.error(), dir / tmp);
  if (const int synced = checked([&] { return fsync_retrying(fd.get()); });
      synced != 0)
    return os_failure(synced, dir / tmp);
  if (fd.close() != 0) return os_failure(errno, dir / tmp);
  if (const int renamed = checked([&] { return ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()); }); renamed != 0)
    return os_failure(renamed, dir / name);
  return {};
}

}  // namespace

std::expected<MaskTiles, MaskIoError> MaskTiles::load(const std::filesystem::path& dir, std::uint32_t width,
                                                      std::uint32_t height) {
  MaskTiles mask(width, height);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return mask;
  auto listed = for_each_entry(dir, [&](const char* raw) -> IoResult {
    const std::string name = platform::utf8::lossy(raw);
    const std::optional<TileKey> key = parse_tile_name(name);
    if (!key) return {};
    const std::filesystem::path path = dir / raw;
    auto bytes = read_at_most(path, kTileBytes + 1);
    if (!bytes) return os_failure(bytes.error(), path);
    if (bytes->size() != kTileBytes)
      return std::unexpected(MaskIoError{MaskIoError::Kind::InvalidData, 0, fmt::format(kDamagedTile, name), path});
    // A key seen twice ("1_2.bin" and "+1_2.bin"): the later file replaces the earlier tile.
    Tile& tile = mask.tiles_.find_or_create(*key);
    mask.sub_count(detail::count_nonzero(tile.data(), tile.size()));
    std::copy(bytes->begin(), bytes->end(), tile.begin());
    mask.add_count(detail::count_nonzero(tile.data(), tile.size()));
    return {};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return mask;
}

std::expected<void, MaskIoError> write_tiles(const MaskTiles& mask, const std::filesystem::path& dir) {
  auto opened = open_mask_folder(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Fd folder(*opened);
  const int dir_fd = folder.get();

  std::set<std::string> written;
  const TileMap& tiles = mask.tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& tile = tiles.tile(i);
    if (!detail::any_nonzero(tile.data(), tile.size())) continue;
    std::string name = tile_file_name(tiles.key(i));
    if (auto ok = write_tile_file(dir_fd, dir, name, tile); !ok) return ok;
    written.insert(std::move(name));
  }

  // Tiles cleared since the last write leave stale files; other names (such as temporary
  // files of an interrupted write) stay.
  {
    Fd listing_fd(::dup(dir_fd));
    if (!listing_fd.valid()) return os_failure(errno, dir);
    Dir listing(::fdopendir(listing_fd.get()));
    if (listing.get() == nullptr) return os_failure(errno, dir);
    listing_fd.release();  // owned by the listing now
    std::vector<std::string> stale;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return os_failure(errno, dir);
        break;
      }
      if (is_dot_entry(entry->d_name)) continue;
      const std::string name = platform::utf8::lossy(entry->d_name);
      if (name.ends_with(kTileFileSuffix) && !written.contains(name)) stale.emplace_back(entry->d_name);
    }
    for (const std::string& raw : stale) (void)checked([&] { return ::unlinkat(dir_fd, raw.c_str(), 0); });
  }

  (void)checked([&] { return fsync_retrying(dir_fd); });  // best effort: the tiles themselves are on disk
  return {};
}

}  // namespace kestrova::image_engine::mask
