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
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, MaskIoError> write_tile_file(const std::filesystem::path& dir, const std::string& name,
                                                 const Tile& tile) {
  const std::filesystem::path tmp = dir / fmt::format(".{}.tmp", name);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_failure(errno, tmp);
  if (auto written = write_all(fd.get(), tile.data(), tile.size()); !written) return os_failure(written.error(), tmp);
  if (::fsync(fd.get()) != 0) return os_failure(errno, tmp);
  if (fd.close() != 0) return os_failure(errno, tmp);
  const std::filesystem::path target = dir / name;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return os_failure(errno, target);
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
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return os_failure(ec.value(), dir);

  std::set<std::string> written;
  const TileMap& tiles = mask.tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& tile = tiles.tile(i);
    if (!detail::any_nonzero(tile.data(), tile.size())) continue;
    std::string name = tile_file_name(tiles.key(i));
    if (auto ok = write_tile_file(dir, name, tile); !ok) return ok;
    written.insert(std::move(name));
  }

  // Tiles cleared since the last write leave stale files; other names (such as temporary
  // files of an interrupted write) stay.
  {
    std::vector<std::string> stale;
    auto listed = for_each_entry(dir, [&](const char* raw) -> IoResult {
      const std::string name = platform::utf8::lossy(raw);
      if (name.ends_with(kTileFileSuffix) && !written.contains(name)) stale.emplace_back(raw);
      return {};
    });
    if (!listed) return listed;
    for (const std::string& raw : stale) ::unlink((dir / raw).c_str());  // a failure here is harmless
  }

  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());  // best effort: the tiles themselves are on disk
  return {};
}

}  // namespace kestrova::image_engine::mask
