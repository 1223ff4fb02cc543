#pragma once

#include <cstdint>
#include <string_view>

namespace vm::host {

// How to answer a Range request header for a file of `size` bytes. One range is served as
// asked (its end clamped to the file); a header that is absent, malformed or asks for several
// ranges gets the whole file, which a server may always send instead.
struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

RangeAnswer answerRange(std::string_view header, std::uint64_t size);

}  // namespace vm::host
