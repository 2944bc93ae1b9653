/*
 * Hands the command line to run_maker and returns its result as the exit status.
 */
#include "maker/cli.h"

int main(int argc, char** argv) { return brindlex::run_maker(argc, argv); }
