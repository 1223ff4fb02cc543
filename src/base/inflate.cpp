/*
 * Decodes raw deflate data through ISA-L and continues CRC-32 sums. The decoder's state carries
 * over from one step to the next, so pieces must come in stream order, and another stream needs a
 * restart first.
 */
#include "base/inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

namespace vm {

struct Inflater::State {
  inflate_state stream{};
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  restart();
}

Inflater::~Inflater() = default;

void Inflater::restart() {
  isal_inflate_init(&state_->stream);
  // Raw deflate: no gzip or zlib wrapper is expected around the data.
  state_->stream.crc_flag = ISAL_DEFLATE;
}

Result<> Inflater::restart(std::span<const char> history) {
  restart();
  if (history.empty()) return {};
  // The decoder copies the history; its interface is not const.
  auto* bytes = reinterpret_cast<std::uint8_t*>(const_cast<char*>(history.data()));
  // The size is tested before it is narrowed: 4294967297 bytes would otherwise pass as 1.
  if (history.size() > 32 * 1024 ||
      isal_inflate_set_dict(&state_->stream, bytes, static_cast<std::uint32_t>(history.size())) !=
          COMP_OK) {
    return fail("invalid deflate history");
  }
  return {};
}

Result<Inflater::Step> Inflater::step(std::span<const char> in, std::span<char> out) {
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  inflate_state& stream = state_->stream;
  // Spans beyond 32 bits are served in part; the caller sees the rest as not consumed and passes
  // it again.
  const auto inSize = static_cast<std::uint32_t>(std::min(in.size(), kMost));
  const auto outSize = static_cast<std::uint32_t>(std::min(out.size(), kMost));
  // The decoder only reads its input; its interface is not const.
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  stream.avail_in = inSize;
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = outSize;
  const int code = isal_inflate(&stream);
  // Running out of input or output room is not an error: those codes are positive, and the step
  // reports how far it got.
  if (code < 0 || code == ISAL_NEED_DICT) return fail("invalid deflate data");
  // With 100 bytes given and 30 left over, consumed is 70.
  return Step{inSize - stream.avail_in, outSize - stream.avail_out,
              stream.block_state == ISAL_BLOCK_FINISH};
}

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  while (size > 0) {
    const std::size_t piece = std::min(size, kMost);
    crc = crc32_gzip_refl(crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return crc;
}

}  // namespace vm
