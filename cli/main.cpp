/*
 * Hands the process arguments to cli_main and returns its exit code.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return sarvo::cli::cli_main(argc, argv); }
