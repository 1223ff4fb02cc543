#pragma once

namespace vm {

// Pins the process to the time zone the system names at start-up. Left unset, the C library looks
// the zone file up again on every local-time conversion, and an archive reader converts each
// entry's time: tens of thousands of file look-ups for a release of many small files. Called first
// thing in main, before any thread starts; programs this one starts inherit the same zone.
void pinTimeZone();

}  // namespace vm
