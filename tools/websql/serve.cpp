#include <cstdio>

#include "commands.h"

int websql_serve(int, char**) {
  std::fputs("websql serve: not built yet\n", stderr);
  return 1;
}
