// websql serve: runs the web-services server until SIGINT or SIGTERM.
//
//   websql serve             stand-alone ("test" mode): the hubs of the hub list file, or the
//                            default hub
//   websql serve --hosted [--store NAME]
//                            plays the hub process: its own hub store (default "quorvex") is
//                            the local hub, and VALIDATE comes from ZWB_VALIDATE
//
// Defaults point at the installed data: ZWB_DIRECTORY (www), QX_ATTRLIB (data/attrlib) and
// ZWB_HUB_STORES (data/hubs). On first run the demo hub store is made when none exists.
// ZWB_SCOUT_PERIOD (seconds) shortens the persisted requests' expiry scout for tests.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1store.h"
#include "foundation/zwbutil.h"
#include "request/zwbreq.h"
#include "service/zwbstrt.h"

namespace {

// The demo store answers the default hub, whose server is "ip:quorvex".
constexpr const char kDemoStore[] = "quorvex";

WSQL_Anchor anchor{};
WSQL_HubInfo localHub{};
std::string localStoreName = kDemoStore;
std::atomic<bool> stopRequested{false};
std::atomic<bool> serviceEnded{false};
sigset_t stopSignals;

void setDefault(const char* name, const std::string& value) {
  if (!std::getenv(name)) setenv(name, value.c_str(), 1);
}

int makeDirectory(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (mkdir(dir.substr(0, i).c_str(), 0750) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

// Makes the named store with the demo data unless it exists. Returns 0 or 1 (reported).
int ensureStore(const std::string& name, std::string* file) {
  std::string dir = DBQ1_StoreDirectory();
  if (DBQ1_StoreFile(dir.c_str(), name.c_str(), file) != 0) {
    std::fprintf(stderr, "websql serve: '%s' cannot name a hub store\n", name.c_str());
    return 1;
  }
  struct stat info;
  if (stat(file->c_str(), &info) == 0) return 0;
  if (int rc = makeDirectory(dir)) {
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
  if (DBQ1_StoreFile(nullptr, localStoreName.c_str(), &file) != 0) return 5;
  DBQ1_StoreInfo info{};
  if (DBQ1_ReadStoreInfo(file.c_str(), &info) != 0) {
    std::fprintf(stderr, "websql serve: cannot read the hub store %s\n", file.c_str());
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

void* waitForSignal(void*) {
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (serviceEnded.load()) return nullptr;
  stopRequested = true;
  std::fprintf(stderr, "websql serve: stopping\n");
  zwbstop(&anchor);
  return nullptr;
}

int usage() {
  std::fputs("usage: websql serve [--hosted [--store NAME]]\n", stderr);
  return 2;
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
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--hosted") {
      hosted = true;
    } else if (word == "--store" && i + 1 < argc) {
      localStoreName = argv[++i];
    } else {
      return usage();
    }
  }

  const std::string data = WEBSQL_SOURCE_DIR;
  setDefault("ZWB_DIRECTORY", data + "/www");
  setDefault("QX_ATTRLIB", data + "/data/attrlib");
  setDefault("ZWB_HUB_STORES", data + "/data/hubs");

  std::string file;
  if (ensureStore(kDemoStore, &file) != 0) return 1;
  if (hosted && localStoreName != kDemoStore && ensureStore(localStoreName, &file) != 0) return 1;

  // Only the signal thread takes SIGINT and SIGTERM; every thread started later inherits
  // the mask.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  pthread_t signalThread;
  if (pthread_create(&signalThread, nullptr, waitForSignal, nullptr) != 0) {
    std::fputs("websql serve: cannot start the signal thread\n", stderr);
    return 1;
  }

  anchor.parmCount = 1;
  std::snprintf(anchor.parm[0], sizeof(anchor.parm[0]), "%s", hosted ? "START" : "test");
  const char* listen = std::getenv("VWP_LISTEN");
  std::string first = listen ? listen : "127.0.0.1:8181";
  first = first.substr(0, first.find(','));
  std::printf("websql serve: %s mode, serving %s\n", hosted ? "hosted" : "stand-alone",
              std::getenv("ZWB_DIRECTORY"));
  std::printf("websql serve: http://%s/%s/zwbhsoap.htm  (Ctrl-C stops)\n", first.c_str(),
              hosted ? "soap" : std::getenv("ZWB_TASK_NAME") ? std::getenv("ZWB_TASK_NAME")
                                                             : "websql");
  std::fflush(stdout);

  // Test runs shorten the expiry scout's period (seconds) so that persisted requests
  // expire within a test; the service wakes it every 60 seconds.
  if (const char* period = std::getenv("ZWB_SCOUT_PERIOD")) {
    WSQL_Request::setScoutPeriod(std::atoi(period));
  }
  zwbstart(&anchor);

  serviceEnded = true;
  if (!stopRequested.load()) pthread_kill(signalThread, SIGTERM);
  pthread_join(signalThread, nullptr);
  if (!stopRequested.load()) {
    std::fputs("websql serve: the service ended without a stop (see the trace)\n", stderr);
    return 1;
  }
  std::fputs("websql serve: stopped\n", stderr);
  return 0;
}
