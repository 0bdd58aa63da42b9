/*
 * Looks for a kernel SMB mount that shows the same folder as a gvfs path and returns the
 * corresponding path below that mount. faster_path gathers the real mount table, resolver and
 * project reader into an Environment, and faster_path_in searches using only those. Mounts are
 * tried in table order, with plain name comparisons first, address lookup next and opening the
 * project last. The first mount whose project id matches wins; otherwise the result is nullopt.
 */
#include "netpath/network_path.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::desktop::network_path {
namespace {
namespace fs = std::filesystem;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The root's components as texts: "/" for the root directory, "." only where it leads a
// relative path, ".." and names as they are.
std::vector<std::string> components(const fs::path& root) {
  const std::string& text = root.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  // Tells a leading "." from later ones: "./a//b/." gives ".", "a", "b", and "/./a" gives "/",
  // "a".
  bool first = true;
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + i, end - i);
    if (!piece.empty() && (piece != "." || (first && out.empty()))) out.push_back(platform::utf8::lossy(piece));
    if (!piece.empty()) first = false;
    i = end + 1;
  }
  return out;
}

struct Share {
  std::string server;
  std::string share;
};

// "server=nas,share=my%20data" gives "nas" and "my data". Values are decoded after the split at
// commas, so an encoded comma stays inside its value. Other keys are ignored, a repeated key takes
// its last value, and a missing server or share gives nullopt.
std::optional<Share> parse_share(std::string_view description) {
  Share s;
  std::size_t start = 0;
  while (start <= description.size()) {
    std::size_t end = description.find(',', start);
    if (end == std::string_view::npos) end = description.size();
    const std::string_view piece = description.substr(start, end - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      if (key == "server") s.server = unescape(value);
      if (key == "share") s.share = unescape(value);
    }
    start = end + 1;
  }
  if (s.server.empty() || s.share.empty()) return std::nullopt;
  return s;
}

// A host name gives nullopt. An IPv4 address fills the first four bytes, the same layout
// resolve_smb_host produces, so the two compare with ==.
std::optional<IpAddress> ip_literal(const std::string& text) {
  IpAddress ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::optional<std::string> read_mount_table() {
  std::ifstream in{std::string(kMountTable), std::ios::binary};
  if (!in) return std::nullopt;
  // Read to the end of the stream, because files under /proc report no useful size.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<IpAddress> resolve_smb_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> out;
  if (::getaddrinfo(host.c_str(), "445", &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      ip.family = AF_INET;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // Only the address is kept, not the port, so that it can equal a parsed literal.
      std::memcpy(ip.bytes.data(), &sin->sin_addr, sizeof(sin->sin_addr));
    } else if (a->ai_family == AF_INET6) {
      ip.family = AF_INET6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, sizeof(sin6->sin6_addr));
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(found);
  return out;
}

std::optional<fs::path> faster_path_in(const fs::path& root, const domain::ProjectId& project_id,
                                       const Environment& env) {
  const std::vector<std::string> parts = components(root);
  std::size_t k = 0;
  // Stops where "gvfs" is directly followed by a share description. For
  // "/run/user/1000/gvfs/smb-share:server=nas,share=data/photos", k is 4 and rest becomes
  // {"photos"}. Writing k + 1 < size also avoids an underflow when there are no parts.
  for (; k + 1 < parts.size(); ++k)
    if (parts[k] == kGvfsComponent && parts[k + 1].starts_with(kSmbSharePrefix)) break;
  if (k + 1 >= parts.size()) return std::nullopt;

  const auto share = parse_share(std::string_view(parts[k + 1]).substr(kSmbSharePrefix.size()));
  if (!share) return std::nullopt;
  const std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(k + 2), parts.end());

  std::optional<std::vector<IpAddress>> resolved;  // at most once per call, only when needed
  for (const SmbMount& mount : smb_mounts(env.mount_table)) {
    // front() is valid because smb_mounts leaves out mounts without a share.
    if (!ascii_iequal(mount.share_path.front(), share->share)) continue;
    bool same_server = ascii_iequal(mount.server, share->server);
    if (!same_server) {
      const auto literal = ip_literal(mount.server);
      // Differing names are looked into further only if the mount names its server by a numeric
      // address; two different host names count as different servers.
      if (!literal) continue;
      // The optional separates "not asked yet" from "asked, nothing found", so a failed lookup is
      // not repeated for the next mount.
      if (!resolved) resolved = env.resolve ? env.resolve(share->server) : std::vector<IpAddress>{};
      for (const IpAddress& ip : *resolved) same_server = same_server || ip == *literal;
      if (!same_server) continue;
    }
    // A mount may start below the share. With share path {"data", "photos"} and rest {"photos",
    // "2024"}, sub is 1, "photos" must match, and the candidate is the mount point plus "2024".
    const std::size_t sub = mount.share_path.size() - 1;
    // Must come before std::equal, which reads sub elements from rest without checking its length.
    if (sub > rest.size()) continue;
    if (!std::equal(mount.share_path.begin() + 1, mount.share_path.end(), rest.begin())) continue;
    fs::path candidate(mount.mount_point);
    for (std::size_t i = sub; i < rest.size(); ++i) candidate /= rest[i];
    if (!env.project_id_at) continue;
    // Matching names do not prove that the folder is the same, so the project found there must
    // carry the expected id; if not, the search moves on to the next mount.
    if (auto id = env.project_id_at(candidate); id && *id == project_id) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> faster_path(const fs::path& root, const domain::ProjectId& project_id) {
  auto table = read_mount_table();
  if (!table) return std::nullopt;
  Environment env;
  env.mount_table = std::move(*table);
  env.resolve = resolve_smb_host;
  env.project_id_at = [](const fs::path& candidate) -> std::optional<domain::ProjectId> {
    auto project = project_store::project::open_project(candidate);
    if (!project || !*project) return std::nullopt;  // an error counts as no project
    return (*project)->project_id;
  };
  return faster_path_in(root, project_id, env);
}

}  // namespace kestrova::desktop::network_path
