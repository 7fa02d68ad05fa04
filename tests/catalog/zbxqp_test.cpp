/*
 * Exercises a directory listing that is opened by a path or by the name of an environment variable
 * holding several directories. The helper opens a listing, reads entries until the status is
 * nonzero, asks each entry for its directory and closes the listing, so a test compares one
 * vector. The failure cases pin the status numbers for a wrong mode, empty or null names and null
 * handles.
 */
#include "foundation/platform/zbxqp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_fixture.h"

namespace {

using catalog_test::ScopedEnv;
using catalog_test::ScratchDir;
using catalog_test::TraceCapture;

// "directory/name" of every entry, in listing order.
std::vector<std::string> list(const char* name, int* status) {
  std::vector<std::string> out;
  ZBXQP_Listing* listing = nullptr;
  *status = zbxqpopd(name, 'R', &listing);
  if (*status != 0) return out;
  char entryName[ZBXQP_NAME_MAX + 1];
  char directory[4096];
  ZBXQP_Entry* entry = nullptr;
  while (zbxqprdd(listing, entryName, &entry) == 0) {
    EXPECT_EQ(zbxqpqdr(entry, directory, sizeof directory), 0);
    out.push_back(std::string(directory) + "/" + entryName);
  }
  EXPECT_EQ(entry, nullptr);
  EXPECT_STREQ(entryName, "");
  EXPECT_EQ(zbxqpcld(listing), 0);
  return out;
}

TEST(DirectoryListing, VariableWithSeveralDirectories) {
  ScratchDir a;
  ScratchDir b;
  a.write("z.atr", "");
  a.write("B.atr", "");
  a.write("a.atr", "");
  // A directory whose name looks like a file's: neither it nor its content is expected in the
  // listing.
  a.write("dir.atr/inside", "");
  b.write("b.txt", "");
  std::string missing = a.path() + "/missing";
  // The elements are b, an empty one, a missing directory and a. The listing keeps this order and
  // sorts names by byte within a directory, so B precedes a. The missing directory costs a trace
  // line, while the status stays 0.
  std::string value = b.path() + "::" + missing + ":" + a.path();
  ScopedEnv env("ZBXQP_TEST_DIRS", value.c_str());
  TraceCapture trace(TRX1_ERROR);
  int status = -1;
  auto entries = list("ZBXQP_TEST_DIRS", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(entries, (std::vector<std::string>{b.path() + "/b.txt", a.path() + "/B.atr",
                                               a.path() + "/a.atr", a.path() + "/z.atr"}));
  EXPECT_TRUE(trace.has("Unable to list directory " + missing));
}

TEST(DirectoryListing, PathsAndFailures) {
  ScratchDir a;
  a.write("one", "");
  int status = -1;
  EXPECT_EQ(list(a.path().c_str(), &status), (std::vector<std::string>{a.path() + "/one"}));
  EXPECT_EQ(status, 0);
  ScratchDir empty;
  EXPECT_TRUE(list(empty.path().c_str(), &status).empty());
  EXPECT_EQ(status, 0);

  std::string missing = a.path() + "/missing";
  EXPECT_TRUE(list(missing.c_str(), &status).empty());
  EXPECT_EQ(status, 8);
  ScopedEnv env("ZBXQP_TEST_EMPTY", "");
  EXPECT_TRUE(list("ZBXQP_TEST_EMPTY", &status).empty());  // read as a (missing) path
  EXPECT_EQ(status, 8);

  // Starts non-null so that the check after the failed open proves it was reset.
  ZBXQP_Listing* listing = reinterpret_cast<ZBXQP_Listing*>(1);
  EXPECT_EQ(zbxqpopd(a.path().c_str(), 'W', &listing), 6);
  EXPECT_EQ(listing, nullptr);
  EXPECT_EQ(zbxqpopd("", 'R', &listing), 6);
  EXPECT_EQ(zbxqpopd(nullptr, 'R', &listing), 6);
  EXPECT_EQ(zbxqpcld(nullptr), 2);
  char directory[8];
  EXPECT_EQ(zbxqpqdr(nullptr, directory, sizeof directory), 5);
  char name[ZBXQP_NAME_MAX + 1];
  ZBXQP_Entry* entry = nullptr;
  EXPECT_EQ(zbxqprdd(nullptr, name, &entry), 5);
}

}  // namespace
