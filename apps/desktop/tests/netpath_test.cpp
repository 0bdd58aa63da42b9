/*
 * Checks how a path inside a GVFS smb-share folder is mapped to the same folder on a kernel SMB
 * mount. Both sides are decoded first, percent escapes in the share description and octal ones in
 * the mount table. Mounts are then matched by share, server and sub-folder, and a candidate counts
 * only if the expected project id is found there. The FasterPath fixture supplies the mount table,
 * host addresses and project ids from memory, so no test needs a real mount or network.
 */
#include "netpath/network_path.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <map>
#include <string>

namespace kestrova::desktop::network_path {
namespace {
namespace fs = std::filesystem;
using domain::ProjectId;

// An incomplete or non-hex escape stays as it is. In "%%41" the first percent sign has no two hex
// digits after it and is kept, then %41 becomes A. A lone 0xFF is not valid UTF-8 and turns into
// U+FFFD.
TEST(NetworkPathEscapes, PercentDecoding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"my%20data", "my data"}, {"100%", "100%"},   {"%zz", "%zz"},         {"%4", "%4"},
      {"%4a%4A", "JJ"},         {"a%2Fb", "a/b"},   {"%ff", "\xEF\xBF\xBD"}, {"%%41", "%A"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

// An escape needs exactly three octal digits and a value that fits a byte: \040 is 32, a space,
// while \400 would be 256 and stays as text. So do \08, as 8 is no octal digit, and \04 at the
// end, which is a digit short.
TEST(NetworkPathEscapes, OctalDecoding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/mnt/my\\040data", "/mnt/my data"}, {"a\\011b", "a\tb"},  {"a\\134b", "a\\b"},
      {"\\400", "\\400"},                   {"\\08", "\\08"},     {"end\\04", "end\\04"},
      {"\\377", "\xEF\xBF\xBD"},            {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_octal(c.in), c.out) << c.in;
}

// The dropped lines have another file-system type or lack a share, a server, the separator, a
// mount point or a source. One bad line must not affect those after it.
TEST(NetworkPathMountTable, OnlySmbMountsWithServerAndShare) {
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:35 / /mnt/data rw,relatime shared:1 - cifs //nas/data rw,vers=3.0\n"
      "41 22 0:36 / /mnt/my\\040data rw - smb3 \\\\NAS\\Data\\sub rw\r\n"
      "42 22 0:37 / /mnt/nfs rw - nfs4 nas:/export rw\n"
      "43 22 0:38 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "44 22 0:39 / /mnt/noshare rw - cifs //nas rw\n"
      "45 22 0:40 / /mnt/noserver rw - cifs ///data rw\n"
      "46 22 0:41 / /mnt/nosep rw cifs //nas/data rw\n"
      "47 22 0:42 / - cifs //nas/data rw\n"
      "48 22 0:43 / /mnt/nosource rw - cifs\n"
      "49 22 0:44 / /mnt/deep rw - cifs //nas//data///a/ rw\n";
  // The first component after the server is the share, the rest the sub-folder. Backslashes work
  // like slashes, repeated and trailing ones add no empty components, and upper and lower case are
  // kept at this stage.
  const std::vector<SmbMount> expected = {
      {"/mnt/data", "nas", {"data"}},
      {"/mnt/my data", "NAS", {"Data", "sub"}},
      {"/mnt/deep", "nas", {"data", "a"}},
  };
  EXPECT_EQ(smb_mounts(table), expected);
}

// Server nas, share data, and projects/cats as the path below the share that has to be found again
// under a mount.
constexpr std::string_view kGvfs = "/run/user/1000/gvfs/smb-share:server=nas,share=data/projects/cats";

// The shared:1 field is optional in a mount table, so the type has to be found from the separator
// and not by a fixed position. The caller must pass the mount point already octal-escaped.
std::string mount_line(int id, std::string_view point, std::string_view type, std::string_view source) {
  return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + std::string(point) + " rw shared:1 - " +
         std::string(type) + " " + std::string(source) + " rw\n";
}

// Takes dotted IPv4 text only. inet_pton fills the first four bytes and leaves the others as
// constructed.
IpAddress v4(const char* text) {
  IpAddress ip;
  ip.family = AF_INET;
  ::inet_pton(AF_INET, text, ip.bytes.data());
  return ip;
}

class FasterPath : public ::testing::Test {
 protected:
  // Runs the search against the maps below. An unknown host resolves to no addresses and an
  // unknown path holds no project. Each lookup is recorded before it is answered, so misses count
  // too, and the records grow over several calls in one test.
  std::optional<fs::path> find(std::string_view root, std::string table) {
    Environment env;
    env.mount_table = std::move(table);
    env.resolve = [this](const std::string& host) {
      resolved.push_back(host);
      auto it = addresses.find(host);
      return it == addresses.end() ? std::vector<IpAddress>{} : it->second;
    };
    env.project_id_at = [this](const fs::path& p) -> std::optional<ProjectId> {
      looked_at.push_back(p);
      auto it = projects.find(p.string());
      if (it == projects.end()) return std::nullopt;
      return it->second;
    };
    return faster_path_in(fs::path(root), id, env);
  }

  ProjectId id = ProjectId::generate();
  std::map<std::string, ProjectId> projects;
  std::map<std::string, std::vector<IpAddress>> addresses;
  std::vector<std::string> resolved;
  std::vector<fs::path> looked_at;
};

TEST_F(FasterPath, FindsTheKernelMountHoldingTheSameProject) {
  // For the mount of //nas/data/projects, that folder is taken off projects/cats and leaves
  // /mnt/p/cats. The proj row plants the project at /mnt/p/ects/cats, where a plain string prefix
  // would wrongly find it.
  struct Case {
    const char* what;
    std::string table;
    std::string project_at;  // where the same project lives
    std::optional<std::string> expected;
  } cases[] = {
      {"plain mount", mount_line(40, "/mnt/data", "cifs", "//nas/data"), "/mnt/data/projects/cats",
       "/mnt/data/projects/cats"},
      {"case of server and share ignored", mount_line(40, "/mnt/data", "smb3", "//NAS/Data"),
       "/mnt/data/projects/cats", "/mnt/data/projects/cats"},
      {"mount of a sub-folder", mount_line(40, "/mnt/o", "cifs", "//nas/data/other") +
                                    mount_line(41, "/mnt/p", "cifs", "//nas/data/projects"),
       "/mnt/p/cats", "/mnt/p/cats"},
      {"sub-folder matched by whole components", mount_line(40, "/mnt/p", "cifs", "//nas/data/proj"),
       "/mnt/p/ects/cats", std::nullopt},
      {"octal-escaped mount point", mount_line(40, "/mnt/my\\040data", "cifs", "//nas/data"),
       "/mnt/my data/projects/cats", "/mnt/my data/projects/cats"},
      {"other file-system types never", mount_line(40, "/mnt/data", "nfs4", "//nas/data") +
                                            mount_line(41, "/mnt/fuse", "fuse.gvfsd-fuse", "//nas/data"),
       "/mnt/data/projects/cats", std::nullopt},
      {"different share", mount_line(40, "/mnt/data", "cifs", "//nas/photos"), "/mnt/data/projects/cats",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The project is planted even in the rows that expect nothing, so these must fail on the mount
    // itself and not for want of a project.
    projects = {{c.project_at, id}};
    EXPECT_EQ(find(kGvfs, c.table), c.expected ? std::optional<fs::path>(*c.expected) : std::nullopt);
  }
}

// Both mounts fit by server and share, so the project id alone decides. Two lookups show that the
// first candidate was tried and the search went on.
TEST_F(FasterPath, ACandidateWithAnotherProjectIsPassedOver) {
  projects = {{"/mnt/a/projects/cats", ProjectId::generate()}, {"/mnt/b/projects/cats", id}};
  const std::string table = mount_line(40, "/mnt/a", "cifs", "//nas/data") + mount_line(41, "/mnt/b", "cifs", "//nas/data");
  EXPECT_EQ(find(kGvfs, table), fs::path("/mnt/b/projects/cats"));
  EXPECT_EQ(looked_at.size(), 2u);
}

TEST_F(FasterPath, ServerByAddressIsResolvedOnceAndOnlyWhenNeeded) {
  addresses = {{"nas", {v4("10.0.0.9"), v4("192.168.1.10")}}};
  projects = {{"/mnt/ip/projects/cats", id}};
  const std::string table = mount_line(40, "/mnt/other", "cifs", "//fileserver/data") +
                            mount_line(41, "/mnt/x", "cifs", "//10.9.9.9/data") +
                            mount_line(42, "/mnt/ip", "cifs", "//192.168.1.10/data");
  EXPECT_EQ(find(kGvfs, table), fs::path("/mnt/ip/projects/cats"));
  EXPECT_EQ(resolved, std::vector<std::string>{"nas"});

  resolved.clear();
  EXPECT_EQ(find(kGvfs, mount_line(40, "/mnt/other", "cifs", "//fileserver/data")), std::nullopt);
  EXPECT_TRUE(resolved.empty()) << "a host-name mount of another server needs no resolution";

  resolved.clear();
  EXPECT_EQ(find(kGvfs, mount_line(40, "/mnt/photos", "cifs", "//192.168.1.10/photos")), std::nullopt);
  EXPECT_TRUE(resolved.empty()) << "a mount of another share is rejected before any resolution";
}

TEST_F(FasterPath, ShareDescriptionRules) {
  // The share is written with an octal escape here and a percent escape in the roots, so the two
  // agree only once both are decoded.
  const std::string table = mount_line(40, "/mnt/d", "cifs", "//nas/my\\040data");
  struct Case {
    const char* what;
    std::string root;
    bool found;
  } cases[] = {
      {"percent escapes", "/run/user/1000/gvfs/smb-share:server=nas,share=my%20data/x", true},
      {"later key wins", "/run/user/1000/gvfs/smb-share:server=old,share=my%20data,server=nas/x", true},
      {"pieces without = ignored", "/run/user/1000/gvfs/smb-share:junk,server=nas,share=my%20data/x", true},
      {"no server", "/run/user/1000/gvfs/smb-share:share=my%20data/x", false},
      {"empty share", "/run/user/1000/gvfs/smb-share:server=nas,share=/x", false},
      {"no gvfs before it", "/run/user/1000/smb-share:server=nas,share=my%20data/x", false},
      {"keys compared exactly", "/run/user/1000/gvfs/smb-share:Server=nas,share=my%20data/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mount and the project are the same in every row, so the outcome depends on the root
    // alone.
    projects = {{"/mnt/d/x", id}};
    EXPECT_EQ(find(c.root, table).has_value(), c.found);
  }
}

// With nothing below the share, the result is the mount point itself. A trailing slash would
// already make a different fs::path.
TEST_F(FasterPath, ShareRootItselfMapsToTheMountPoint) {
  projects = {{"/mnt/data", id}};
  EXPECT_EQ(find("/run/user/1000/gvfs/smb-share:server=nas,share=data", mount_line(40, "/mnt/data", "cifs", "//nas/data")),
            fs::path("/mnt/data"));
}

}  // namespace
}  // namespace kestrova::desktop::network_path
