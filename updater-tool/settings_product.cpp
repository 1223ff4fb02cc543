#include <vaelmoor/product.h>

#include "settings.h"

namespace vm::updater_tool {

Settings loadSettings() {
  return Settings{std::string(product::kLauncherManifestURL), {}, {}};
}

}  // namespace vm::updater_tool
