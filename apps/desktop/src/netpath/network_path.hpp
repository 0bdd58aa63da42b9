#pragma once
// The faster path to a desktop-mounted share: a folder reached through the desktop's virtual
// file system (".../gvfs/smb-share:server=nas,share=data/...") is also reachable, much faster,
// under a kernel SMB mount of the same share. Found only when the very same project lives there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"

namespace kestrova::desktop::network_path {

inline constexpr std::string_view kMountTable = "/proc/self/mountinfo";
inline constexpr std::string_view kGvfsComponent = "gvfs";
inline constexpr std::string_view kSmbSharePrefix = "smb-share:";

// One kernel SMB mount of the mount table.
struct SmbMount {
  std::string mount_point;              // octal escapes decoded
  std::string server;
  std::vector<std::string> share_path;  // the share, then the sub-folders the mount starts at
  friend bool operator==(const SmbMount&, const SmbMount&) = default;
};

// Percent-decoding of a share-description value ("my%20data" -> "my data"; "100%" stays).
std::string unescape(std::string_view text);
// Octal-escape decoding of a mount-table field ("/mnt/my\040data" -> "/mnt/my data").
std::string unescape_octal(std::string_view text);
// The "cifs" and "smb3" mounts of a mount table's text, in table order.
std::vector<SmbMount> smb_mounts(std::string_view mount_table);

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// What the search reads of the machine, replaceable in tests.
struct Environment {
  std::string mount_table;
  // The addresses of a host name (with the SMB port); empty when it does not resolve.
  std::function<std::vector<IpAddress>(const std::string& host)> resolve;
  // The id of the project whose project file is at this dataset root, if any can be read.
  std::function<std::optional<domain::ProjectId>(const std::filesystem::path& root)> project_id_at;
};

// Reads the real mount table (none when it cannot be read) and resolves through the system.
std::optional<std::filesystem::path> faster_path(const std::filesystem::path& root,
                                                 const domain::ProjectId& project_id);
std::optional<std::filesystem::path> faster_path_in(const std::filesystem::path& root,
                                                    const domain::ProjectId& project_id, const Environment& env);

// The system resolver for `host` and port 445.
std::vector<IpAddress> resolve_smb_host(const std::string& host);

}  // namespace kestrova::desktop::network_path
