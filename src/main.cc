#include "cli/root.h"

int main(int argc, char** argv) {
  ph::cli::Runtime runtime;  // the run's one plugin registry and address book
  return ph::cli::Main(argc, argv, runtime);
}
