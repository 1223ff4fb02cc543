// Feeds arbitrary bytes to the game manifest reader: it must answer with a manifest or an error,
// never crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto manifest = vm::updater::ParseManifest(document);
  if (manifest) {
    (void)manifest->IsNewerThan("1.0.0");
    (void)manifest->ParseReleaseDate();
  } else if (manifest.error().text().empty()) {
    __builtin_trap();  // every refusal says why
  }
  return 0;
}
