// Fuzz target for one request through the whole entry as the server runs it: the first byte
// chooses a SOAP body (even) or a GET query string (odd); the rest is parsed, set up, built
// into SQL, translated and run on a demo hub store, and answered. Every XML reply must parse
// back with the project's own parser; a reply that does not is a finding.
//
// The store is made once per process in a temporary directory (on /dev/shm when there is
// one); its pristine pages are kept in memory and copied back with SQLite's backup API
// whenever an input changed the data, so every input starts from the same rows. Persisted
// requests are ended after each input. Hub administration, files and compound requests are
// stubbed here (compound_fuzz.cpp takes those).
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "../tests/parse/zwbprs_fake.h"
#include "foundation/platform/dbq1store.h"
#include "foundation/platform/trx1.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsi.h"
#include "request/zwbreq.h"
#include "xml/zwbxmlxp.h"

namespace {

struct Store {
  std::string file;
  sqlite3* live = nullptr;      // the harness's own connection to the store file
  sqlite3* pristine = nullptr;  // the store as made, in memory
  int64_t version = 0;
};

Store gStore;

int64_t DataVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

// Copies every page of `from` into `to`; the store's own connections see the result as a
// change made by another connection.
void CopyPages(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) std::abort();
  int rc;
  while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    usleep(100);
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) std::abort();
}

std::string MakeDirectory() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/request_fuzz_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void RemoveDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(gStore.file).parent_path(), ignored);
}

void MakeStore() {
  std::string dir = MakeDirectory();
  setenv("ZWB_HUB_STORES", dir.c_str(), 1);
  setenv("ZWB_HUBSTORE_DATA", WEBSQL_SOURCE_DIR "/data/hubstore", 1);
  setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
  setenv("ZWB_DIRECTORY", dir.c_str(), 1);
  setenv("ZWB_MAX_PERSISTED", "16", 1);
  gStore.file = dir + "/demo.db";
  std::string message;
  DBQ1_StoreOptions demo;
  demo.demo = true;
  if (DBQ1_CreateStore(gStore.file, "demo", demo, &message) != 0) {
    std::fprintf(stderr, "request_fuzz: %s\n", message.c_str());
    std::abort();
  }
  if (sqlite3_open(gStore.file.c_str(), &gStore.live) != SQLITE_OK ||
      sqlite3_open(":memory:", &gStore.pristine) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(gStore.live, 5000);
  CopyPages(gStore.live, gStore.pristine);
  gStore.version = DataVersion(gStore.live);
  std::atexit(RemoveDirectory);
}

void ResetStoreIfChanged() {
  if (DataVersion(gStore.live) == gStore.version) return;
  CopyPages(gStore.pristine, gStore.live);
  gStore.version = DataVersion(gStore.live);
}

int NoAdmin(char const*, char const*, char const*, char const*) { return 0; }
int NoRemove(char const*) { return 0; }
int NoFile(WSQL_HttpServer*, WSQL_Hub*) { return 0; }
int NoCompound(WSQL_HttpServer*, WSQL_Hub*, ZWB_XML*, uint32_t) { return 0; }

void InstallHooks() {
  WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
  hooks.addNewHub = NoAdmin;
  hooks.removeHubs = NoRemove;
  hooks.serveFile = NoFile;
  hooks.runCompound = NoCompound;
}

// The reply must be one well-formed document.
void CheckReply(std::string& reply) {
  if (reply.empty()) return;
  ZWB_XML document;
  if (document.parseMessage(reply.data(), static_cast<unsigned>(reply.size())) != 0) {
    std::fprintf(stderr, "request_fuzz: reply does not parse:\n%.4000s\n", reply.c_str());
    std::abort();
  }
}

bool AnsweredXml(const FakeServer& server) {
  for (VWP1_media_t media : server.medias) {
    if (media != VWP1_MEDIA_XML) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetMask(0);
  MakeStore();
  InstallHooks();
  if (WSQL_Request::initialize() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    WSQL_Hub hub("demo", "svc", "demo", nullptr);
    FakeServer server;
    server.client = "127.0.0.1:5000";
    if (data[0] % 2 == 0) {
      server.method = "POST";
      server.body = input;
      WSQL_ParsePostRequest(&server, &hub);
    } else {
      input.resize(strnlen(input.c_str(), input.size()));
      server.setQuery(input);
      WSQL_ParseRequest(&server, &hub);
    }
    if (AnsweredXml(server)) CheckReply(server.sent);
    // Persisted requests name the hub and the context of this input; end them with it.
    WSQL_Request::terminate();
    WSQL_Request::initialize();
  }
  ResetStoreIfChanged();
  return 0;
}
