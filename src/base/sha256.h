#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace vm {

// SHA-256 fed in pieces; the result is the digest text the programs compare: 64 lower-case
// hexadecimal digits.
class Sha256 {
 public:
  // Throws std::bad_alloc when the digest cannot be set up (only for want of memory).
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  std::string finishHex();
  // The 32 bytes of the digest themselves.
  std::array<unsigned char, 32> finishBytes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vm
