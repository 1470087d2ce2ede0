#pragma once

#include "cli/io.h"
#include "cli/runtime.h"

namespace ph::cli {

// Process entry: sets up process-wide state, runs the command tree with `runtime` and returns the
// exit status.
int Main(int argc, char** argv, Runtime& runtime);

// Runs the command tree over argv with the given streams (null: standard streams); the commands
// that run the agent use `runtime`. Returns the exit status: 0 after a handler returned normally,
// 1 for parser errors and failed handlers.
int Execute(IOStreams* streams, int argc, char** argv, Runtime& runtime);

}  // namespace ph::cli
