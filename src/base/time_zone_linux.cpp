#include <stdlib.h>

#include "base/time_zone.h"

namespace vm {

void pinTimeZone() {
  // The name the C library falls back to; once it is set, a conversion finds its zone loaded.
  ::setenv("TZ", ":/etc/localtime", 0);
}

}  // namespace vm
