// Test support shared by the store, hub record and data-server tests: a temporary store
// directory named by ZWB_HUB_STORES, with the schema files of the source tree, for the life
// of the test. When the suite runs on PostgreSQL (pgserver.h), every store it makes is a new
// database of the test server instead, named by ZWB_HUB_STORE_<NAME>.
#ifndef ZWB_TESTS_SUPPORT_DBQ1STORE_DIR_H_
#define ZWB_TESTS_SUPPORT_DBQ1STORE_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/dbq1store.h"
#include "support/pgserver.h"

namespace dbq1store_test {

// Makes the store of hub `name` in `directory`, or on PostgreSQL a new database of the test
// server, named by the setting ZWB_HUB_STORE_<NAME> (made here and put in *setting for the
// caller to clear). Returns the store's file or URL.
inline std::string CreateStore(const std::string& directory, const std::string& name,
                               const DBQ1_StoreOptions& options, std::string* setting) {
  std::string file = directory + "/" + name + ".db";
  if (pgserver_test::OnServer()) {
    pgserver_test::Server* server = pgserver_test::Server::Get(nullptr);
    std::string base = "hub";
    for (char c : name) base += std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
    file = server != nullptr ? server->NewDatabase(base) : "";
    EXPECT_FALSE(file.empty()) << "no database for " << name;
    std::string key = "ZWB_HUB_STORE_";
    for (char c : name) key += c == '-' || c == '.' ? '_' : static_cast<char>(std::toupper(c));
    setenv(key.c_str(), file.c_str(), 1);
    *setting = key;
  }
  std::string message;
  EXPECT_EQ(DBQ1_CreateStore(file, name, options, &message), 0) << message;
  return file;
}

class StoreDir {
 public:
  // `prefix` starts the directory's name under /tmp.
  explicit StoreDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "/tmp";
    setenv("ZWB_HUB_STORES", dir_.c_str(), 1);
    setenv("ZWB_HUBSTORE_DATA", (std::string(WEBSQL_SOURCE_DIR) + "/data/hubstore").c_str(), 1);
  }
  ~StoreDir() {
    for (const std::string& key : settings_) unsetenv(key.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

  // Makes the store of hub `name`; returns its file (its URL on PostgreSQL).
  std::string create(const std::string& name, const DBQ1_StoreOptions& options = {}) {
    std::string setting;
    std::string place = CreateStore(dir_, name, options, &setting);
    if (!setting.empty()) settings_.push_back(setting);
    return place;
  }
  void addUser(const std::string& file, const std::string& user, const std::string& password) {
    std::string message;
    EXPECT_EQ(DBQ1_SetUser(file, user, password, &message), 0) << message;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> settings_;  // the ZWB_HUB_STORE_ settings made
};

}  // namespace dbq1store_test

#endif  // ZWB_TESTS_SUPPORT_DBQ1STORE_DIR_H_
