/*
 * Builds the settings from compiled-in values alone; the empty braces keep the default timings.
 */
#include <vaelmoor/product.h>

#include "base/release_trust.h"
#include "settings.h"

namespace vm::updater_tool {

Settings loadSettings() {
  return Settings{
      std::string(product::kLauncherManifestURL), {}, {}, {}, signature::builtInReleaseKeys()};
}

}  // namespace vm::updater_tool
