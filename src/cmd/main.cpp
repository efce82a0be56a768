/*
 * Hands the command line to runApp and returns its exit status.
 */
#include "cmd/app.h"

int main(int argc, char** argv) { return qf::runApp(argc, argv); }
