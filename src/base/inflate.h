#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace vm {

// Raw deflate data, as a zip entry holds it, decoded in pieces of any size with fixed memory.
class Inflater {
 public:
  // Throws std::bad_alloc when the decoder cannot be set up (only for want of memory).
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Makes ready for a new stream.
  void restart();
  // Makes ready for a new stream whose matches may reach back into `history` (at most the
  // deflate window of 32 KiB: the bytes just before the stream's first). Errors: "invalid
  // deflate history".
  Result<> restart(std::span<const char> history);

  struct Step {
    std::size_t consumed = 0;  // bytes taken from `in`
    std::size_t produced = 0;  // bytes written to the front of `out`
    bool finished = false;     // the stream's last block has been decoded and handed out
  };
  // Decodes what it can of `in` into `out`. Errors: "invalid deflate data".
  Result<Step> step(std::span<const char> in, std::span<char> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The CRC-32 that zip entries record, continued over `size` more bytes (start from 0).
std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace vm
