#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::publish {

// SHA-256 fed in pieces; the result is the digest text the launcher compares: 64 lower-case
// hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest text of a whole file, read in pieces.
Result<std::string> sha256OfFile(const std::filesystem::path& path);

}  // namespace vm::publish
