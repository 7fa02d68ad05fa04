// websql editsit: the host of the editsit command. It checks the command line, calls the
// command step by step, sends each statement to the hub's web-services server and reports the
// final message.
#include <sys/stat.h>
#include <unistd.h>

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
#include "paths.h"

namespace {

constexpr const char* kSettings =
    "Settings read from the environment:\n"
    "  WEBSQL_URL         the hub's service (default http://127.0.0.1:8181/websql)\n"
    "  WEBSQL_USER        user on a hub that validates logons\n"
    "  WEBSQL_PASSWORD    its password (asked for without echo when only the user is set)\n"
    "  WEBSQL_MESSAGES    directory of the message catalogue (default share/websql/messages)\n"
    "  ZWB_ROUTE_TIMEOUT  seconds allowed to each exchange with the hub (default 30)\n"
    "  ZWB_TRACE          trace levels of the command (none by default)\n"
    "\n"
    "Properties: DESC (or DESCRIPTION), INTERVAL (DAYS/HHMMSS), FORMULA, DISTRIBUTION\n"
    "(comma-separated), ADVICE, ACTION, RUNONSTART (YES or NO). Option names are compared\n"
    "without regard to case. Exit status: 0 for an information message, 1 otherwise, 2 for a\n"
    "command line that cannot be used.";

// The command line as the host understood it.
struct EditsitLine {
  std::string situation;
  std::string file;
  std::vector<std::string> properties;
};

// Builds the parser; the command's own rules (one of -s and -l, at least one pair, valid
// property names) stay the command's.
void describe(CLI::App& app, EditsitLine* line, bool* force) {
  websqlConfigure(app);
  app.footer(kSettings);
  app.add_option("-s,--situation", line->situation, "edit the situation NAME on the hub")
      ->type_name("NAME")
      ->ignore_case()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-l,--local", line->file, "edit the situation definition in FILE instead")
      ->type_name("FILE")
      ->ignore_case()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-f,--force", *force, "change without asking for confirmation")->ignore_case();
  app.add_option("-p,--property,--properties", line->properties, "the properties to set")
      ->type_name("NAME=VALUE...")
      ->ignore_case()
      ->check(CLI::Validator(
          [](const std::string& pair) -> std::string {
            if (pair.find('=') != std::string::npos) return "";
            return "the value is missing in '" + pair + "': give NAME=VALUE (for example " + pair +
                   "=...)";
          },
          ""));
}

// The vector the command walks, in the command's own forms.
std::vector<std::string> commandVector(const CLI::App& app, const EditsitLine& line, bool force) {
  std::vector<std::string> args = {"editsit"};
  if (app.count("-s") > 0) args.insert(args.end(), {"-s", line.situation});
  if (app.count("-l") > 0) args.insert(args.end(), {"-l", line.file});
  if (force) args.push_back("-f");
  if (!line.properties.empty()) {
    args.push_back("-p");
    args.insert(args.end(), line.properties.begin(), line.properties.end());
  }
  return args;
}

// The command rewrites the file it is given; through a link it would replace the link.
bool refuseLink(const std::string& file) {
  struct stat st;
  if (file.empty() || lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[4096];
  ssize_t n = readlink(file.c_str(), target, sizeof target - 1);
  target[n < 0 ? 0 : n] = '\0';
  std::fprintf(stderr,
               "websql editsit: %s is a symbolic link to %s; it is not rewritten through the "
               "link. Name the file itself.\n",
               file.c_str(), target);
  return true;
}

// What the hub acknowledged: the changing statements whose exchange succeeded.
struct Acknowledged {
  int changes = 0;
  bool lastWasChange = false;  // the last exchange was a change that the hub answered
};

// After a failure: whether changes made before it stay on the hub.
void reportChangesInEffect(const char* descriptor, const Acknowledged& acknowledged) {
  // Code 9 judges the reply to the last statement: that statement is the failing one.
  int before = acknowledged.changes;
  if (std::strncmp(descriptor, "009E", 4) == 0 && acknowledged.lastWasChange) --before;
  if (before <= 0) return;
  std::fprintf(stderr,
               "Statements sent before the failure stay in effect (%d change%s acknowledged "
               "by the hub).\n",
               before, before == 1 ? " was" : "s were");
}

}  // namespace

int websql_editsit(int argc, char** argv) {
  // The command converts values from the terminal's code page.
  std::setlocale(LC_CTYPE, "");
  // The messages are the user's interface; trace lines appear only when asked for.
  if (std::getenv("ZWB_TRACE") == nullptr) TRX1_SetMask(0);
  CLI::App app{"Edits one situation on the hub, or the situation definition in a local file.",
               "websql editsit"};
  EditsitLine line;
  bool force = false;
  describe(app, &line, &force);
  if (int rc = websqlParse(app, argc, argv); rc >= 0) return rc;
  websqlDefaultDataPaths();
  if (refuseLink(line.file)) return 1;

  std::vector<std::string> words = commandVector(app, line, force);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const int count = static_cast<int>(words.size()) - 1;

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
  Acknowledged acknowledged;
  for (;;) {
    editsit(count, args.data() + 1, &statement, haveReply ? reply.data() : nullptr, status,
            &callCount, &endFlag, &sendFlag);
    ++callCount;
    if (endFlag == 'Y') {
      if (statement[0] != '\0') {
        int rc = editsitReport(statement);
        if (rc != 0) reportChangesInEffect(statement, acknowledged);
        return rc;
      }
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
    EditsitExchange exchange;
    if (!editsitTakeProbeFailure(&exchange)) exchange = editsitSend(statement);
    status = exchange.status;
    reply = exchange.reply;
    haveReply = status == 0;
    acknowledged.lastWasChange = status == 0 && editsitChanges(statement);
    if (acknowledged.lastWasChange) ++acknowledged.changes;
    if (status != 0) std::fprintf(stderr, "websql editsit: %s\n", exchange.reason.c_str());
  }
}
