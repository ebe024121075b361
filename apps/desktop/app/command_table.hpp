#pragma once
// The whole command table: the rows of every subsystem that is built.

#include "core/dispatch.hpp"

#include <vector>

namespace tavelo::app {

std::vector<CommandRow> command_table();

}  // namespace tavelo::app
