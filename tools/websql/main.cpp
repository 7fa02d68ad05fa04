// websql: the host program of the web-services server and the situation edit command.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"

namespace {

void usage(FILE* out) {
  std::fputs(
      "usage: websql <command> [arguments]\n"
      "\n"
      "commands:\n"
      "  serve [--hosted]        run the web-services server\n"
      "  editsit ARGS...         edit a situation on the hub or in a local file\n"
      "  hub init|user|sql ...   manage embedded hub stores\n"
      "  --help                  show this text\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    usage(stdout);
    return 0;
  }
  if (command == "serve") return websql_serve(argc - 1, argv + 1);
  if (command == "editsit") return websql_editsit(argc - 1, argv + 1);
  if (command == "hub") return websql_hub(argc - 1, argv + 1);
  std::fprintf(stderr, "websql: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
