#pragma once

#include <string>
#include <string_view>

namespace vm::singleinstance {

// The abstract socket name (without its leading zero byte) under which the first launcher of
// user `uid` listens for `mutexName`.
std::string socketName(std::string_view mutexName, unsigned uid);

}  // namespace vm::singleinstance
