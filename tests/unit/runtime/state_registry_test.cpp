/*
 * Checks that the registry holds one shared value per type and ends the process on misuse.
 */
#include <gtest/gtest.h>

#include <memory>

#include "runtime/state_registry.hpp"

namespace tavrine {
namespace {

struct Widget {
  int n = 0;
};

TEST(StateRegistry, OneValuePerType) {
  rt::StateRegistry reg;
  EXPECT_FALSE(reg.has<Widget>());
  reg.manage(std::make_shared<Widget>(Widget{7}));
  EXPECT_EQ(reg.get<Widget>().n, 7);
  // The statement runs in a child process, so its exit leaves this test running.
  EXPECT_EXIT(reg.manage(std::make_shared<Widget>()), ::testing::ExitedWithCode(101),
              "already being managed");
  EXPECT_EXIT(reg.get<int>(), ::testing::ExitedWithCode(101), "state\\(\\) called before manage");
}

}  // namespace
}  // namespace tavrine
