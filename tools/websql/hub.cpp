#include <cstdio>

#include "commands.h"

int websql_hub(int, char**) {
  std::fputs("websql hub: not built yet\n", stderr);
  return 1;
}
