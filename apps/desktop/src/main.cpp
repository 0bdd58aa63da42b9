/*
 * Passes the arguments to kestrova::desktop::main and returns its result as the exit status.
 */
#include "run/entry.hpp"

int main(int argc, char** argv) { return kestrova::desktop::main(argc, argv); }
