#pragma once

namespace vm {

// Makes a write to a pipe or socket whose reader has gone fail with an error (EPIPE) instead of
// ending the process, so that a console closed early (`program | head -1`) costs only that
// console's lines. Called first thing in main; the setting outlives nothing but the process
// (programs this one starts get the default back, see the updater's detached start).
void ignoreBrokenPipeSignal();

}  // namespace vm
