/*
 * Checks how the config and temporary folders follow from environment variables, using an
 * in-memory lookup so that the real environment plays no part.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/folders.hpp"

namespace tavrine {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value because the lookup outlives the argument. An unset name gives
  // nullopt, which keeps it apart from one set to an empty string.
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, RoamingDir) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> dir;
  };
  // XDG_CONFIG_HOME counts only as an absolute path; relative or empty, it gives way to HOME plus
  // "/.config". Without a usable HOME the result is an error, whereas temp_dir() below falls back
  // to "/tmp".
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = roaming_dir(env_of(c.env));
    if (c.dir) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->string(), *c.dir);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
  EXPECT_EQ(temp_dir(env_of({{"TMPDIR", "/var/t"}})), "/var/t");
  EXPECT_EQ(temp_dir(env_of({{"TMPDIR", "rel"}})), "/tmp");
  EXPECT_EQ(temp_dir(env_of({})), "/tmp");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrine
