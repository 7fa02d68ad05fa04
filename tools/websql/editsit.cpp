// websql editsit: the host of the editsit command. It calls the command step by step, sends
// each statement to the hub's web-services server and reports the final message.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command/cmxeditsit.h"
#include "commands.h"
#include "editsit_host.h"
#include "foundation/platform/trx1.h"

namespace {

void usage(FILE* out) {
  std::fputs(
      "usage: websql editsit (-s SITUATION | -l FILE) [-f] -p NAME=VALUE...\n"
      "\n"
      "  -s, --situation NAME    edit the situation NAME on the hub\n"
      "  -l, --local FILE        edit the situation definition in FILE instead\n"
      "  -f, --force             do not ask for confirmation\n"
      "  -p, --property(ies)     NAME=VALUE pairs: DESC, INTERVAL (DAYS/HHMMSS), FORMULA,\n"
      "                          DISTRIBUTION (comma-separated), ADVICE, ACTION, RUNONSTART\n"
      "\n"
      "environment: WEBSQL_URL (default http://127.0.0.1:8181/websql), WEBSQL_USER,\n"
      "WEBSQL_PASSWORD (asked for when the user is set and it is not), WEBSQL_MESSAGES,\n"
      "ZWB_ROUTE_TIMEOUT (seconds, default 30)\n",
      out);
}

}  // namespace

int websql_editsit(int argc, char** argv) {
  // The command converts values from the terminal's code page.
  std::setlocale(LC_CTYPE, "");
  // The messages are the user's interface; trace lines appear only when asked for.
  if (std::getenv("ZWB_TRACE") == nullptr) TRX1_SetMask(0);
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (cnt1entd() != 0) {
    std::fputs("websql editsit: the command module did not register\n", stderr);
    return 1;
  }
  std::vector<char> buffer(CMX_SQL_BUFFER_SIZE, '\0');
  char* statement = buffer.data();
  int callCount = 0;
  char endFlag = 'N';
  char sendFlag = 'N';
  std::string reply;
  bool haveReply = false;
  int status = 0;
  bool emptyBefore = false;
  for (;;) {
    editsit(argc - 1, argv + 1, &statement, haveReply ? reply.data() : nullptr, status,
            &callCount, &endFlag, &sendFlag);
    ++callCount;
    if (endFlag == 'Y') {
      if (statement[0] != '\0') return editsitReport(statement);
      if (std::feof(stdin)) {
        std::fputs("websql editsit: end of input at the prompt; nothing was changed\n", stderr);
        return 1;
      }
      std::fputs("Nothing was changed.\n", stdout);
      return 0;
    }
    if (statement[0] == '\0') {
      // The command made no statement; two such calls in a row would never end.
      if (emptyBefore) {
        std::fputs("websql editsit: the command stopped making progress\n", stderr);
        return 1;
      }
      emptyBefore = true;
      haveReply = false;
      status = 0;
      continue;
    }
    emptyBefore = false;
    // Every statement is sent; sendFlag 'N' only says that its reply is not examined, and a
    // failed exchange still stops the command.
    EditsitExchange exchange = editsitSend(statement);
    status = exchange.status;
    reply = exchange.reply;
    haveReply = status == 0;
    if (status != 0) std::fprintf(stderr, "websql editsit: %s\n", exchange.reason.c_str());
  }
}
