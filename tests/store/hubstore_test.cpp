// The demo hub store against the shipped attribute files: every table of the files exists in
// the store with the same columns, in the same type families, and every hub table of the
// store is described by a file.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "store/store_fixture.h"

namespace {

struct Described {
  std::string column;
  int type = 0;
};

// APPL.TABLE → columns, read from the keyword lines that matter here.
std::map<std::string, std::vector<Described>> ReadAttributeFiles(const std::string& dir) {
  std::map<std::string, std::vector<Described>> tables;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find("atr") == std::string::npos && name.find("ATR") == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line, appl, tabl;
    Described current;
    auto flush = [&] {
      if (!current.column.empty()) tables[appl + "." + tabl].push_back(current);
      current = Described();
    };
    while (std::getline(in, line)) {
      if (line.size() < 4 || !std::islower(static_cast<unsigned char>(line[0]))) continue;
      std::size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      std::string key = line.substr(0, 4);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(line.find_first_not_of(' ', blank));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
      for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (key == "entr") flush();
      if (key == "appl") appl = value;
      if (key == "tabl") tabl = value.substr(0, value.find(' '));
      if (key == "colu") current.column = value;
      if (key == "type") current.type = std::atoi(value.c_str());
    }
    flush();
  }
  return tables;
}

// The family of a client type code: 1 numeric, 2 text, 10 national text.
int Family(uint16_t code) {
  switch (code & ~1) {
    case DBQ1_T_INTEGER:
    case DBQ1_T_SMALLINT:
      return 1;
    case DBQ1_T_NCHAR:
    case DBQ1_T_NVARCHAR:
      return 10;
    default:
      return 2;
  }
}

int FamilyOfAttributeType(int type) {
  if (type == 1 || type == 4) return 1;
  if (type == 10) return 10;
  return 2;
}

TEST(HubStoreTest, DemoStoreAgreesWithTheAttributeFiles) {
  store_test::StoreDir dir;
  dir.Demo("quorvex");
  store_test::Client c("quorvex");
  ASSERT_EQ(c.status(), 0);
  const auto described = ReadAttributeFiles(std::string(WEBSQL_SOURCE_DIR) + "/data/attrlib");
  ASSERT_FALSE(described.empty());

  for (const auto& [table, columns] : described) {
    SCOPED_TRACE(table);
    std::vector<sqlvar> cols;
    ASSERT_EQ(c.Run("SELECT * FROM " + table + " WHERE 0", nullptr, {}, &cols), 0);
    std::map<std::string, uint16_t> stored;
    for (const sqlvar& v : cols) stored[std::string(v.sqlname, v.sqlnamel)] = v.sqltype;
    std::set<std::string> seen;
    for (const Described& d : columns) {
      SCOPED_TRACE(d.column);
      // Column names of attribute files hold at most 11 characters.
      auto it = stored.find(d.column);
      if (it == stored.end()) {
        for (auto s = stored.begin(); s != stored.end(); ++s) {
          if (s->first.size() > 11 && s->first.compare(0, 11, d.column) == 0) it = s;
        }
      }
      ASSERT_NE(it, stored.end()) << "column missing from the store";
      EXPECT_EQ(Family(it->second), FamilyOfAttributeType(d.type));
      seen.insert(it->first);
    }
    for (const auto& [name, type] : stored) {
      EXPECT_TRUE(seen.count(name)) << "store column " << name << " has no attribute";
    }
  }
  // Every hub and application table of the store is described.
  for (const std::string& t : c.Column("SELECT APPL_NAME || '.' || TABL_NAME FROM SYSTEM.SYSTABLES "
                                       "WHERE APPL_NAME IN ('Q9SRV', 'SYSTEM', 'DEMO')")) {
    EXPECT_TRUE(described.count(t)) << t << " has no attribute file";
  }
}

}  // namespace
