#pragma once

#include <iostream>
#include <string>
#include <string_view>

namespace ph::cli {

// The process's three standard streams, handed to the command tree at start.
struct IOStreams {
  std::istream* In = &std::cin;
  std::ostream* Out = &std::cout;
  std::ostream* ErrOut = &std::cerr;
};

// The streams of this process (set once by Execute; standard streams until then).
IOStreams& Streams();

// Writes `text` and a line end to `w` (standard output when null).
void Printf(std::ostream* w, std::string_view text);
// Writes `text` and a line end to `w` (standard error when null).
void PrintfError(std::ostream* w, std::string_view text);
// As PrintfError, then ends the process with exit status 1.
[[noreturn]] void PrintfErrorAndExit(std::ostream* w, std::string_view text);

}  // namespace ph::cli
