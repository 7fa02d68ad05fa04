#include <cstdio>

#include "commands.h"

int websql_editsit(int, char**) {
  std::fputs("websql editsit: not built yet\n", stderr);
  return 1;
}
