// websql hub: makes embedded hub stores, keeps their users and runs hub statements on them.
//
//   websql hub init [--dir DIR] NAME [--demo] [--validate]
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

namespace {

int Usage() {
  std::fputs(
      "usage: websql hub init [--dir DIR] NAME [--demo] [--validate]\n"
      "       websql hub user add [--dir DIR] [HUB] USER   (password from standard input)\n"
      "       websql hub sql [--dir DIR] [--user USER] NAME 'STATEMENT'\n",
      stderr);
  return 2;
}

struct Args {
  std::string dir;
  std::string user;
  bool demo = false;
  bool validate = false;
  std::vector<std::string> words;
};

bool Parse(int argc, char** argv, int from, Args* a) {
  for (int i = from; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--dir" && i + 1 < argc) {
      a->dir = argv[++i];
    } else if (w == "--user" && i + 1 < argc) {
      a->user = argv[++i];
    } else if (w == "--demo") {
      a->demo = true;
    } else if (w == "--validate") {
      a->validate = true;
    } else if (w.size() > 1 && w[0] == '-' && w[1] == '-') {
      std::fprintf(stderr, "websql hub: unknown option %s\n", w.c_str());
      return false;
    } else {
      a->words.push_back(w);
    }
  }
  return true;
}

int MakeDirectory(const std::string& dir) {
  std::string path;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      path = dir.substr(0, i);
      if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

// One line of standard input, without echo on a terminal.
bool ReadPassword(std::string* password) {
  const bool tty = ::isatty(0);
  termios saved{};
  if (tty) {
    std::fputs("Password: ", stderr);
    ::tcgetattr(0, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *password));
  if (tty) {
    ::tcsetattr(0, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  while (!password->empty() && (password->back() == '\r' || password->back() == '\n')) {
    password->pop_back();
  }
  return ok;
}

std::string Directory(const Args& a) { return a.dir.empty() ? DBQ1_StoreDirectory() : a.dir; }

int Init(const Args& a) {
  if (a.words.size() != 1) return Usage();
  const std::string dir = Directory(a);
  if (int rc = MakeDirectory(dir)) {
    std::fprintf(stderr, "websql hub: cannot make %s: %s\n", dir.c_str(), std::strerror(rc));
    return 1;
  }
  std::string file, message;
  if (DBQ1_StoreFile(dir.c_str(), a.words[0].c_str(), &file) != 0) {
    std::fprintf(stderr, "websql hub: '%s' cannot name a hub store\n", a.words[0].c_str());
    return 1;
  }
  DBQ1_StoreOptions options;
  options.demo = a.demo;
  options.validate = a.validate;
  if (int rc = DBQ1_CreateStore(file, a.words[0], options, &message)) {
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
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
      *name = n.substr(0, n.size() - 3);
      ++found;
    }
  }
  ::closedir(d);
  return found == 1;
}

int UserAdd(const Args& a) {
  if (a.words.size() < 3 || a.words.size() > 4 || a.words[1] != "add") return Usage();
  const std::string dir = Directory(a);
  std::string hub, user = a.words.back();
  if (a.words.size() == 4) {
    hub = a.words[2];
  } else if (!OnlyStore(dir, &hub)) {
    std::fprintf(stderr, "websql hub: name the hub: websql hub user add HUB USER\n");
    return 2;
  }
  std::string file, message, password;
  if (DBQ1_StoreFile(dir.c_str(), hub.c_str(), &file) != 0 || ::access(file.c_str(), F_OK) != 0) {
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

std::string Value(sqlvar* v) {
  if (v->sqlind < 0) return "NULL";
  const uint16_t type = v->sqltype > 383 ? (v->sqltype & ~1) : v->sqltype;
  const char* data = static_cast<const char*>(v->sqldata);
  char number[64];
  switch (type) {
    case DBQ1_T_INTEGER: {
      int32_t x;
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
      std::snprintf(number, sizeof number, "%g", x);
      return number;
    }
    case DBQ1_T_BINARY: {
      std::string hex = "0x";
      for (int i = 0; i < v->sqllen; ++i) {
        std::snprintf(number, sizeof number, "%02x", static_cast<unsigned char>(data[i]));
        hex += number;
      }
      return hex;
    }
    default: {
      std::string text(data, static_cast<std::size_t>(v->sqllen > 0 ? v->sqllen : 0));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    }
  }
}

int Sql(const Args& a) {
  if (a.words.size() != 2) return Usage();
  if (!a.dir.empty()) ::setenv("ZWB_HUB_STORES", a.dir.c_str(), 1);
  const char* nodeId = nullptr;
  const char* address = nullptr;
  int count = 1;
  DBQ1_Lookup* lookup = nullptr;
  int st = DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, a.words[0].c_str(), 0, 0, 0, 0, &nodeId, &address,
                         &count, &lookup);
  if (st != 0 || count < 1) {
    std::fprintf(stderr, "websql hub: no hub store %s (status %d)\n", a.words[0].c_str(), st);
    DBQ1_DestroyLbLookup(lookup);
    return 1;
  }
  const std::string path = std::string("NCS:{SOCKET=") + address +
                           "} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";
  DBQ1_DestroyLbLookup(lookup);

  DBQ1_LogonIdentity own;
  const DBQ1_LogonIdentity* identity = dbq1cpli();
  if (!a.user.empty()) {
    std::string password;
    if (a.user.size() > 16 || !ReadPassword(&password) || password.size() > 16) {
      std::fprintf(stderr, "websql hub: user and password hold at most 16 characters\n");
      return 1;
    }
    std::memset(&own, 0, sizeof own);
    std::memcpy(own.userid, a.user.data(), a.user.size());
    std::memcpy(own.password, password.data(), password.size());
    password.assign(password.size(), '\0');
    identity = &own;
  }
  DBQ1_Handle pathHdl{}, stmt{}, inst{}, result{};
  st = dbq1cpth(path.c_str(), identity, &pathHdl);
  std::memset(&own, 0, sizeof own);
  if (st != 0) {
    std::fprintf(stderr, "websql hub: logon failed (status %d)\n", st);
    return 1;
  }
  long rows = 0;
  st = DBQ1_Prepare(&pathHdl, a.words[1].c_str(), &stmt);
  DBQ1_Handle* results[1] = {&result};
  if (st == 0) st = DBQ1_MakeInstance(&pathHdl, &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0);
  sqlda* in = nullptr;
  sqlda* out = nullptr;
  if (st == 0) {
    DBQ1_InputDescriptor(&inst, &in);
    DBQ1_OutputDescriptor(&result, &out);
    if (in != nullptr && in->sqld > 0) {
      std::fprintf(stderr, "websql hub: the statement has parameter markers\n");
      st = 5;
    }
  }
  if (st == 0) st = DBQ1_Open(&inst, in);
  if (st == 0 && out != nullptr && out->sqld > 0) {
    for (int i = 0; i < out->sqld; ++i) {
      sqlvar* v = DBQ1_Var(out, i);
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
    if (st == DBQ1_NO_MORE_ROWS) st = 0;
  }
  DBQ1_Close(&inst);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
  DBQ1_PathRelease(&pathHdl);
  std::printf("%ld row%s, status %d\n", rows, rows == 1 ? "" : "s", st);
  return st == 0 ? 0 : 1;
}

}  // namespace

int websql_hub(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  Args a;
  if (!Parse(argc, argv, 2, &a)) return Usage();
  if (verb == "init") return Init(a);
  if (verb == "user") {
    a.words.insert(a.words.begin(), "user");
    return UserAdd(a);
  }
  if (verb == "sql") return Sql(a);
  return Usage();
}
