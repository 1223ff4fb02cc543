#pragma once

#include <chrono>
#include <string>

namespace vm {

// A duration in the compact form used in messages: "1m0s", "4s", "1.5s", "500ms", "1h0m0s",
// "0s". Units: h, m, s for a second and above; ms, µs, ns below a second.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace vm
