// Hub list file: reading at start (file hubs, local hub, default hub), removing and adding hubs
// with backup and save, and finding a hub by alias.
#include "service/zwbssrv.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/zwblst.h"
#include "http/zwbdhtp.h"
#include "hub/zwbhub.h"
#include "service/zwbctl.h"
#include "service/zwbstrt.h"

namespace {

// Drives the hub list code against real files in a temporary directory: a test writes a hub file,
// calls the reading, removing or adding routine, and compares the resulting list or the exact
// bytes on disk. Lists returned by the readers belong to the test, which frees them with
// destroyList. The anchor, the file directory and several environment variables are process-wide
// state that the fixture or the test itself has to reset. The last tests check which names and
// paths the directory helpers accept.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Copies the pointers only; the hubs stay with the list. A null list gives an empty vector, so a
// size check also covers a reader that returned nothing.
std::vector<WSQL_Hub*> hubsOf(LinkedList* list) {
  std::vector<WSQL_Hub*> hubs;
  if (!list) return hubs;
  LinkedListIter iter(list);
  while (void* value = iter.Next()) hubs.push_back(static_cast<WSQL_Hub*>(value));
  return hubs;
}

// The hubs are collected into a vector before the first one is deleted, so the list is not walked
// while its values disappear. A null list is accepted.
void destroyList(LinkedList* list) {
  for (WSQL_Hub* hub : hubsOf(list)) delete hub;
  delete list;
}

// Gives each test a root directory with the service directory "www" inside it, so that tests can
// also place files in the parent or beside the service directory.
class HubListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zwbssrv_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/www";
    mkdir(dir_.c_str(), 0755);
    WSQL_SetFileDirectory(dir_.c_str());
    anchor_ = WSQL_Anchor{};
    gAnchor = &anchor_;
  }
  void TearDown() override {
    // The global points into this fixture object, so it is cleared before the object goes away.
    gAnchor = nullptr;
    // Cleared here and not in the tests, so that a test that ends early leaves nothing for the
    // next one.
    unsetenv("BQN_GLBSITES");
    unsetenv("ZWB_TASK_NAME");
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Overwrites the hub file, so a loop can call it again to start each case from the same content.
  void useFixture(const char* fixture) {
    std::ofstream(dir_ + "/zwbxhubs.xml")
        << readFile(std::string(WEBSQL_TEST_DIR) + "/fixtures/" + fixture);
  }
  // The reader takes an open file and leaves closing it to the caller. The returned list is the
  // caller's to destroy.
  LinkedList* readFixture(const char* fixture) {
    useFixture(fixture);
    FILE* file = std::fopen((dir_ + "/zwbxhubs.xml").c_str(), "r");
    LinkedList* list = WSQL_process_hub_file(&anchor_, file);
    std::fclose(file);
    return list;
  }

  std::string root_;
  std::string dir_;
  WSQL_Anchor anchor_{};
};

TEST_F(HubListTest, ReadingStopsAtAHubWithoutTrvName) {
  LinkedList* list = readFixture("three_hubs_second_bad.xml");
  std::vector<WSQL_Hub*> hubs = hubsOf(list);
  // The bad second hub ends the reading: the first hub is kept, and the third is not reached.
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_STREQ(hubs[0]->getAliasName(), "one");
  EXPECT_STREQ(hubs[0]->getTRVName(), "ip:first");
  EXPECT_STREQ(hubs[0]->getServiceName(), "first");
  // Only a query list: listed users may query, nobody may update.
  char q1[] = "q1", q2[] = "q2", other[] = "other", empty[] = "";
  // The results are 1 for a user who may query, 2 for one who may update and 3 for one who is
  // refused. The empty user is refused like an unknown one.
  EXPECT_EQ(hubs[0]->verifyUser(q1), 1);
  EXPECT_EQ(hubs[0]->verifyUser(q2), 1);
  EXPECT_EQ(hubs[0]->verifyUser(other), 3);
  EXPECT_EQ(hubs[0]->verifyUser(empty), 3);
  EXPECT_EQ(anchor_.flags & WSQL_ANCHOR_LOCAL_HUB, 0u);
  destroyList(list);
}

TEST_F(HubListTest, SoapAliasMarksTheLocalHubAndOnlyUpdateUsersCount) {
  LinkedList* list = readFixture("soap_hub.xml");
  std::vector<WSQL_Hub*> hubs = hubsOf(list);
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_STREQ(hubs[0]->getServiceName(), "soap");
  // Reading has a side effect on the anchor: this flag records that the file already describes the
  // local hub, which keeps hosted mode from adding a second one.
  EXPECT_NE(anchor_.flags & WSQL_ANCHOR_LOCAL_HUB, 0u);
  // The second hub has an empty service name, not a null pointer.
  EXPECT_STREQ(hubs[1]->getServiceName(), "");
  char admin[] = "admin", direct[] = "direct", nested[] = "nested", upper[] = "ADMIN";
  EXPECT_EQ(hubs[0]->verifyUser(admin), 2);
  EXPECT_EQ(hubs[0]->verifyUser(direct), 3);  // under Access itself: ignored
  EXPECT_EQ(hubs[0]->verifyUser(nested), 3);  // not a direct child of Update
  // User names are compared with case, unlike the aliases in searchHubList.
  EXPECT_EQ(hubs[0]->verifyUser(upper), 3);
  destroyList(list);
}

TEST_F(HubListTest, UnreadableFilesGiveNoHubs) {
  // In order: mismatched tags, a root without hubs, an empty file, and a hub without the
  // ENTERPRISE root. Each gives a null pointer, not an empty list.
  const char* texts[] = {"<ENTERPRISE><HUB></ENTERPRISE>", "<ENTERPRISE></ENTERPRISE>", "",
                         "<HUB><Alias>a</Alias><TRV_Name>t</TRV_Name></HUB>"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::ofstream(dir_ + "/bad.xml") << text;
    FILE* file = std::fopen((dir_ + "/bad.xml").c_str(), "r");
    EXPECT_EQ(WSQL_process_hub_file(&anchor_, file), nullptr);
    std::fclose(file);
  }
}

TEST_F(HubListTest, DefaultHubTakesItsServerFromTheGlbSitesFile) {
  setenv("ZWB_TASK_NAME", "mytask", 1);
  // There is no hub file in the directory yet, so the list falls back to one default hub whose
  // alias and service name both come from the task name.
  LinkedList* list = WSQL_build_hub_list(&anchor_);
  std::vector<WSQL_Hub*> hubs = hubsOf(list);
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_STREQ(hubs[0]->getTRVName(), "ip:quorvex");
  EXPECT_STREQ(hubs[0]->getAliasName(), "mytask");
  EXPECT_STREQ(hubs[0]->getServiceName(), "mytask");
  destroyList(list);

  // The sites file lives in the parent of the service directory.
  std::ofstream(root_ + "/sites.txt") << "\n\nip:myserver\nip:later\n";
  setenv("BQN_GLBSITES", "sites.txt", 1);
  list = WSQL_build_hub_list(&anchor_);
  hubs = hubsOf(list);
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_STREQ(hubs[0]->getTRVName(), "ip:myserver");
  destroyList(list);

  EXPECT_EQ(WSQL_build_hub_list(nullptr), nullptr);
}

TEST_F(HubListTest, HostedModeAddsTheLocalHubUnlessTheFileNamesOne) {
  WSQL_HubInfo info{};
  std::strcpy(info.nodeName, "HUB_NODE");
  // The lengths are carried beside the texts and must match them: 8 for "HUB_NODE" and 11 for
  // "ip:localtrv".
  info.nodeNameLength = 8;
  info.trvNameCount = 1;
  std::strcpy(info.trvNames[0].name, "ip:localtrv");
  info.trvNames[0].length = 11;
  anchor_.flags = WSQL_ANCHOR_HOSTED;
  anchor_.hubInfo = &info;

  LinkedList* only = WSQL_build_hub_list(&anchor_);
  // Without a hub file, hosted mode gives the local hub alone; the default hub of the previous
  // test does not appear.
  EXPECT_EQ(hubsOf(only).size(), 1u);
  destroyList(only);

  useFixture("three_hubs_second_bad.xml");
  LinkedList* list = WSQL_build_hub_list(&anchor_);
  std::vector<WSQL_Hub*> hubs = hubsOf(list);
  // One usable hub from the file plus the local hub, which is appended last.
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_STREQ(hubs[0]->getAliasName(), "one");
  EXPECT_STREQ(hubs[1]->getAliasName(), "HUB_NODE");
  EXPECT_STREQ(hubs[1]->getServiceName(), "soap");
  EXPECT_STREQ(hubs[1]->getTRVName(), "ip:localtrv");
  ASSERT_NE(hubs[1]->getServerPath(), nullptr);
  EXPECT_STREQ(hubs[1]->getServerPath(), "QX/DS:{SERVER=SRVR01 USER=ZWB}");
  destroyList(list);

  useFixture("soap_hub.xml");
  // Set back to the hosted bit alone, so the local hub flag can only come from the file read next.
  anchor_.flags = WSQL_ANCHOR_HOSTED;
  list = WSQL_build_hub_list(&anchor_);
  // Both hubs are from the file. A local hub added as well would make three.
  EXPECT_EQ(hubsOf(list).size(), 2u);
  destroyList(list);

  std::remove((dir_ + "/zwbxhubs.xml").c_str());
  // With neither a hub file nor host data there is nothing to build from, and the result is null.
  anchor_.hubInfo = nullptr;
  anchor_.flags = WSQL_ANCHOR_HOSTED;
  EXPECT_EQ(WSQL_build_hub_list(&anchor_), nullptr);
}

TEST_F(HubListTest, RemovingHubs) {
  const std::string original = readFile(std::string(WEBSQL_TEST_DIR) + "/fixtures/hubs3.xml");
  const std::string head = "<ENTERPRISE>\n\n";
  const std::string one = "<HUB>\n<TRV_Name>ip:one</TRV_Name>\n<Alias>one</Alias>\n</HUB>\n";
  const std::string two = "<HUB>\n<TRV_Name>ip:two</TRV_Name>\n<Alias>two</Alias>\n</HUB>\n";
  const std::string three =
      "<HUB>\n<TRV_Name>ip:three</TRV_Name>\nloose text\n<Alias>three</Alias>\n</HUB>\n";
  struct Case {
    const char* list;
    std::string expected;
  };
  // Each "#" introduces the position of a hub in the file, counted from 1. The numbers take effect
  // in ascending order only: "#1#3" removes both hubs, while "#3#1" removes the third and keeps
  // the first. A list that is empty or does not start with "#" removes nothing, yet the file is
  // still rewritten.
  const Case cases[] = {
      {"#1#3", head + two + "\n" + "loose text\n</ENTERPRISE>\n"},
      // A line without "<" inside a removed hub stays.
      {"#3#1", head + one + "\n" + two + "\n" + "loose text\n</ENTERPRISE>\n"},
      {"#2", head + one + "\n" + three + "</ENTERPRISE>\n"},
      {"", head + one + "\n" + two + "\n" + three + "</ENTERPRISE>\n"},
      {"1#2", head + one + "\n" + two + "\n" + three + "</ENTERPRISE>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    useFixture("hubs3.xml");
    EXPECT_EQ(WSQL_Remove_Hubs(c.list), 0);
    EXPECT_EQ(readFile(dir_ + "/zwbxhubs.xml"), c.expected);
    // The backup holds the bytes from before the call, even when no hub was removed. The work file
    // must be gone, since it has become the new hub file.
    EXPECT_EQ(readFile(dir_ + "/_zwbxhubs.xml~"), original);
    EXPECT_FALSE(exists(dir_ + "/_zwbxhubs.xml"));
  }
  std::remove((dir_ + "/zwbxhubs.xml").c_str());
  // With no hub file to read, the call fails with -1.
  EXPECT_EQ(WSQL_Remove_Hubs("#1"), -1);
}

// A hub list file named by a path of its own lives apart from the service directory: it is
// read, rewritten and backed up there, and the service directory is left untouched.
TEST_F(HubListTest, HubFileAsAPathOfItsOwn) {
  std::string state = root_ + "/state";
  mkdir(state.c_str(), 0755);
  std::string file = state + "/hubs.xml";
  std::ofstream(file) << readFile(std::string(WEBSQL_TEST_DIR) + "/fixtures/hubs3.xml");
  setenv("ZWB_HUB_FILE", file.c_str(), 1);
  EXPECT_EQ(WSQL_HubFilePath(), file);
  LinkedList* list = WSQL_build_hub_list(&anchor_);
  ASSERT_EQ(hubsOf(list).size(), 3u);
  destroyList(list);
  EXPECT_EQ(WSQL_Remove_Hubs("#2"), 0);
  EXPECT_EQ(readFile(file).find("ip:two"), std::string::npos);
  // The backup name is built from the file's own name, "_" in front and "~" behind, in the file's
  // own directory.
  EXPECT_NE(readFile(state + "/_hubs.xml~").find("ip:two"), std::string::npos);
  EXPECT_FALSE(exists(dir_ + "/_hubs.xml~"));
  // The fixture does not clear this variable, and later tests would otherwise keep using this
  // path.
  unsetenv("ZWB_HUB_FILE");
}

TEST_F(HubListTest, StartUpCheckOfTheHubFile) {
  std::string dirAsFile = root_ + "/adir";
  mkdir(dirAsFile.c_str(), 0755);
  std::ofstream(root_ + "/broken.xml") << "<ENTERPRISE><HUB>";
  std::ofstream(root_ + "/good.xml") << "<ENTERPRISE></ENTERPRISE>";
  struct Case {
    std::string file;
    int status;
    const char* message;  // start of the message
  };
  // A missing file is acceptable at start, as is one without hubs. Broken XML gives 6, and a path
  // that cannot be read as a file, here a directory, gives 5.
  const Case cases[] = {{root_ + "/missing.xml", 0, ""},
                        {root_ + "/good.xml", 0, ""},
                        {root_ + "/broken.xml", 6, "ZWB_HUB_FILE: "},
                        {dirAsFile, 5, "ZWB_HUB_FILE: cannot read "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    setenv("ZWB_HUB_FILE", c.file.c_str(), 1);
    std::string message;
    EXPECT_EQ(WSQL_CheckHubFile(&message), c.status);
    // rfind from position 0 tests for a prefix. For the two good files the expected prefix is
    // empty, so only their status is really checked.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  unsetenv("ZWB_HUB_FILE");
}

TEST_F(HubListTest, BackupAndSaveFailures) {
  std::ofstream(dir_ + "/hubs.xml") << "current";
  std::ofstream(dir_ + "/work.xml") << "new";
  // A backup name that is a non-empty directory cannot be replaced.
  mkdir((dir_ + "/backup").c_str(), 0755);
  std::ofstream(dir_ + "/backup/keep") << "x";
  // The arguments are the hub file, the backup name and the work file. When the backup step fails,
  // the other two must stay as they were.
  EXPECT_NE(WSQL_Backup_and_Save("hubs.xml", "backup", "work.xml"), 0);
  EXPECT_EQ(readFile(dir_ + "/hubs.xml"), "current");
  EXPECT_EQ(readFile(dir_ + "/work.xml"), "new");

  // Without a work file the hub file stays in place, and its content is also in the backup.
  EXPECT_NE(WSQL_Backup_and_Save("hubs.xml", "hubs.bak", "missing.xml"), 0);
  EXPECT_EQ(readFile(dir_ + "/hubs.xml"), "current");
  EXPECT_EQ(readFile(dir_ + "/hubs.bak"), "current");

  std::ofstream(dir_ + "/work2.xml") << "newer";
  // Here "work.xml" plays the hub file: its old content "new" replaces "current" in the backup,
  // and "newer" takes its place.
  EXPECT_EQ(WSQL_Backup_and_Save("work.xml", "hubs.bak", "work2.xml"), 0);
  EXPECT_EQ(readFile(dir_ + "/work.xml"), "newer");
  EXPECT_EQ(readFile(dir_ + "/hubs.bak"), "new");
}

TEST_F(HubListTest, AddingAHubStartsItAndRecordsItEscaped) {
  setenv("VWP_LISTEN", "127.0.0.1:0", 1);
  WSQL_InstallRequestControl();
  std::ofstream(dir_ + "/zwbxhubs.xml") << "<ENTERPRISE>\n<HUB>\n<TRV_Name>ip:one</TRV_Name>\n"
                                           "<Alias>one</Alias>\n</HUB>\n</ENTERPRISE>\n";
  // The global hub list is replaced only under its lock. The stopping mark is cleared in the same
  // step, because a set mark makes WSQL_Add_New_Hub refuse.
  WSQL_LockHubList();
  gHubList = new LinkedList(static_cast<WSQL_Lock*>(nullptr), nullptr);
  WSQL_SetHubListStopping(false);
  WSQL_UnlockHubList();

  EXPECT_EQ(WSQL_Add_New_Hub("ip:new", "NewService", "a<b&c", "1918"), 0);
  // The alias is found regardless of case: it was added as "a<b&c".
  WSQL_Hub* hub = searchHubList("A<B&C");
  ASSERT_NE(hub, nullptr);
  // The port argument "1918" is appended to the server name in brackets.
  EXPECT_STREQ(hub->getTRVName(), "ip:new[1918]");
  EXPECT_EQ(searchHubList("nobody"), nullptr);
  // The new hub goes in just before the closing ENTERPRISE tag, with "<" and "&" of the alias
  // escaped so that the file stays well-formed.
  EXPECT_EQ(readFile(dir_ + "/zwbxhubs.xml"),
            "<ENTERPRISE>\n<HUB>\n<TRV_Name>ip:one</TRV_Name>\n<Alias>one</Alias>\n</HUB>\n"
            "\n<HUB>\n<TRV_Name>ip:new[1918]</TRV_Name>\n<Service_Name>NewService"
            "</Service_Name>\n<Alias>a&lt;b&amp;c</Alias>\n</HUB>\n\n</ENTERPRISE>\n");

  // The file still reads back, the escaped alias decoded.
  FILE* file = std::fopen((dir_ + "/zwbxhubs.xml").c_str(), "r");
  LinkedList* reread = WSQL_process_hub_file(&anchor_, file);
  std::fclose(file);
  std::vector<WSQL_Hub*> read = hubsOf(reread);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_STREQ(read[1]->getAliasName(), "a<b&c");
  destroyList(reread);

  // Once the service is stopping, no hub is taken.
  WSQL_VWP_StopServer();
  // The hub's thread must have ended before its server handle is read, and before the hub is
  // deleted further down.
  pthread_join(*hub->getThreadID(), nullptr);
  EXPECT_EQ(*hub->getVWPServer(), 0u);
  EXPECT_NE(WSQL_Add_New_Hub("ip:late", "late", "late", nullptr), 0);
  EXPECT_EQ(searchHubList("late"), nullptr);

  WSQL_LockHubList();
  // The list is detached from the global under the lock and destroyed afterwards, so a search can
  // no longer find it while its hubs are deleted.
  LinkedList* list = gHubList;
  gHubList = nullptr;
  WSQL_UnlockHubList();
  destroyList(list);
  unsetenv("VWP_LISTEN");
}

}  // namespace

// The helper joins the directory and a relative name, returning 6 for a refused name and 7 for a
// buffer that is too small. "/srv/www/a.xsl" has 14 characters, so a size of 14 fails and 15, with
// the NUL, succeeds. Names with an empty part, a part starting with a dot, or ".." anywhere are
// refused, which includes "a..b".
TEST(FileDirectoryPath, ConfinesNamesToTheDirectory) {
  WSQL_SetFileDirectory("/srv/www");
  struct Case {
    const char* name;
    size_t size;
    int rc;
    const char* path;
  } cases[] = {
      {"a.xsl", 64, 0, "/srv/www/a.xsl"},
      {"sub/a.xsl", 64, 0, "/srv/www/sub/a.xsl"},
      {".hidden", 64, 6, nullptr},
      {"a/../../etc", 64, 6, nullptr},
      {"", 64, 6, nullptr},
      {nullptr, 64, 6, nullptr},
      {"a.xsl", 14, 7, nullptr},
      {"a.xsl", 15, 0, "/srv/www/a.xsl"},
      {"/etc/passwd", 64, 6, nullptr},
      {"sub//a.xsl", 64, 6, nullptr},
      {"sub/.a.part", 64, 6, nullptr},
      {"./a.xsl", 64, 6, nullptr},
      {"sub/", 64, 6, nullptr},
      {"a..b", 64, 6, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    char path[64];
    EXPECT_EQ(WSQL_FileDirectoryPath(c.name, path, c.size), c.rc);
    // The buffer is looked at only after success; it is uninitialized before the call.
    if (c.path) {
      EXPECT_STREQ(path, c.path);
    }
  }
  // With no directory set, the name comes back unchanged.
  WSQL_SetFileDirectory("");
  char path[64];
  EXPECT_EQ(WSQL_FileDirectoryPath("a.xsl", path, sizeof path), 0);
  EXPECT_STREQ(path, "a.xsl");
}

TEST_F(HubListTest, LinksLeadingOutOfTheDirectoryAreRefused) {
  mkdir((root_ + "/outside").c_str(), 0755);
  mkdir((dir_ + "/sub").c_str(), 0755);
  writeFile(root_ + "/outside/secret.txt", "secret");
  writeFile(dir_ + "/sub/page.htm", "page");
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (dir_ + "/out").c_str()), 0);
  // A relative link target is resolved from the directory that holds the link, so this one leads
  // from "www" to its sibling "outside".
  ASSERT_EQ(symlink("../outside/secret.txt", (dir_ + "/secret.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub/page.htm", (dir_ + "/page.htm").c_str()), 0);
  // The decision follows where a path really ends up. A link that stays inside is accepted. Names
  // that do not exist yet are judged as well: "out/a/b/new.txt" is refused because "out" leads
  // away, while "new/deeper.htm" passes although "new" is not there.
  struct Case {
    const char* name;
    int rc;
  } cases[] = {
      {"out/secret.txt", 6}, {"out/new.txt", 6},  {"secret.txt", 6},  {"out/a/b/new.txt", 6},
      {"page.htm", 0},       {"sub/page.htm", 0}, {"sub/new.htm", 0}, {"new/deeper.htm", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char path[512];
    EXPECT_EQ(WSQL_FileDirectoryPath(c.name, path, sizeof path), c.rc);
  }
}

TEST_F(HubListTest, HubListPathsUnderAnyName) {
  writeFile(dir_ + "/zwbxhubs.xml", "<ENTERPRISE/>");
  writeFile(dir_ + "/other.xml", "<ENTERPRISE/>");
  // A hard link shares no part of the path with the original, so it can only be recognized by the
  // identity of the file itself.
  ASSERT_EQ(link((dir_ + "/zwbxhubs.xml").c_str(), (root_ + "/hard.xml").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/zwbxhubs.xml").c_str(), (root_ + "/soft.xml").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), (root_ + "/alias").c_str()), 0);
  // The work and backup files count as hub list paths too, even before they exist; they are
  // matched by name together with their directory. The same name in the parent directory, or a
  // name that merely ends in "_zwbxhubs.xml", does not count.
  struct Case {
    std::string path;
    bool hubList;
  } cases[] = {
      {dir_ + "/zwbxhubs.xml", true},      {root_ + "/hard.xml", true},
      {root_ + "/soft.xml", true},         {dir_ + "/_zwbxhubs.xml", true},  // not there yet
      {dir_ + "/_zwbxhubs.xml~", true},    {root_ + "/alias/_zwbxhubs.xml~", true},
      {dir_ + "/other.xml", false},        {root_ + "/_zwbxhubs.xml", false},
      {dir_ + "/sub_zwbxhubs.xml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WSQL_IsHubListPath(c.path.c_str()), c.hubList);
  }
}
