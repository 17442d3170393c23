#include "cli/cli.h"

int main(int argc, char** argv) { return varlo::runconversion(argc, argv); }
