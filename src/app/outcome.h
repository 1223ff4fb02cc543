#pragma once

#include "base/error.h"

namespace vm {

// What the page is told about an ended update, first match wins: the engine's cancellation or
// network-loss error anywhere in the chain, then a disk-space refusal by its own text, then any
// other failure.
enum class UpdateOutcome { Completed, Cancelled, NetworkLost, DiskSpace, Failed };

UpdateOutcome sortUpdateOutcome(const Result<>& outcome);

}  // namespace vm
