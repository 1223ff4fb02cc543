#pragma once

namespace vm::test {

// Moves the calling process (before it starts any thread) into a network namespace of its own
// with its loopback up. The launcher's single-instance guard names an abstract socket, and those
// live per network namespace: launchers started by tests that run at the same time, or by anyone
// else on the machine, then never take each other for the first instance. False when the process
// may not make one; the test then runs unshielded, as before.
bool enterPrivateNetwork();

}  // namespace vm::test
