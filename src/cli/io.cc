/*
 * Holds the process's shared streams and the line printers used by the commands, which flush after
 * each line so that messages appear at once.
 */
#include "cli/io.h"

#include <cstdlib>

namespace ph::cli {

IOStreams& Streams() {
  static IOStreams streams;
  return streams;
}

void Printf(std::ostream* w, std::string_view text) {
  std::ostream& out = w != nullptr ? *w : std::cout;
  out << text << '\n';
  out.flush();
}

void PrintfError(std::ostream* w, std::string_view text) {
  std::ostream& out = w != nullptr ? *w : std::cerr;
  out << text << '\n';
  out.flush();
}

void PrintfErrorAndExit(std::ostream* w, std::string_view text) {
  PrintfError(w, text);
  // std::exit does not run destructors of the callers' local objects.
  std::cout.flush();
  std::exit(1);
}

}  // namespace ph::cli
