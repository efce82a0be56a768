#include <malloc.h>

#include "cmd/app.h"

int main(int argc, char** argv) {
  // Before any thread: the panel serves each connection on a thread of its
  // own, and glibc would give every thread that allocates an arena of its
  // own (up to eight per core), each keeping its free memory for good; two
  // are plenty for what the Toolbox allocates.
  mallopt(M_ARENA_MAX, 2);
  return qf::runApp(argc, argv);
}
