// Shared by the fuzz targets that run requests.
//
// A demo hub store for the fuzz targets that run requests: made once per process in a
// temporary directory (on /dev/shm when there is one), with its pristine pages kept in memory
// and copied back with SQLite's backup API whenever an input changed the data, so that every
// input starts from the same rows. The store's own connections see the copy as a change made
// by another connection.
#ifndef WEBSQL_FUZZ_FUZZ_SUPPORT_H_
#define WEBSQL_FUZZ_FUZZ_SUPPORT_H_

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/platform/dbq1store.h"
#include "foundation/platform/trx1.h"
#include "parse/zwbprsi.h"
#include "request/zwbreq.h"
#include "service/zwbctl.h"
#include "xml/zwbxmlxp.h"

class FuzzStore {
 public:
  // Makes the directory and the store "demo" in it and points the store, catalog and file
  // settings at them. Aborts on failure: a fuzz target without its store finds nothing.
  void Make(const char* tag) {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    directory_ = base + "/" + tag + "_XXXXXX";
    if (mkdtemp(directory_.data()) == nullptr) std::abort();
    setenv("ZWB_HUB_STORES", directory_.c_str(), 1);
    setenv("ZWB_HUBSTORE_DATA", WEBSQL_SOURCE_DIR "/data/hubstore", 1);
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    std::string file = directory_ + "/demo.db";
    std::string message;
    DBQ1_StoreOptions demo;
    demo.demo = true;
    if (DBQ1_CreateStore(file, "demo", demo, &message) != 0) {
      std::fprintf(stderr, "%s: %s\n", tag, message.c_str());
      std::abort();
    }
    if (sqlite3_open(file.c_str(), &live_) != SQLITE_OK ||
        sqlite3_open(":memory:", &pristine_) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(live_, 5000);
    CopyPages(live_, pristine_);
    version_ = DataVersion(live_);
  }

  const std::string& directory() const { return directory_; }

  void ResetIfChanged() {
    if (DataVersion(live_) == version_) return;
    CopyPages(pristine_, live_);
    version_ = DataVersion(live_);
  }

  void Remove() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

 private:
  static int64_t DataVersion(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  }

  static void CopyPages(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) std::abort();
    int rc;
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      usleep(100);
    }
    if (sqlite3_backup_finish(backup) != SQLITE_OK) std::abort();
  }

  std::string directory_;
  sqlite3* live_ = nullptr;      // the target's own connection to the store file
  sqlite3* pristine_ = nullptr;  // the store as made, in memory
  int64_t version_ = 0;
};

// No trace at all: the parser's error lines, written whatever the mask, would otherwise be
// most of what a run does.
inline void FuzzQuietTrace() {
  TRX1_SetMask(0);
  TRX1_SetSink([](void*, const char*) {}, nullptr);
}

// Registers the running service's calls, stubs the hub list changes and the file server (no
// input may change the process's hubs or need files) and starts the request registry.
inline void FuzzStartEngine() {
  WSQL_RegisterParseHooks(WSQL_RequestControlHooks());
  WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
  hooks.addNewHub = [](char const*, char const*, char const*, char const*) { return 0; };
  hooks.removeHubs = [](char const*) { return 0; };
  hooks.serveFile = [](WSQL_HttpServer*, WSQL_Hub*) { return 0; };
  if (WSQL_Request::initialize() != 0) std::abort();
}

// Ends the requests of an input: the reply is ended as the service does after each handler
// (which ends a request that only read), then the persisted ones go, since they name the
// input's hub and request context.
inline void FuzzEndPersisted(WSQL_HttpServer& server) {
  server.endReply();
  WSQL_Request::terminate();
  WSQL_Request::initialize();
}

// Aborts unless `reply` is empty or one well-formed document by the project's own parser.
inline void FuzzCheckWellFormed(const char* target, std::string reply) {
  if (reply.empty()) return;
  ZWB_XML document;
  if (document.parseMessage(reply.data(), static_cast<unsigned>(reply.size())) != 0) {
    std::fprintf(stderr, "%s: reply does not parse:\n%.4000s\n", target, reply.c_str());
    std::abort();
  }
}

#endif  // WEBSQL_FUZZ_FUZZ_SUPPORT_H_
