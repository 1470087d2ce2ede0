#include "cli/root.h"

int main(int argc, char** argv) { return ph::cli::Main(argc, argv); }
