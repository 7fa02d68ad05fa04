// Fuzz target for the compound requests (QX_Export, QX_EMail, QX_Redirect, QX_Execute and
// their embedded requests) run as the server runs them, with every side effect confined to a
// per-process temporary directory: the served files (a copy of www/ plus stored requests for
// QX_Execute), the export directory and the demo hub store. Every reply must parse back; the
// served files must stay byte for byte as they were, and exported files are cleared after
// each input. Mail and forward targets answer from in-process stand-ins, never the network:
// the words SMTPPEER and SOAPPEER of an input become their addresses, and the server's target
// settings allow no other.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "../tests/parse/zwbprs_fake.h"
#include "foundation/platform/trx1.h"
#include "fuzz_peers.h"
#include "fuzz_support.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsi.h"
#include "request/zwbreq.h"

namespace fs = std::filesystem;

namespace {

FuzzStore gStore;
FuzzPeer* gSmtp = nullptr;
FuzzPeer* gSoap = nullptr;
std::string gExports;
std::map<std::string, std::string> gServed;  // file name → contents as made

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The served files: the shipped ones and stored requests that run a get, an export and
// themselves.
void MakeServedFiles(const fs::path& www) {
  fs::create_directories(www);
  for (const auto& entry : fs::directory_iterator(WEBSQL_SOURCE_DIR "/www")) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), www / entry.path().filename());
  }
  Write(www / "get.xml", "<QX_Get><object>CPU</object><attribute>System_Name</attribute></QX_Get>");
  Write(www / "export.xml",
        "<QX_Export><filename>e$yy$.xml</filename><QX_Get><object>Disk</object></QX_Get>"
        "</QX_Export>");
  Write(www / "self.xml", "<QX_Execute><filename>self.xml</filename></QX_Execute>");
  Write(www / "prefix.txt", "<WRAP>");
  Write(www / "suffix.txt", "</WRAP>");
  for (const auto& entry : fs::directory_iterator(www)) {
    gServed[entry.path().string()] = ReadAll(entry.path());
  }
}

void CheckServedFilesKept() {
  for (const auto& [file, text] : gServed) {
    if (ReadAll(file) != text) {
      std::fprintf(stderr, "compound_fuzz: served file %s was changed\n", file.c_str());
      std::abort();
    }
  }
}

void Replace(std::string* text, const std::string& word, const std::string& by) {
  for (std::size_t at = text->find(word); at != std::string::npos;
       at = text->find(word, at + by.size())) {
    text->replace(at, word.size(), by);
  }
}

std::string PeerAddress(const FuzzPeer* peer) {
  return "127.0.0.1:" + std::to_string(peer->port());
}

void ClearExports() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(gExports, ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietTrace();
  gStore.Make("compound_fuzz");
  std::atexit([] { gStore.Remove(); });
  fs::path www = fs::path(gStore.directory()) / "www";
  gExports = gStore.directory() + "/exports";
  fs::create_directories(gExports);
  MakeServedFiles(www);
  setenv("ZWB_DIRECTORY", www.c_str(), 1);
  setenv("ZWB_EXPORT_DIRECTORY", gExports.c_str(), 1);
  setenv("ZWB_MAX_PERSISTED", "16", 1);
  setenv("ZWB_MAIL_TIMEOUT", "2", 1);
  setenv("ZWB_ROUTE_TIMEOUT", "2", 1);
  gSmtp = new FuzzPeer(FuzzPeer::kSmtp);
  gSoap = new FuzzPeer(FuzzPeer::kSoap);
  setenv("ZWB_MAIL_SERVERS", PeerAddress(gSmtp).c_str(), 1);
  setenv("ZWB_ROUTE_ALLOW", PeerAddress(gSoap).c_str(), 1);
  FuzzStartEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    WSQL_Hub hub("demo", "svc", "demo", nullptr);
    FakeServer server;
    server.client = "127.0.0.1:5000";
    server.method = "POST";
    server.body.assign(reinterpret_cast<const char*>(data), size);
    Replace(&server.body, "SMTPPEER", PeerAddress(gSmtp));
    Replace(&server.body, "SOAPPEER", PeerAddress(gSoap));
    WSQL_ParsePostRequest(&server, &hub);
    FuzzCheckWellFormed("compound_fuzz", server.sent);
    FuzzEndPersisted(server);
  }
  CheckServedFilesKept();
  ClearExports();
  gStore.ResetIfChanged();
  return 0;
}
