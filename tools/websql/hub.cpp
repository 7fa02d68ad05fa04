// websql hub: makes embedded hub stores, keeps their users and runs hub statements on them.
//
//   websql hub init [--dir DIR | --store postgresql://...] NAME [--demo] [--validate]
//   websql hub user add [--dir DIR] [HUB] USER        (password from standard input)
//   websql hub sql [--dir DIR] [--user USER] NAME 'STATEMENT'
#include <dirent.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1store.h"
#include "paths.h"

namespace {

// One Args serves every subcommand: the options of init, user add and sql write into the same
// object, and a subcommand fills just its own fields. An empty dir, store or user means the option
// was not given.
struct Args {
  std::string dir;
  std::string store;  // init: a PostgreSQL URL instead of a file of the directory
  std::string user;
  bool demo = false;
  bool validate = false;
  std::string name;                // init, sql: the hub store
  std::string statement;           // sql
  std::vector<std::string> names;  // user add: [HUB] USER
};

// One line of standard input, without echo on a terminal.
bool ReadPassword(std::string* password) {
  // Prompt and echo changes apply to a terminal only, so a piped password is read silently. The
  // prompt goes to stderr, which keeps stdout for results.
  const bool tty = ::isatty(0);
  termios saved{};
  if (tty) {
    std::fputs("Password: ", stderr);
    ::tcgetattr(0, &saved);
    // The change is made on a copy, so that saved can put the terminal back exactly as it was.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  // getline fails only when input ends before any character; an empty line succeeds and yields an
  // empty password.
  bool ok = static_cast<bool>(std::getline(std::cin, *password));
  if (tty) {
    ::tcsetattr(0, TCSANOW, &saved);
    // The user's Enter was not echoed either, so the line is ended here.
    std::fputs("\n", stderr);
  }
  // getline has removed the newline, but input with CRLF line ends leaves a carriage return:
  // "abc\r" becomes "abc".
  while (!password->empty() && (password->back() == '\r' || password->back() == '\n')) {
    password->pop_back();
  }
  return ok;
}

std::string Directory(const Args& a) { return a.dir.empty() ? DBQ1_StoreDirectory() : a.dir; }

// A store on PostgreSQL: the URL is never printed (it may hold a password).
int InitServer(const Args& a) {
  if (!DBQ1_IsServerUrl(a.store)) {
    std::fprintf(stderr, "websql hub: --store takes a postgresql:// URL\n");
    return kWebsqlUsageExit;
  }
  DBQ1_StoreOptions options;
  options.demo = a.demo;
  options.validate = a.validate;
  std::string message;
  // A nonzero status is a failure and message then carries the text to show. The URL stays out of
  // both outputs; the hub name stands for it.
  if (int rc = DBQ1_CreateStore(a.store, a.name, options, &message)) {
    std::fprintf(stderr, "websql hub: %s (status %d)\n", message.c_str(), rc);
    return 1;
  }
  DBQ1_StoreInfo info;
  // The store exists by now, so a failed read drops only the confirmation line and the command
  // still succeeds.
  if (DBQ1_ReadStoreInfo(a.store.c_str(), &info) == 0) {
    std::printf("hub store %s made on PostgreSQL: node %s%s%s\n", a.name.c_str(), info.nodeName,
                a.demo ? ", demo data" : "", a.validate ? ", logons validated" : "");
  }
  return 0;
}

int Init(const Args& a) {
  // --store wins over --dir: with a URL no directory is resolved or made.
  if (!a.store.empty()) return InitServer(a);
  const std::string dir = Directory(a);
  // The directory is made first because the store file is created inside it; one that exists
  // already counts as success.
  if (int rc = websqlMakeDirectory(dir)) {
    std::fprintf(stderr, "websql hub: cannot make %s: %s\n", dir.c_str(), std::strerror(rc));
    return 1;
  }
  std::string file, message;
  if (DBQ1_StoreFile(dir.c_str(), a.name.c_str(), &file) != 0) {
    std::fprintf(stderr, "websql hub: '%s' cannot name a hub store\n", a.name.c_str());
    return 1;
  }
  DBQ1_StoreOptions options;
  options.demo = a.demo;
  options.validate = a.validate;
  if (int rc = DBQ1_CreateStore(file, a.name, options, &message)) {
    std::fprintf(stderr, "websql hub: %s (status %d)\n", message.c_str(), rc);
    return 1;
  }
  DBQ1_StoreInfo info;
  if (DBQ1_ReadStoreInfo(file.c_str(), &info) == 0) {
    std::printf("hub store %s made: node %s%s%s\n", file.c_str(), info.nodeName,
                a.demo ? ", demo data" : "", a.validate ? ", logons validated" : "");
  }
  return 0;
}

// The only store of the directory, for "user add USER" without a hub name.
bool OnlyStore(const std::string& dir, std::string* name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // Every match overwrites name, so the caller may use it only when the result is true. With no
  // store or with several, found is not 1 and the caller asks for the hub name.
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The length test keeps a file called just ".db" from giving an empty name. For "quorvex.db",
    // 10 characters, the comparison starts at 7 and the name becomes "quorvex".
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
      *name = n.substr(0, n.size() - 3);
      ++found;
    }
  }
  ::closedir(d);
  return found == 1;
}

int UserAdd(const Args& a) {
  const std::string dir = Directory(a);
  // The parser admits one or two names, so back() is valid and the user is always the last one.
  std::string hub, user = a.names.back();
  if (a.names.size() == 2) {
    hub = a.names.front();
  } else if (!OnlyStore(dir, &hub)) {
    std::fprintf(stderr, "websql hub: name the hub: websql hub user add HUB USER\n");
    return kWebsqlUsageExit;
  }
  std::string file, message, password;
  // A hub whose store is on PostgreSQL (ZWB_HUB_STORE_<NAME>) is reached by its URL.
  const bool onServer = DBQ1_ServerStoreUrl(hub.c_str(), &file);
  // For a server store, file already holds the URL and the file checks are skipped. Otherwise the
  // file must exist, so a mistyped hub name is refused before the password is asked for.
  if (!onServer &&
      (DBQ1_StoreFile(dir.c_str(), hub.c_str(), &file) != 0 || ::access(file.c_str(), F_OK) != 0)) {
    std::fprintf(stderr, "websql hub: no hub store %s in %s\n", hub.c_str(), dir.c_str());
    return 1;
  }
  if (!ReadPassword(&password)) {
    std::fprintf(stderr, "websql hub: no password on standard input\n");
    return 1;
  }
  int rc = DBQ1_SetUser(file, user, password, &message);
  password.assign(password.size(), '\0');
  if (rc != 0) {
    std::fprintf(stderr, "websql hub: %s (status %d)\n", message.c_str(), rc);
    return 1;
  }
  DBQ1_StoreInfo info;
  const bool validates = DBQ1_ReadStoreInfo(file.c_str(), &info) == 0 && info.validate == 1;
  std::printf("user %s of hub %s set%s\n", user.c_str(), hub.c_str(),
              validates ? "" : " (this hub does not validate logons)");
  return 0;
}

// Turns one fetched column into text for the tab-separated output of Sql, choosing the conversion
// by the column's type code.
std::string Value(sqlvar* v) {
  // A negative indicator marks SQL NULL, so this test comes before the data is read.
  if (v->sqlind < 0) return "NULL";
  // Type codes above 383 come in pairs, the odd one being the nullable form. Clearing the low bit
  // lets one case serve both: 497 becomes 496.
  const uint16_t type = v->sqltype > 383 ? (v->sqltype & ~1) : v->sqltype;
  const char* data = static_cast<const char*>(v->sqldata);
  char number[64];
  switch (type) {
    case DBQ1_T_INTEGER: {
      int32_t x;
      // memcpy reads the value without requiring the column buffer to be aligned for the type.
      std::memcpy(&x, data, 4);
      std::snprintf(number, sizeof number, "%d", x);
      return number;
    }
    case DBQ1_T_SMALLINT: {
      int16_t x;
      std::memcpy(&x, data, 2);
      std::snprintf(number, sizeof number, "%d", x);
      return number;
    }
    case DBQ1_T_DOUBLE:
    case DBQ1_T_FLOAT: {
      double x;
      std::memcpy(&x, data, 8);
      // %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
      std::snprintf(number, sizeof number, "%g", x);
      return number;
    }
    case DBQ1_T_BINARY: {
      std::string hex = "0x";
      for (int i = 0; i < v->sqllen; ++i) {
        // The cast keeps bytes above 0x7f from being sign-extended: 0xff prints as "ff", not
        // "ffffffff".
        std::snprintf(number, sizeof number, "%02x", static_cast<unsigned char>(data[i]));
        hex += number;
      }
      return hex;
    }
    default: {
      // All other types are taken as sqllen characters, a negative length counting as zero.
      // Trailing blanks, such as the padding of fixed-length columns, are then dropped.
      std::string text(data, static_cast<std::size_t>(v->sqllen > 0 ? v->sqllen : 0));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    }
  }
}

int Sql(const Args& a) {
  // The lookup below gets only the hub name, so --dir reaches it through the environment,
  // replacing any value already there.
  if (!a.dir.empty()) ::setenv("ZWB_HUB_STORES", a.dir.c_str(), 1);
  const char* nodeId = nullptr;
  const char* address = nullptr;
  int count = 1;
  DBQ1_Lookup* lookup = nullptr;
  int st = DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, a.name.c_str(), 0, 0, 0, 0, &nodeId, &address, &count,
                         &lookup);
  if (st != 0 || count < 1) {
    std::fprintf(stderr, "websql hub: no hub store %s (status %d)\n", a.name.c_str(), st);
    DBQ1_DestroyLbLookup(lookup);
    return 1;
  }
  // address is copied into path before the lookup that supplied it is destroyed.
  const std::string path = std::string("NCS:{SOCKET=") + address +
                           "} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";
  DBQ1_DestroyLbLookup(lookup);

  DBQ1_LogonIdentity own;
  const DBQ1_LogonIdentity* identity = dbq1cpli();
  if (!a.user.empty()) {
    std::string password;
    // The tests run left to right, so an overlong user is refused before any prompt. Both lengths
    // must be checked here because the copies below take whatever size they are given.
    if (a.user.size() > 16 || !ReadPassword(&password) || password.size() > 16) {
      std::fprintf(stderr, "websql hub: user and password hold at most 16 characters\n");
      return 1;
    }
    // Clearing first leaves zero bytes after a name or password shorter than its field.
    std::memset(&own, 0, sizeof own);
    std::memcpy(own.userid, a.user.data(), a.user.size());
    std::memcpy(own.password, password.data(), password.size());
    password.assign(password.size(), '\0');
    identity = &own;
  }
  DBQ1_Handle pathHdl{}, stmt{}, inst{}, result{};
  st = dbq1cpth(path.c_str(), identity, &pathHdl);
  // The identity is needed for the logon alone and is wiped whether or not that worked; identity
  // may point here, so it must not be used afterwards.
  std::memset(&own, 0, sizeof own);
  if (st != 0) {
    std::fprintf(stderr, "websql hub: logon failed (status %d)\n", st);
    return 1;
  }
  long rows = 0;
  st = DBQ1_Prepare(&pathHdl, a.statement.c_str(), &stmt);
  DBQ1_Handle* results[1] = {&result};
  // From here st carries the first failure forward: each later step runs only while it is 0, and
  // control still reaches the releases at the end.
  if (st == 0) st = DBQ1_MakeInstance(&pathHdl, &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0);
  sqlda* in = nullptr;
  sqlda* out = nullptr;
  if (st == 0) {
    DBQ1_InputDescriptor(&inst, &in);
    DBQ1_OutputDescriptor(&result, &out);
    // The command has no way to supply values for markers. Setting st skips the open and makes the
    // exit code 1.
    if (in != nullptr && in->sqld > 0) {
      std::fprintf(stderr, "websql hub: the statement has parameter markers\n");
      st = 5;
    }
  }
  if (st == 0) st = DBQ1_Open(&inst, in);
  // A statement without result columns is finished by the open: no header is printed and the row
  // count stays 0.
  if (st == 0 && out != nullptr && out->sqld > 0) {
    for (int i = 0; i < out->sqld; ++i) {
      sqlvar* v = DBQ1_Var(out, i);
      // The name is printed by its stored length, so it needs no terminating zero.
      std::printf("%s%.*s", i ? "\t" : "", v->sqlnamel, v->sqlname);
    }
    std::printf("\n");
    while ((st = DBQ1_Fetch(&result, out)) == 0) {
      ++rows;
      for (int i = 0; i < out->sqld; ++i) {
        std::printf("%s%s", i ? "\t" : "", Value(DBQ1_Var(out, i)).c_str());
      }
      std::printf("\n");
    }
    // Running out of rows is the normal end of the loop; any other status is kept for the summary
    // and the exit code.
    if (st == DBQ1_NO_MORE_ROWS) st = 0;
  }
  // Released in the reverse order of their making, on failed paths too, where some handles may
  // still be in their zeroed state.
  DBQ1_Close(&inst);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
  DBQ1_PathRelease(&pathHdl);
  std::printf("%ld row%s, status %d\n", rows, rows == 1 ? "" : "s", st);
  return st == 0 ? 0 : 1;
}

}  // namespace

int websql_hub(int argc, char** argv) {
  CLI::App app{"Makes embedded hub stores, keeps their users and runs hub statements on them.",
               "websql hub"};
  websqlConfigure(app);
  app.require_subcommand(1);
  app.footer(
      "Settings read from the environment:\n"
      "  ZWB_STATE_DIRECTORY  state directory of websql serve (default ./websql-state)\n"
      "  ZWB_HUB_STORES     directory of the hub stores NAME.db (default STATE/hubs)\n"
      "  ZWB_HUBSTORE_DATA  schema and seed files of new stores (default share/websql/hubstore)\n"
      "  ZWB_HUB_STORE_<NAME>  postgresql:// URL of the store of hub NAME (default: its file)");
  Args a;
  const char* dirHelp = "directory of the hub stores (default: ZWB_HUB_STORES)";

  CLI::App* init = app.add_subcommand("init", "make the hub store NAME");
  init->add_option("--dir", a.dir, dirHelp)->type_name("DIR");
  init->add_option("--store", a.store,
                   "make it on PostgreSQL (an empty database) instead of a file of the directory")
      ->type_name("URL");
  init->add_flag("--demo", a.demo, "fill it with demonstration data");
  init->add_flag("--validate", a.validate, "make it validate logons against its users");
  init->add_option("NAME", a.name, "name of the hub store")->required();

  CLI::App* user = app.add_subcommand("user", "keep the users of a hub store");
  user->require_subcommand(1);
  CLI::App* add = user->add_subcommand(
      "add", "set the password of USER (one line of standard input, without echo on a terminal)");
  add->add_option("--dir", a.dir, dirHelp)->type_name("DIR");
  add->add_option("[HUB] USER", a.names, "the hub store (may be left out when there is only one)")
      ->expected(1, 2)
      ->required();

  CLI::App* sql = app.add_subcommand("sql", "run one statement on the hub store NAME");
  sql->add_option("--dir", a.dir, dirHelp)->type_name("DIR");
  sql->add_option("--user", a.user, "log on as USER (password from standard input)")
      ->type_name("USER");
  sql->add_option("NAME", a.name, "name of the hub store")->required();
  sql->add_option("STATEMENT", a.statement, "the statement, in the hub's dialect")->required();

  // A result of 0 or more is an exit code, for help, version or a usage error; a negative one
  // means go on.
  if (int rc = websqlParse(app, argc, argv); rc >= 0) return rc;
  // This must precede the dispatch, since the subcommands find the store directory and the seed
  // data through these variables.
  websqlDefaultDataPaths();
  if (init->parsed()) return Init(a);
  if (add->parsed()) return UserAdd(a);
  // Exactly one subcommand is required, so when neither init nor add was parsed it was sql.
  return Sql(a);
}
