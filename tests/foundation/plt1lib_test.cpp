// Outside libraries loaded on first use: binding, and the error a feature answers when its
// library cannot be loaded.
#include "foundation/platform/plt1lib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "command/cmxeditsit.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1pg.h"
#include "foundation/platform/xsl1.h"
#include "foundation/platform/zwb1soap.h"

namespace {

// A missing library and a missing function both end in the same state: ok() false, the pointer
// null and a text that begins with the library's name.
TEST(LoadedLibrary, BindsFunctionsAndNamesWhatIsMissing) {
  struct Case {
    const char* name;
    const char* soname;
    const char* function;
    const char* failure;  // start of the failure text; null: loads
  } cases[] = {
      {"present", "libc.so.6", "strlen", nullptr},
      {"no such library", "libwebsql-absent.so.0", "strlen",
       "libwebsql-absent.so.0 cannot be loaded: "},
      {"no such function", "libc.so.6", "websql_absent",
       "libc.so.6 cannot be loaded: it has no function websql_absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting named first is expected to be unset in the environment, so the soname given
    // second is the one loaded.
    PLT1_Library lib("ZWB_TEST_UNSET_LIBRARY", c.soname);
    decltype(&std::strlen) length = nullptr;
    lib.Bind(&length, c.function);
    if (c.failure == nullptr) {
      ASSERT_TRUE(lib.ok()) << lib.failure();
      ASSERT_NE(length, nullptr);
      EXPECT_EQ(length("four"), 4u);
    } else {
      // Checked only after Bind, since a library that loads can still fail there for want of the
      // function.
      EXPECT_FALSE(lib.ok());
      EXPECT_EQ(length, nullptr);
      // rfind with position 0 matches only at the start, so this is a prefix test. What follows
      // the prefix can be the system loader's own wording, which is not compared.
      EXPECT_EQ(lib.failure().rfind(c.failure, 0), 0u) << lib.failure();
    }
  }
}

TEST(LoadedLibrary, SettingNamesTheLibrary) {
  // The default, libc.so.6, would load, so a failure naming the absent library shows that the
  // setting wins over the default.
  setenv("ZWB_TEST_LIBRARY", "libwebsql-absent.so.1", 1);
  PLT1_Library lib("ZWB_TEST_LIBRARY", "libc.so.6");
  // Removed before failure() is asked, so the name must have been taken from the environment in
  // the constructor.
  unsetenv("ZWB_TEST_LIBRARY");
  EXPECT_EQ(lib.failure().rfind("libwebsql-absent.so.1 cannot be loaded: ", 0), 0u)
      << lib.failure();
}

// A library is loaded once per process, so this test program must not reach libcurl or libpq
// before this test names absent ones.
TEST(LoadedLibrary, FeatureWithoutItsLibraryAnswersItsError) {
  // All three settings must be in place before the first call below, because each feature looks
  // for its library on first use.
  setenv("ZWB_LIBCURL", "libwebsql-absent-curl.so.4", 1);
  setenv("ZWB_LIBPQ", "libwebsql-absent-pq.so.5", 1);
  setenv("ZWB_LIBXSLT", "libwebsql-absent-xslt.so.1", 1);
  // Calls pass sizeof minus 1 to leave out the terminating NUL, giving 11 bytes.
  static const char kRequest[] = "<Envelope/>";
  char* response = nullptr;
  int length = -1;
  std::string failure;
  EXPECT_EQ(ZWB1_SoapRequest("http://127.0.0.1:1/soap", kRequest, sizeof kRequest - 1, &response,
                             &length, ZWB1_SOAP_TEXT, &failure),
            ZWB1_SOAP_TRANSPORT);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(failure.rfind("the SOAP client is not available: libwebsql-absent-curl.so.4 cannot be "
                          "loaded: ",
                          0),
            0u)
      << failure;

  std::shared_ptr<DBQ1_ServerStore> store;
  std::string message;
  EXPECT_EQ(DBQ1_OpenPgStore("postgresql://127.0.0.1:1/hub", "hub", &store, &message),
            DBQ1_COMM_CANT_OPEN);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(message.rfind("no PostgreSQL client: libwebsql-absent-pq.so.5 cannot be loaded: ", 0),
            0u)
      << message;

  // With the library, a style sheet that does not exist is XSL1_NO_STYLESHEET.
  char* output = nullptr;
  // Starts at 1 so that the 0 expected below proves the failing call wrote it.
  unsigned long outputLength = 1;
  EXPECT_EQ(XSL1_Transform("absent.xsl", XSL1_ReadRule{".", nullptr}, kRequest, sizeof kRequest - 1,
                           &output, &outputLength),
            XSL1_FAILED);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(outputLength, 0u);
  unsetenv("ZWB_LIBCURL");
  unsetenv("ZWB_LIBPQ");
  unsetenv("ZWB_LIBXSLT");
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// emptiness themselves.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// As above: nothing in this program loads ICU before this test names an absent one.
TEST(LoadedLibrary, EditsitWithoutUnicodeLibraryEndsWithItsMessageAndChangesNothing) {
  setenv("ZWB_LIBICU", "libwebsql-absent-icuio.so.1", 1);
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/plt1lib_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sit.xml";
  const std::string original =
      readAll(std::string(WEBSQL_SOURCE_DIR) + "/data/examples/situation.xml");
  // Without this, an unreadable example would compare equal to an empty result and the final check
  // would prove nothing.
  ASSERT_FALSE(original.empty());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before editsit runs.
  std::ofstream(path, std::ios::binary) << original;

  std::vector<std::string> args = {"-l", path, "-p", "DESC=New"};
  std::vector<char*> argv;
  // The pointers refer to the strings' own storage, so args must neither change nor go away before
  // the call. The list starts at the first option, with no program name, and the closing null is
  // not counted in args.size().
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char> buffer(CMX_SQL_BUFFER_SIZE, '\0');
  char* sql = buffer.data();
  int callCount = 0;
  // Starts at 'N' so that 'Y' afterwards can only come from the call.
  char endFlag = 'N';
  char sendFlag = 'N';
  EXPECT_EQ(editsit(static_cast<int>(args.size()), argv.data(), &sql, nullptr, 0, &callCount,
                    &endFlag, &sendFlag),
            1);
  EXPECT_EQ(endFlag, 'Y');
  // Read through buffer and not sql, so the message has to stand at the start of the caller's
  // memory.
  EXPECT_STREQ(buffer.data(), "099E@S");
  EXPECT_EQ(errCode, 99);
  EXPECT_EQ(readAll(path), original);
  // No file named sit.xml1 may be left beside the original.
  EXPECT_NE(access((path + "1").c_str(), F_OK), 0);
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
  unsetenv("ZWB_LIBICU");
}

}  // namespace
