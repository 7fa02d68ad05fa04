// websql serve: runs the web-services server until SIGINT or SIGTERM; SIGHUP reopens the
// access log and the trace file and reads the hub list again.
//
//   websql serve             stand-alone ("test" mode): the hubs of the hub list file, or the
//                            default hub
//   websql serve --hosted [--store NAME]
//                            plays the hub process: its own hub store (default "quorvex") is
//                            the local hub, and VALIDATE comes from ZWB_VALIDATE
//
// Read-only data comes from share/websql beside the program (an install: PREFIX/bin and
// PREFIX/share/websql; a build tree lays out the same folder): ZWB_DIRECTORY (www),
// QX_ATTRLIB (attrlib), ZWB_HUBSTORE_DATA (hubstore). What the server writes lives in the
// state directory ZWB_STATE_DIRECTORY (default ./websql-state): the hub stores (hubs/), and
// so the exports beside them, and, unless ZWB_DIRECTORY names a directory of the operator's,
// the hub list file. On first run the demo hub store is made when none exists.
// ZWB_SCOUT_PERIOD (seconds) shortens the persisted requests' expiry scout for tests.
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "commands.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1store.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/vwp1.h"
#include "foundation/zwbutil.h"
#include "paths.h"
#include "request/zwbreq.h"
#include "service/zwbssrv.h"
#include "service/zwbstrt.h"

namespace {

// The demo store answers the default hub, whose server is "ip:quorvex".
constexpr const char kDemoStore[] = "quorvex";

WSQL_Anchor anchor{};
WSQL_HubInfo localHub{};
std::string localStoreName = kDemoStore;
std::atomic<bool> stopRequested{false};
std::atomic<bool> serviceEnded{false};
sigset_t handledSignals;

int fail(const std::string& message) {
  std::fprintf(stderr, "websql serve: %s\n", message.c_str());
  return 1;
}

// Sends one state line to the service manager when it asked for them (NOTIFY_SOCKET).
void notifyManager(const char* state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || !*socketPath) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

void serviceStarted() { notifyManager("READY=1"); }

// The hub list file of the state directory, made on first use: stand-alone it starts as the
// shipped list (the demo hub), hosted as an empty list (the local hub alone).
int seedHubFile(const std::string& file, const std::string& shipped, bool hosted) {
  struct stat info;
  if (stat(file.c_str(), &info) == 0) return 0;
  std::ifstream in(shipped);
  std::string text;
  if (!hosted && in) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Hubs served beside the local hub; see share/websql/www/zwbxhubs.xml. -->\n"
        "<ENTERPRISE>\n</ENTERPRISE>\n";
  }
  std::ofstream out(file);
  out << text;
  out.close();
  if (!out) return fail("ZWB_STATE_DIRECTORY: cannot write " + file + ": " + std::strerror(errno));
  return 0;
}

// Makes the named store with the demo data unless it exists. Returns 0 or 1 (reported).
int ensureStore(const std::string& name, std::string* file) {
  // A store on PostgreSQL is made by websql hub init --store.
  if (DBQ1_ServerStoreUrl(name.c_str(), file)) return 0;
  std::string dir = DBQ1_StoreDirectory();
  if (DBQ1_StoreFile(dir.c_str(), name.c_str(), file) != 0) {
    std::fprintf(stderr, "websql serve: '%s' cannot name a hub store\n", name.c_str());
    return 1;
  }
  struct stat info;
  if (stat(file->c_str(), &info) == 0) return 0;
  if (int rc = websqlMakeDirectory(dir)) {
    std::fprintf(stderr, "websql serve: cannot make %s: %s\n", dir.c_str(), std::strerror(rc));
    return 1;
  }
  DBQ1_StoreOptions options;
  options.demo = true;
  std::string message;
  if (int rc = DBQ1_CreateStore(*file, name, options, &message)) {
    std::fprintf(stderr, "websql serve: cannot make the demo hub store: %s (status %d)\n",
                 message.c_str(), rc);
    return 1;
  }
  std::printf("websql serve: made the demo hub store %s\n", file->c_str());
  return 0;
}

// The host's attach: its own store becomes the local hub, described from the store's metadata.
int hostAttach(uint64_t* hostHandle, WSQL_HubInfo** hubInfo, int) {
  std::string file;
  const bool onServer = DBQ1_ServerStoreUrl(localStoreName.c_str(), &file);
  if (!onServer && DBQ1_StoreFile(nullptr, localStoreName.c_str(), &file) != 0) return 5;
  DBQ1_StoreInfo info{};
  if (DBQ1_ReadStoreInfo(file.c_str(), &info) != 0) {
    // The URL of a store on PostgreSQL may hold a password: the hub's name is shown instead.
    std::fprintf(stderr, "websql serve: cannot read the hub store %s\n",
                 onServer ? localStoreName.c_str() : file.c_str());
    return 5;
  }
  localHub = WSQL_HubInfo{};
  localHub.trvVersion = static_cast<uint32_t>(info.version);
  localHub.hubFlags = (info.lang1 ? 0x10 : 0) | (info.lang2 ? 0x100 : 0);
  std::snprintf(localHub.nodeName, sizeof(localHub.nodeName), "%s", info.nodeName);
  localHub.nodeNameLength = static_cast<int32_t>(std::strlen(localHub.nodeName));
  localHub.trvNameCount = 1;
  std::snprintf(localHub.trvNames[0].name, sizeof(localHub.trvNames[0].name), "ip:%s",
                localStoreName.c_str());
  localHub.trvNames[0].length = static_cast<int16_t>(std::strlen(localHub.trvNames[0].name));
  localHub.trvBuild = static_cast<uint32_t>(info.build);
  DBQ1_SetLocalStore(file.c_str());
  *hostHandle = static_cast<uint64_t>(getpid());
  *hubInfo = &localHub;
  return 0;
}

// The hub's configuration parameters: VALIDATE is read from ZWB_VALIDATE.
int hostParmEquals(char const* name, char const* value) {
  if (std::strcmp(name, "VALIDATE") != 0) return 1;
  const char* setting = std::getenv("ZWB_VALIDATE");
  return setting && WSQL_CaseCompare(setting, value) == 0 ? 0 : 1;
}

WSQL_HostServiceTable hostTable{hostAttach, hostParmEquals};

// SIGHUP: the files that log rotation moves are opened again, and the hub list is re-read.
void reload() {
  notifyManager("RELOADING=1");
  int trace = TRX1_Reopen();
  int log = VWP1_ReopenLog();
  int hubs = WSQL_ReloadHubList();
  std::fprintf(stderr, "websql serve: reloaded (trace file %s, access log %s, hub list %s)\n",
               trace ? "not reopened" : "reopened", log ? "not reopened" : "reopened",
               hubs ? "unchanged, see the trace" : "read");
  notifyManager("READY=1");
}

void* waitForSignal(void*) {
  for (;;) {
    int signal = 0;
    sigwait(&handledSignals, &signal);
    if (serviceEnded.load()) return nullptr;
    if (signal == SIGHUP) {
      reload();
      continue;
    }
    stopRequested = true;
    notifyManager("STOPPING=1");
    std::fprintf(stderr, "websql serve: stopping\n");
    zwbstop(&anchor);
    return nullptr;
  }
}

// Sets the defaults of the data and state paths; returns 0 or 1 (reported).
int preparePaths(bool hosted) {
  const char* directory = std::getenv("ZWB_DIRECTORY");
  if (directory && !*directory)
    return fail("ZWB_DIRECTORY is empty; set it to the directory of the served files");
  bool ownDirectory = directory != nullptr;
  if (!directory || !std::getenv("QX_ATTRLIB") || !std::getenv("ZWB_HUBSTORE_DATA")) {
    std::string root = websqlDataRoot();
    if (root.empty())
      return fail(
          "no share/websql beside the program: install it (cmake --install) or set "
          "ZWB_DIRECTORY, QX_ATTRLIB and ZWB_HUBSTORE_DATA");
    websqlSetDefault("ZWB_DIRECTORY", root + "/www");
    websqlSetDefault("QX_ATTRLIB", root + "/attrlib");
    websqlSetDefault("ZWB_HUBSTORE_DATA", root + "/hubstore");
  }
  directory = std::getenv("ZWB_DIRECTORY");
  if (!websqlIsDirectory(directory))
    return fail(std::string("ZWB_DIRECTORY: ") + directory + " is not a directory");

  const char* stateSetting = std::getenv("ZWB_STATE_DIRECTORY");
  if (stateSetting && !*stateSetting) return fail("ZWB_STATE_DIRECTORY is empty");
  std::string state = websqlAbsolute(stateSetting ? stateSetting : "./websql-state");
  bool stateUsed =
      !std::getenv("ZWB_HUB_STORES") || (!ownDirectory && !std::getenv("ZWB_HUB_FILE"));
  if (stateUsed && websqlMakeDirectory(state) != 0)
    return fail("ZWB_STATE_DIRECTORY: cannot make " + state + ": " + std::strerror(errno));
  websqlSetDefault("ZWB_HUB_STORES", state + "/hubs");
  if (!ownDirectory) {
    // The shipped files are read-only: what the server writes goes to the state directory.
    if (!std::getenv("ZWB_HUB_FILE")) {
      std::string file =
          state + (hosted ? "/zwbxhubs-" + localStoreName + ".xml" : std::string("/zwbxhubs.xml"));
      if (seedHubFile(file, std::string(directory) + "/zwbxhubs.xml", hosted) != 0) return 1;
      setenv("ZWB_HUB_FILE", file.c_str(), 1);
    }
  }
  WSQL_SetFileDirectory(directory);
  // A hub list that cannot be read stops the start; one that does not parse yields no hubs
  // from the file, as the service reads it, and is only reported.
  std::string message;
  int checked = WSQL_CheckHubFile(&message);
  if (checked == 5) return fail(message);
  if (checked != 0) std::fprintf(stderr, "websql serve: warning: %s\n", message.c_str());
  return 0;
}

}  // namespace

extern "C" {
// The service table of this host process, found by the service under this name.
WSQL_HostServiceTable* zwbHostServiceTable = &hostTable;
}

int websql_serve(int argc, char** argv) {
  // Replies of a megabyte or more get memory of their own from the system, which goes back
  // when the reply is sent. Otherwise glibc raises its threshold after the first large reply,
  // and each worker thread's arena keeps the space of the largest reply it built.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  bool hosted = false;
  CLI::App app{
      "Runs the web-services server until SIGINT or SIGTERM; SIGHUP reopens the logs "
      "and reads the hub list again.",
      "websql serve"};
  websqlConfigure(app);
  app.add_flag("--hosted", hosted, "play the hub process: its own hub store is the local hub");
  app.add_option("--store", localStoreName, "the hosted process's hub store (default quorvex)")
      ->type_name("NAME")
      ->needs(app.get_option("--hosted"));
  app.footer(
      "Settings are read from the environment (VWP_LISTEN, ZWB_DIRECTORY, ZWB_STATE_DIRECTORY, "
      "...); see the README.");
  if (int rc = websqlParse(app, argc, argv); rc >= 0) return rc;

  if (int rc = preparePaths(hosted)) return rc;
  if (WSQL_ConfigureServerId() != 0) return fail("ZWB_SERVER_ID is not a number from 0 to 15");
  std::string file;
  if (ensureStore(hosted ? localStoreName : kDemoStore, &file) != 0) return 1;

  // The listeners are opened before anything is announced: a port in use or a bad setting
  // ends the start at once, with the setting named.
  std::string message;
  if (VWP1_Open(&message) != 0) return fail(message);

  // Only the signal thread takes SIGINT, SIGTERM and SIGHUP; every thread started later
  // inherits the mask.
  sigemptyset(&handledSignals);
  sigaddset(&handledSignals, SIGINT);
  sigaddset(&handledSignals, SIGTERM);
  sigaddset(&handledSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
  pthread_t signalThread;
  if (pthread_create(&signalThread, nullptr, waitForSignal, nullptr) != 0)
    return fail("cannot start the signal thread");

  anchor.parmCount = 1;
  std::snprintf(anchor.parm[0], sizeof(anchor.parm[0]), "%s", hosted ? "START" : "test");
  const char* task = std::getenv("ZWB_TASK_NAME");
  std::string service = hosted ? "soap" : task && *task ? task : "websql";
  std::printf("websql serve: %s mode, serving %s\n", hosted ? "hosted" : "stand-alone",
              std::getenv("ZWB_DIRECTORY"));
  std::string address;
  bool tls = false;
  for (unsigned i = 0; VWP1_ListenerAddress(i, &address, &tls) == 0; ++i) {
    std::printf("websql serve: %s://%s/%s/zwbhsoap.htm%s\n", tls ? "https" : "http",
                address.c_str(), service.c_str(), i == 0 ? "  (Ctrl-C stops)" : "");
  }
  std::fflush(stdout);
  WSQL_SetServiceStartedHook(serviceStarted);

  // Test runs shorten the expiry scout's period (seconds) so that persisted requests
  // expire within a test; the service wakes it every 60 seconds.
  if (const char* period = std::getenv("ZWB_SCOUT_PERIOD")) {
    WSQL_Request::setScoutPeriod(std::atoi(period));
  }
  zwbstart(&anchor);

  serviceEnded = true;
  if (!stopRequested.load()) pthread_kill(signalThread, SIGTERM);
  pthread_join(signalThread, nullptr);
  if (!stopRequested.load()) return fail("the service ended without a stop (see the trace)");
  std::fputs("websql serve: stopped\n", stderr);
  return 0;
}
