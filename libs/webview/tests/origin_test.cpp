#include "kestrova/webview/origin.hpp"
#include "kestrova/webview/user_dirs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wv = kestrova::webview;

TEST(AppOrigin, OwnsOnlyItsOwnSchemeAndHost) {
  wv::AppOrigin origin;
  struct Case {
    std::string_view uri;
    bool owned;
  } cases[] = {
      {"kestrova://localhost/index.html", true},
      {"kestrova://localhost", true},
      {"kestrova://localhost/", true},
      {"kestrova://localhost?x=1", true},
      {"kestrova://localhost#top", true},
      {"kestrova://localhost.evil.example/index.html", false},
      {"kestrova://localhost:8080/index.html", false},
      {"kestrova://user@localhost/index.html", false},
      {"kestrova://other/index.html", false},
      {"kestrova-asset://localhost/token", false},
      {"http://localhost/index.html", false},
      {"https://kestrova.localhost/", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin.owns(c.uri), c.owned) << c.uri;
  EXPECT_EQ(origin.match_pattern(), "kestrova://localhost/*");
  EXPECT_EQ(origin.url("/index.html"), "kestrova://localhost/index.html");
}

namespace {
wv::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(UserDirs, XdgDataHomeThenHomeThenNothing) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> data;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/org.test.App"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/org.test.App"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/org.test.App"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/org.test.App"},
      {{{"HOME", "home/u"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dirs = wv::resolve_user_dirs("org.test.App", env_of(c.env));
    if (!c.data) {
      EXPECT_FALSE(dirs.data_dir);
      EXPECT_FALSE(dirs.log_dir);
      continue;
    }
    ASSERT_TRUE(dirs.data_dir);
    EXPECT_EQ(dirs.data_dir->string(), *c.data);
    EXPECT_EQ(dirs.log_dir->string(), *c.data + "/logs");
  }
}

TEST(UserDirs, TempDirIsTmpdirUnchangedEvenWhenEmpty) {
  EXPECT_EQ(wv::temp_dir(env_of({{"TMPDIR", "/scratch"}})).string(), "/scratch");
  EXPECT_EQ(wv::temp_dir(env_of({{"TMPDIR", ""}})).string(), "");
  EXPECT_EQ(wv::temp_dir(env_of({})).string(), "/tmp");
}
