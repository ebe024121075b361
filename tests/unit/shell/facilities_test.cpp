#include <gtest/gtest.h>

#include "config/grant.hpp"
#include "shell/shell.hpp"

namespace tavelo::shell {
namespace {

// Every command the grant gives the page has an implementation, and nothing is implemented that
// the page could never be allowed to call.
TEST(Facilities, ImplementExactlyTheGrantedCommands) {
  auto grant = config::resolve_grant(config::shell_catalogue(), config::main_capabilities());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(facility_commands(), grant->commands_for("main"));
}

}  // namespace
}  // namespace tavelo::shell
