/*
 * Checks how the user and host name are found in the environment, and how ensure_user_identity
 * turns them into a stored identity.json. Detection is tested first by itself, because make_new
 * and the first start depend on it. The later tests then prepare a temporary folder, call
 * ensure_user_identity on it and compare both the returned value and the bytes left on disk. A
 * missing file is created, an incomplete one is completed and rewritten, a complete one is only
 * read, and a damaged one gives an error and stays as it was.
 */
#include "kestrova/project_store/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kestrova/platform/json.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::identity {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Holds both the user and the host variables, so a test of one kind is not influenced by what the
// machine running it has set for the other. It expands to a plain list that fits between the
// braces of an EnvGuard.
#define KESTROVA_IDENTITY_VARIABLES "USER", "LOGNAME", "USERNAME", "HOSTNAME", "HOST", "COMPUTERNAME"

// In the three name fields a null pointer stands for an unset variable, which is different from an
// empty or blank one.
struct UserCase {
  const char* user;
  const char* logname;
  const char* username;
  std::optional<std::string> expected;
};

// The order is USER, LOGNAME, USERNAME. Blankness decides whether a value counts, but the value
// itself is not trimmed: " dave " comes back with its spaces.
TEST(DetectSystemUser, TakesTheFirstSetVariable) {
  const UserCase cases[] = {
      {"alice", "bob", "carol", "alice"},
      {"  ", "bob", nullptr, std::nullopt},  // the first set one is blank: later ones are not tried
      {"", "bob", nullptr, std::nullopt},
      {nullptr, nullptr, "carol", "carol"},
      {nullptr, "bob", "carol", "bob"},
      {" dave ", nullptr, nullptr, " dave "},
      {"\xff\xfe", "erin", nullptr, "erin"},  // not UTF-8 counts as unset
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that each row starts with its own guard and inherits nothing from
    // the row before.
    EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
    EnvGuard::set("USER", c.user);
    EnvGuard::set("LOGNAME", c.logname);
    EnvGuard::set("USERNAME", c.username);
    EXPECT_EQ(detect_system_user(), c.expected) << (c.user ? c.user : "(unset)");
  }
}

// HOSTNAME comes before HOST, and the file is read when they give nothing usable. Values from
// variables keep their spaces, while the file's text is trimmed: "  box  \n" gives "box", and a
// file with only white space gives no name.
TEST(DetectHostname, VariablesThenTheHostnameFile) {
  TempDir dir;
  const fs::path file = dir / "hostname";
  const fs::path missing = dir / "missing";
  const struct {
    const char* hostname;
    const char* host;
    const char* file_text;  // nullptr: no file
    std::optional<std::string> expected;
  } cases[] = {
      {"h1", "h2", "f", "h1"},
      {nullptr, "h2", "f", "h2"},
      {" h1 ", nullptr, nullptr, " h1 "},
      {"   ", "h2", "box\n", "box"},  // a blank first variable goes straight to the file
      {nullptr, nullptr, "  box  \n", "box"},
      {nullptr, nullptr, " \n", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
    EnvGuard::set("HOSTNAME", c.hostname);
    EnvGuard::set("HOST", c.host);
    // The folder is shared by all rows, so a file written by an earlier row is still there. Rows
    // without a text therefore pass the path of a file that is never created.
    if (c.file_text) write_bytes(file, c.file_text);
    EXPECT_EQ(detail::detect_hostname_from(c.file_text ? file : missing), c.expected);
  }
  EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
  // Expecting "win" on any machine also shows that COMPUTERNAME is preferred to the system's own
  // hostname file.
  EnvGuard::set("COMPUTERNAME", "win");
  EXPECT_EQ(detect_hostname(), "win");
}

TEST(MakeNew, DisplayNameFallsBackToLocalUser) {
  EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
  // The blank USER ends the search before LOGNAME is tried, so no name is detected and "bob" must
  // not appear.
  EnvGuard::set("USER", "  ");
  EnvGuard::set("LOGNAME", "bob");
  const UserIdentity a = UserIdentity::make_new();
  const UserIdentity b = UserIdentity::make_new();
  EXPECT_EQ(a.display_name, "Local User");
  // The text names the system and the processor architecture, so this expectation holds only where
  // the tests run on x86_64 Linux.
  EXPECT_EQ(a.os, "linux (x86_64)");
  EXPECT_NE(a.user_id, b.user_id);
  EXPECT_NE(a.device_id, b.device_id);
}

TEST(EnsureUserIdentity, FirstStartWritesANewIdentityAndLaterStartsReadIt) {
  EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
  EnvGuard::set("USER", "alice");
  EnvGuard::set("HOSTNAME", "lab-7");
  TempDir dir;
  const fs::path app_data = dir / "app-data";
  auto first = ensure_user_identity(app_data);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->display_name, "alice");
  EXPECT_EQ(first->hostname, "lab-7");
  const std::string text = read_bytes(app_data / "identity.json");
  // MatchesRegex must match the whole text, so this fixes the key order, the two-space indent and
  // the absence of a newline after the closing brace. Each id is its prefix followed by 26
  // characters.
  EXPECT_THAT(text, MatchesRegex("\\{\n  \"userId\": \"usr_[0-9A-Z]{26}\",\n  \"displayName\": \"alice\",\n"
                                 "  \"deviceId\": \"dev_[0-9A-Z]{26}\",\n  \"createdAt\": \"[-0-9T:.]+Z\",\n"
                                 "  \"hostname\": \"lab-7\",\n  \"os\": \"linux \\(x86_64\\)\"\n\\}"));

  // Changed between the calls so that a second detection would show up as a different display name
  // or a rewritten file.
  EnvGuard::set("USER", "someone-else");
  auto second = ensure_user_identity(app_data);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_bytes(app_data / "identity.json"), text);
}

// An unknown host name is left out of the file instead of being written as null. The blank
// HOSTNAME leaves only the hostname file as a source.
TEST(EnsureUserIdentity, NoHostNameFoundLeavesTheKeyOut) {
  EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
  EnvGuard::set("HOSTNAME", " ");
  TempDir dir;
  // Only checks the written form when this machine has no /etc/hostname to fall back on.
  auto identity = ensure_user_identity(dir.path());
  ASSERT_TRUE(identity);
  if (!identity->hostname) {
    EXPECT_THAT(read_bytes(dir / "identity.json"), Not(HasSubstr("hostname")));
  }
}

// The inside of a JSON object without its braces, so that a row can append more keys, repeat one
// or leave the object unclosed.
constexpr const char* kIds =
    R"("userId": "usr_01J0000000000000000000000A", "displayName": "Ann", "deviceId": "dev_01J0000000000000000000000B")";

// The first row lacks both keys and the second has a null hostname, which counts as missing. In
// the third both are present, and an empty os counts as present, so nothing is written and "old"
// is not replaced by the detected "lab-7".
TEST(EnsureUserIdentity, CompletesMissingHostAndSystemAndRewrites) {
  EnvGuard env{KESTROVA_IDENTITY_VARIABLES};
  EnvGuard::set("HOSTNAME", "lab-7");
  const struct {
    std::string file;
    bool rewritten;
  } cases[] = {
      {std::string("{") + kIds + R"(, "createdAt": "2024-05-01T12:00:00+02:00", "extra": {"a": [1]}})", true},
      {std::string("{") + kIds + R"(, "createdAt": "2024-05-01T10:00:00Z", "hostname": null, "os": "beos"})", true},
      {std::string("{") + kIds + R"(, "createdAt": "2024-05-01T10:00:00Z", "hostname": "old", "os": ""})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_bytes(dir / "identity.json", c.file);
    auto identity = ensure_user_identity(dir.path());
    ASSERT_TRUE(identity) << identity.error().to_string();
    EXPECT_EQ(identity->user_id.to_string(), "usr_01J0000000000000000000000A");
    EXPECT_EQ(identity->display_name, "Ann");
    // The same instant is expected for all rows: 12:00 at +02:00 is 10:00 in UTC.
    EXPECT_EQ(platform::time::format_rfc3339(identity->created_at), "2024-05-01T10:00:00Z");
    const std::string after = read_bytes(dir / "identity.json");
    if (!c.rewritten) {
      EXPECT_EQ(identity->os, "");
      EXPECT_EQ(identity->hostname, "old");
      EXPECT_EQ(after, c.file);
      continue;
    }
    EXPECT_EQ(identity->hostname, "lab-7");
    EXPECT_NE(after, c.file);
    EXPECT_THAT(after, HasSubstr("\"createdAt\": \"2024-05-01T10:00:00Z\""));
    EXPECT_THAT(after, HasSubstr("\"hostname\": \"lab-7\""));
    // An unknown key does not make reading fail, but it is lost once the file is rewritten.
    EXPECT_THAT(after, Not(HasSubstr("extra")));
    // Reading the rewritten text back shows that the caller got exactly what was stored.
    auto again = platform::json::from_text<UserIdentity>(after);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *identity);
  }
}

// The rows are, in order: an id without its prefix, a missing displayName, a time that is not a
// timestamp, a repeated key, a second object after the first, an unclosed object, an empty file,
// and bytes that are not UTF-8.
TEST(EnsureUserIdentity, DamagedFileIsAnErrorAndStaysByteIdentical) {
  const struct {
    std::string file;
    bool parse;  // ParseJson, else Read
  } cases[] = {
      {R"({"userId": "01J0000000000000000000000A", "displayName": "A", "deviceId": "dev_01J0000000000000000000000B", "createdAt": "2024-05-01T10:00:00Z"})", true},
      {R"({"userId": "usr_01J0000000000000000000000A", "deviceId": "dev_01J0000000000000000000000B", "createdAt": "2024-05-01T10:00:00Z"})", true},
      {std::string("{") + kIds + R"(, "createdAt": "yesterday"})", true},
      {std::string("{") + kIds + R"(, "createdAt": "2024-05-01T10:00:00Z", "displayName": "B"})", true},
      {std::string("{") + kIds + R"(, "createdAt": "2024-05-01T10:00:00Z"} {})", true},
      {std::string("{") + kIds, true},
      {"", true},
      {"{\"displayName\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_bytes(dir / "identity.json", c.file);
    auto identity = ensure_user_identity(dir.path());
    ASSERT_FALSE(identity) << c.file;
    // The encoding is checked before the JSON. The last row also lacks required keys, yet it
    // reports the read failure and not a parse error.
    if (c.parse) {
      EXPECT_TRUE(identity.error().is<ProjectStoreError::ParseJson>()) << identity.error().to_string();
      EXPECT_THAT(identity.error().to_string(),
                  ::testing::StartsWith("failed to parse JSON in " + (dir / "identity.json").string() + ": "));
    } else {
      EXPECT_EQ(identity.error().to_string(),
                "failed to read " + (dir / "identity.json").string() + ": stream did not contain valid UTF-8");
    }
    EXPECT_EQ(read_bytes(dir / "identity.json"), c.file);
    // No temporary or backup file may appear beside the damaged one either.
    EXPECT_EQ(testing::list_names(dir.path()), std::vector<std::string>{"identity.json"});
  }
}

// The error is of the Atomic kind, from the write step: a folder under this name is not reported
// as an unreadable identity. It must also still be a folder afterwards.
TEST(EnsureUserIdentity, FolderInPlaceOfTheFileFailsTheWrite) {
  TempDir dir;
  fs::create_directory(dir / "identity.json");
  auto identity = ensure_user_identity(dir.path());
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().is<ProjectStoreError::Atomic>()) << identity.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir / "identity.json"));
}

// The folder has to exist before the identity can be stored in it, and a plain file already
// occupies its name.
TEST(EnsureUserIdentity, AppDataThatIsAFileIsCreateDir) {
  TempDir dir;
  write_bytes(dir / "app-data", "x");
  auto identity = ensure_user_identity(dir / "app-data");
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().is<ProjectStoreError::CreateDir>()) << identity.error().to_string();
}

}  // namespace
}  // namespace kestrova::project_store::identity
