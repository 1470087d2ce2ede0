#pragma once

#include "cli/io.h"

namespace ph::cli {

// Process entry: sets up process-wide state, runs the command tree and returns the exit status.
int Main(int argc, char** argv);

// Runs the command tree over argv with the given streams (null: standard streams). Returns the
// exit status: 0 after a handler returned normally, 1 for parser errors and failed handlers.
int Execute(IOStreams* streams, int argc, char** argv);

}  // namespace ph::cli
