// Feeds arbitrary bytes to the chunk index reader. Every input must end in an index or a refusal
// that says why, never a crash, hang, out-of-bounds read or an allocation the input did not pay
// for; and an index that is read must describe files its chunks tile exactly and must write back
// to the very bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto index = vm::chunks::ParseIndex(input);
  if (!index) {
    if (!index.error().text().starts_with("chunk index refused: ")) std::abort();
    return 0;
  }
  for (const auto& file : index->files) {
    std::uint64_t offset = 0;
    std::uint64_t compressed = 0;
    for (const auto& chunk : file.chunks) {
      if (chunk.offset != offset || chunk.compressedOffset != compressed) std::abort();
      if (chunk.length == 0 || chunk.length > index->sizes.max) std::abort();
      offset += chunk.length;
      compressed += chunk.compressedLength;
    }
    if (offset != file.size || compressed != file.compressedSize) std::abort();
  }
  if (vm::chunks::SerialiseIndex(*index) != input) std::abort();
  return 0;
}
