/*
 * Checks how the user's data, log and temporary folders follow from environment variables, given
 * as maps through env_of.
 */
#include "kestrova/platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include "kestrova/testing/env.hpp"

namespace ud = kestrova::platform::user_dirs;
using kestrova::test_support::env_of;

TEST(UserDirs, XdgDataHomeThenHomeThenNothing) {
  struct Case {
    std::map<std::string, std::string> env;
    // No value means neither folder resolves. A relative or empty XDG_DATA_HOME falls back to
    // HOME, but a relative HOME gives nothing.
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
    auto dirs = ud::resolve_user_dirs("org.test.App", env_of(c.env));
    if (!c.data) {
      EXPECT_FALSE(dirs.data_dir);
      EXPECT_FALSE(dirs.log_dir);
      continue;
    }
    // ASSERT leaves the test here on failure, so an empty data_dir is never dereferenced below.
    ASSERT_TRUE(dirs.data_dir);
    EXPECT_EQ(dirs.data_dir->string(), *c.data);
    EXPECT_EQ(dirs.log_dir->string(), *c.data + "/logs");
  }
}

TEST(UserDirs, TempDirIsTmpdirUnchangedEvenWhenEmpty) {
  EXPECT_EQ(ud::temp_dir(env_of({{"TMPDIR", "/scratch"}})).string(), "/scratch");
  // A set but empty TMPDIR stays an empty path; an unset one gives /tmp.
  EXPECT_EQ(ud::temp_dir(env_of({{"TMPDIR", ""}})).string(), "");
  EXPECT_EQ(ud::temp_dir(env_of({})).string(), "/tmp");
}
