// The editsit command driven through a fake host: conversations with the hub (replies are
// fixtures), property validation, distribution rows, the prompt and the local file rewrite.
#include "command/cmxeditsit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"
#include "support/gcc_warnings.h"
#include "xml/zwbxmlxp.h"

// ---- The fake host ----
namespace {

// The fake extern "C" functions below share this record: displayMsg appends to it,
// getUserAuthorization answers from it, and zbxcnmnt leaves the registered module in it. One
// global instance serves the whole process, so a test sets fields such as authorized before its
// first call and reads the rest afterwards.
struct FakeHost {
  std::vector<std::string> messages;  // "ID insert..." per displayMsg call
  int authorized = 1;
  int escapeCalls = 0;
  // The pointer is stored, not the record, so the record has to outlive the registration call.
  // ModuleRegistration reads the name through it after cnt1entd has returned.
  const ZBX_ModuleRecord* module = nullptr;
};
FakeHost host;

// Values reach the hub as UTF-8 from a UTF-8 terminal.
const bool kUtf8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

}  // namespace

extern "C" int displayMsg(const char* id, char** inserts, const char* catalog, int kind,
                          int insertCount, int flags) {
  EXPECT_STREQ(catalog, "cmxeditsitErr.xml");
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(flags, 0);
  // The id and its inserts are joined with single blanks. The id 004I with the insert S becomes
  // "004I S", while a message without inserts stays a bare "020I", which is the form the prompt
  // tests compare.
  std::string text = id;
  for (int i = 0; i < insertCount; ++i) text += std::string(" ") + inserts[i];
  host.messages.push_back(text);
  return 0;
}

extern "C" int getUserAuthorization(void) { return host.authorized; }

// Doubles each double quote, so a"b becomes a""b. The caller's string is replaced by a new
// allocation, so *value has to come from malloc, and any other pointer into the old string is
// invalid afterwards.
extern "C" void escapeDoubleQuotes(char** value, int) {
  ++host.escapeCalls;
  std::string out;
  for (const char* p = *value; *p; ++p) {
    out += *p;
    if (*p == '"') out += '"';
  }
  // The old string is freed after the loop because p reads from it until the last character has
  // been copied.
  std::free(*value);
  *value = strdup(out.c_str());
}

// Trims in place: trailing blanks are overwritten with terminators and *value is moved past the
// leading ones. Afterwards *value may point into the middle of its allocation, so a caller that
// has to free the memory must keep the original pointer.
extern "C" void trimTheString(char** value) {
  char* p = *value;
  while (*p == ' ') ++p;
  // The length is taken after the leading blanks are skipped. For a string of blanks p already
  // stands on the terminator, n is 0, and the backward loop can't run in front of the string.
  size_t n = std::strlen(p);
  while (n > 0 && p[n - 1] == ' ') p[--n] = '\0';
  *value = p;
}

extern "C" int zbxcnmnt(const ZBX_ModuleRecord* record, int flags) {
  host.module = record;
  // Returning 17 only for flags equal to 0 lets one comparison in ModuleRegistration check two
  // things: the flags passed in and the result handed back by cnt1entd.
  return flags == 0 ? 17 : -1;
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that is missing or empty delivers no characters, so the result is "" in both cases.
  // Callers that must tell the two apart need fileExists or a check of their own, as reply has.
  text << in.rdbuf();
  return text.str();
}

// access follows symbolic links, so a dangling link counts as not existing. Tests that care about
// the link itself use lstat.
bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string reply(const std::string& name) {
  std::string text = readFile(std::string(WEBSQL_TEST_DIR) + "/replies/" + name);
  // A mistyped fixture name would otherwise go to the command as an empty reply and show up as a
  // confusing failure further on. EXPECT is used because ASSERT can't return from a function with
  // a result.
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// One command: the host's side of the calling protocol.
class Conversation {
 public:
  // The buffer is filled with 0x7f rather than zeros, so text() finds the end of the string only
  // where the command wrote a terminator. The argument list has no program name in front: args[0]
  // is already the first option.
  explicit Conversation(std::vector<std::string> args)
      : args_(std::move(args)), buffer_(CMX_SQL_BUFFER_SIZE, '\x7f') {
    // The loop variable must be a reference. argv_ holds pointers into the strings of args_, so
    // args_ may not change after this loop, and a copied Conversation would still point at the
    // strings of the one it was copied from.
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  // One call with the reply to the previous statement (none when null).
  int call(const char* replyText = nullptr, int status = 0) {
    // The command gets a writable copy of the reply that lives only until this call returns. A
    // missing reply is passed as a null pointer, which is different from an empty reply.
    std::string copy = replyText ? replyText : "";
    // The command receives the address of this local pointer, not of buffer_ itself. text() reads
    // buffer_, so a result is seen only if it was written into the memory supplied here.
    char* buffer = buffer_.data();
    int rc = editsit(static_cast<int>(args_.size()), argv_.data(), &buffer,
                     replyText ? copy.data() : nullptr, status, &callCount_, &endFlag_,
                     &sendFlag_);
    // The count goes up after the call, so the first call sees 0, the next one 1, and so on. It
    // goes up after a failed or final call too.
    ++callCount_;
    return rc;
  }
  int callWith(const std::string& fixture, int status = 0) {
    return call(reply(fixture).c_str(), status);
  }
  std::string text() const { return buffer_.data(); }
  char endFlag() const { return endFlag_; }
  char sendFlag() const { return sendFlag_; }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<char> buffer_;
  int callCount_ = 0;
  // Both flags keep their value from one call to the next, as the buffer does. A flag that a call
  // leaves alone therefore still shows the result of an earlier call.
  char endFlag_ = 'N';
  char sendFlag_ = 'N';
};

// The expected statements are compared byte for byte and have the situation name S built in, so
// the tests that use them must pass "-s S" or its long form.
const std::string kSelect = "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME ='S'";
const std::string kAccessSelect =
    "SELECT ACTIVATION,HUB,LOCFLAG,LSTDATE,LSTRELEASE,LSTUSRPRF,NETID,NODEL,OBJCLASS,OBJECTLOCK,"
    "OBJNAME,QIBCLASSID FROM Q9SRV.TOBJACCL WHERE OBJNAME ='S' AND SYSTEM.PARMA('QIBNODE', "
    "'QTRELLMARK', 32)";
const std::string kDelete =
    "DELETE FROM Q9SRV.TOBJACCL WHERE SYSTEM.PARMA('QIBUSER','&QIBUSER',10) AND "
    "SYSTEM.PARMA('QIBCLASSID', '5535', 4) AND OBJCLASS='5140' AND OBJNAME='S'";
// Twelve columns, which madeInsert and rowInsert follow with twelve values in the same order. The
// entry is the eighth value and lands in NODEL. The blanks before the commas belong to the
// expected text.
const std::string kInsertColumns =
    "INSERT INTO Q9SRV.TOBJACCL(ACTIVATION ,HUB ,LOCFLAG ,LSTDATE ,LSTRELEASE ,LSTUSRPRF ,NETID "
    ",NODEL ,OBJCLASS ,OBJECTLOCK ,OBJNAME ,QIBCLASSID) VALUES (";

// The set argument brings its own leading blank, and two blanks stand before WHERE. The whole
// statement sits in a CDATA section, which is why a value containing ]]> has to be split, as one
// case of PropertyValidationAndUpdate shows.
std::string update(const std::string& set) {
  return "<![CDATA[UPDATE Q9SRV.TSITDESC SET" + set +
         "  WHERE SYSTEM.PARMA('QIBUSER','&QIBUSER',10) AND SYSTEM.PARMA('QIBCLASSID', '5140', "
         "4) AND SITNAME='S']]>";
}
// An insert from the made-up row.
std::string madeInsert(const std::string& entry) {
  return kInsertColumns + "\"\" ,\"Y\" ,\"\" ,\"\" ,\"\" ,\"&QIBUSER\" ,\"\" ,\"" + entry +
         "\" ,\"5140\" ,\"\" ,\"S\" ,\"5535\")";
}
// An insert from the template row of objaccl_row.xml.
std::string rowInsert(const std::string& entry) {
  // The values A1, L, the date, V100 and NET are empty in madeInsert, so comparing with the wrong
  // helper fails. That is how a test tells whether the template row was used or a row was made up.
  return kInsertColumns +
         "\"A1\" ,\"Y\" ,\"L\" ,\"1261223000000000\" ,\"V100\" ,\"&QIBUSER\" ,\"NET\" ,\"" + entry +
         "\" ,\"5140\" ,\"\" ,\"S\" ,\"5535\")";
}

const std::string kSuccess = "005I@S@2@S@HP";

class EditsitTest : public ::testing::Test {
 protected:
  // The host record is global and outlives a single test, so it is replaced here before each one.
  // Tests that loop over cases get this once for the whole loop, not once per case.
  void SetUp() override { host = FakeHost(); }
};

// ---- Conversations ----

struct Step {
  const char* fixture;  // reply passed into this call; null for none
  int status;           // responseStatus of this call
  std::string text;     // the statement or descriptor handed back
  char sendFlag;        // expected sendFlag, or '-' when not checked
  // 0 in all steps that hand back a statement. A nonzero code appears only in a closing step that
  // refuses or reports a failure.
  int rc;
};

// The position of a step carries meaning: the loop expects endFlag 'Y' exactly at the last entry
// of steps and 'N' before it. A case cut short by one step therefore fails.
struct ConversationCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Step> steps;  // the last one ends the command
};

// With a distribution the order is: situation select, access-list select, update if another
// property was given, delete if a usable row came back, then one insert per entry. Without a
// usable row the delete is left out and the inserts use made-up values.
TEST_F(EditsitTest, ConversationsWithTheHub) {
  // DISTRIBUTION stands before DESC here, yet the expected update still comes before the delete
  // and the insert. The order of the pairs doesn't decide the order of the statements.
  const std::vector<std::string> both = {"-s", "S", "-f", "-p", "DISTRIBUTION=A", "DESC=x"};
  // An insert handed back with sendFlag 'N' has more inserts behind it. The content of the reply
  // passed in after it isn't examined, but a nonzero status is, as status 150 shows by ending with
  // 014E@C. For example "A, B ,,C" is trimmed to A, B and C, which gives the flags N, N, Y, and
  // the reply after C is the one examined.
  const ConversationCase cases[] = {
      {"description only",
       {"-s", "S", "-f", "-p", "DESC=x"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, update(" TEXT=N\"x\""), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"distribution, usable row",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A,B"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_row.xml", 0, kDelete, 'Y', 0},
        {"done.xml", 0, rowInsert("A"), 'N', 0},
        {"done.xml", 0, rowInsert("B"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"distribution, no row",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A,B"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_none.xml", 0, madeInsert("A"), 'N', 0},
        {"done.xml", 0, madeInsert("B"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"distribution, only a row of another class",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_dummy.xml", 0, madeInsert("A"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"distribution, row with too few columns",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_short.xml", 0, madeInsert("A"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"both",
       both,
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_row.xml", 0, update(" TEXT=N\"x\""), 'Y', 0},
        {"done.xml", 0, kDelete, 'Y', 0},
        {"done.xml", 0, rowInsert("A"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"both, no row",
       {"-s", "S", "-f", "-p", "DESC=x", "DISTRIBUTION=A"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_none.xml", 0, update(" TEXT=N\"x\""), 'Y', 0},
        {"done.xml", 0, madeInsert("A"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"situation missing",
       {"-s", "S", "-f", "-p", "DESC=x"},
       {{nullptr, 0, kSelect, 'Y', 0}, {"sit_missing.xml", 0, "003E@S@2@S@HP", '-', 9}}},
      {"situation missing, distribution",
       both,
       {{nullptr, 0, kSelect, 'Y', 0}, {"sit_missing.xml", 0, "003E@S@2@S@HP", '-', 9}}},
      {"failed exchange on the select",
       {"-s", "S", "-f", "-p", "DESC=x"},
       {{nullptr, 0, kSelect, 'Y', 0}, {"sit_found.xml", 1, "014E@C", '-', 4}}},
      {"failed exchange on an insert",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A,B"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_none.xml", 0, madeInsert("A"), 'N', 0},
        {"done.xml", 150, "014E@C", '-', 4}}},
      {"update refused",
       {"-s", "S", "-f", "-p", "DESC=x"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, update(" TEXT=N\"x\""), 'Y', 0},
        {"not_result.xml", 0, "009E@S@1@S", '-', 7}}},
      {"delete refused",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_row.xml", 0, kDelete, 'Y', 0},
        {"not_result.xml", 0, "009E@S@1@S", '-', 7}}},
      {"last insert refused, middle reply not examined",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A,B"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_none.xml", 0, madeInsert("A"), 'N', 0},
        {"not_result.xml", 0, madeInsert("B"), 'Y', 0},
        {"not_result.xml", 0, "009E@S@1@S", '-', 7}}},
      {"access-list rows unreadable",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_broken.xml", 0, "009E@S@1@S", '-', 8}}},
      {"empty distribution deletes and inserts nothing",
       {"-s", "S", "-f", "-p", "DISTRIBUTION="},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_row.xml", 0, kDelete, 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"blank distribution",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=   "},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_row.xml", 0, kDelete, 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"distribution of empty pieces",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=, ,"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_row.xml", 0, kDelete, 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"pieces trimmed, empty piece dropped",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=A, B ,,C"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_none.xml", 0, madeInsert("A"), 'N', 0},
        {"done.xml", 0, madeInsert("B"), 'N', 0},
        {"done.xml", 0, madeInsert("C"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
      {"entry with a double quote",
       {"-s", "S", "-f", "-p", "DISTRIBUTION=a\"b"},
       {{nullptr, 0, kSelect, 'Y', 0},
        {"sit_found.xml", 0, kAccessSelect, 'Y', 0},
        {"objaccl_none.xml", 0, madeInsert("a\"\"b"), 'Y', 0},
        {"done.xml", 0, kSuccess, '-', 0}}},
  };
  for (const ConversationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation(c.args);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("call " + std::to_string(i));
      // A step without a fixture has to go through call with a null pointer, because callWith
      // would try to read a file.
      int rc = step.fixture ? conversation.callWith(step.fixture, step.status)
                            : conversation.call(nullptr, step.status);
      EXPECT_EQ(rc, step.rc);
      EXPECT_EQ(conversation.text(), step.text);
      EXPECT_EQ(conversation.endFlag(), i + 1 == c.steps.size() ? 'Y' : 'N');
      // Closing steps hand back a descriptor instead of a statement, and they carry '-' so that
      // the flag isn't compared.
      if (step.sendFlag != '-') {
        EXPECT_EQ(conversation.sendFlag(), step.sendFlag);
      }
    }
    // The messages pile up over all cases of this test, because SetUp ran only once. A message
    // from one case would make the check fail in the later ones too.
    EXPECT_TRUE(host.messages.empty()) << "--force shows no prompt";
  }
}

// The entries run from N0 to N24. Only the last insert may carry 'Y', so the command has to keep
// the whole list and its position in it across 26 calls after the two selects have been handed
// out.
TEST_F(EditsitTest, MoreThanTwentyEntriesAreAllInserted) {
  std::string list;
  WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
  for (int i = 0; i < 25; ++i) list += (i ? "," : "") + std::string("N") + std::to_string(i);
  WEBSQL_RESTRICT_FALSE_POSITIVE_END
  Conversation conversation({"-s", "S", "-f", "-p", "DISTRIBUTION=" + list});
  conversation.call();
  conversation.callWith("sit_found.xml");
  conversation.callWith("objaccl_none.xml");
  // The text is checked before the next call because the access-list reply has already produced
  // the insert for N0. Each done.xml then brings the following insert, and the 25th brings the
  // success descriptor.
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
    EXPECT_EQ(conversation.text(), madeInsert("N" + std::to_string(i)));
    WEBSQL_RESTRICT_FALSE_POSITIVE_END
    EXPECT_EQ(conversation.sendFlag(), i == 24 ? 'Y' : 'N');
    conversation.callWith("done.xml");
  }
  EXPECT_EQ(conversation.text(), kSuccess);
  EXPECT_EQ(conversation.endFlag(), 'Y');
}

// The command keeps its progress between calls, so leftovers could leak into a later conversation.
// Here they would show as TEXT=N"old" in the update or as inserts for A and B after it. The second
// round checks that a completed conversation leaves nothing behind either.
TEST_F(EditsitTest, EachFirstCallStartsFromFreshState) {
  // An abandoned conversation halfway through the inserts, then two complete ones.
  Conversation abandoned({"-s", "S", "-f", "-p", "DISTRIBUTION=A,B", "DESC=old"});
  abandoned.call();
  abandoned.callWith("sit_found.xml");
  abandoned.callWith("objaccl_none.xml");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Conversation conversation({"-s", "S", "-f", "-p", "ADVICE=y"});
    EXPECT_EQ(conversation.call(), 0);
    EXPECT_EQ(conversation.text(), kSelect);
    conversation.callWith("sit_found.xml");
    EXPECT_EQ(conversation.text(), update(" ADVISE=N\"y\""));
    conversation.callWith("done.xml");
    EXPECT_EQ(conversation.text(), kSuccess);
    // errCode is a global shared by all conversations, and other tests leave values such as 2 or
    // 11 in it. A complete run has to end with 0.
    EXPECT_EQ(errCode, 0);
  }
}

// The unknown property FOO ends the command on the first call. A further call must return nonzero
// and give an empty text even though its reply is a good one.
TEST_F(EditsitTest, CallAfterTheEndDoesNothing) {
  Conversation conversation({"-s", "S", "-p", "FOO=1"});
  conversation.call();
  ASSERT_EQ(conversation.endFlag(), 'Y');
  EXPECT_NE(conversation.callWith("done.xml"), 0);
  // The same buffer is passed again, so an empty text means that the second call cleared what the
  // refusal had written there.
  EXPECT_EQ(conversation.text(), "");
  EXPECT_EQ(conversation.endFlag(), 'Y');
}

// ---- First call: options and refusals ----

std::vector<std::string> tracesOf(const std::function<void()>& run) {
  std::vector<std::string> lines;
  // The trace mask is process-wide, so the old value is kept and put back after the run. Otherwise
  // later tests would trace everything.
  unsigned mask = TRX1_GetMask();
  TRX1_SetMask(TRX1_ALL);
  // The lambda captures nothing, so it can convert to a plain function pointer, and the vector
  // travels through the context argument. Each line is copied into a std::string at once and
  // needn't outlive the callback.
  TRX1_SetSink([](void* context, const char* line) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  }, &lines);
  run();
  // The sink holds the address of the local vector, so it has to be removed before this function
  // returns.
  TRX1_SetSink(nullptr, nullptr);
  TRX1_SetMask(mask);
  return lines;
}

// Looks for a substring, so the expected text may be just a part of a trace line. An empty list
// gives false.
bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(EditsitTest, FirstCallRefusals) {
  std::vector<std::string> eightPairs = {"-s", "S", "-p"};
  // All eight pairs name DESC, so the limit of seven counts pairs as given, not distinct
  // properties.
  for (int i = 0; i < 8; ++i) eightPairs.push_back("DESC=" + std::to_string(i));
  std::vector<std::string> longValue = {"-s", "S", "-p", "DESC=" + std::string(2048, 'v')};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string descriptor;
    int rc;
    const char* trace;
  };
  // Some refusals share a descriptor. A trailing -s without a name is treated like no -s at all
  // and gives 006E, and the pair "=1" has an empty name and counts as no pair, so it gives 001E
  // like a missing -p.
  const Case cases[] = {
      {"both -s and -l", {"-s", "S", "-l", "F", "-p", "A=1"}, "006E@S", 1,
       "Either a -s or a -l option must be specified"},
      {"neither", {"-p", "A=1"}, "006E@S", 1, "Either a -s or a -l option must be specified"},
      {"-s without a name", {"-p", "DESC=1", "-s"}, "006E@S", 1, nullptr},
      {"no -p", {"-s", "S"}, "001E@S", 1,
       "The -p parameter must be given with one or more name=value pairs."},
      {"only an empty name", {"-s", "S", "-p", "=1"}, "001E@S", 1, nullptr},
      {"-l without -p", {"-l", "F"}, "001E@S", 1, nullptr},
      {"column name as property", {"-s", "S", "-p", "TEXT=abc"}, "019E@S", 1,
       "Property name [TEXT] is invalid"},
      {"eight pairs", eightPairs, "023E@S", 1, "More than 7 NAME=VALUE pairs"},
      {"single quote in the name", {"-s", "O'Brien", "-p", "DESC=x"}, "023E@S", 1,
       "contains a quote character"},
      {"double quote in the name", {"-s", "a\"b", "-p", "DESC=x"}, "023E@S", 1,
       "contains a quote character"},
      {"value of 2048 characters", longValue, "023E@S", 1, "longer than 2047 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation(c.args);
    int rc = 0;
    // rc is captured by reference because tracesOf returns the trace lines and has no other way to
    // hand out the result of the call.
    auto traces = tracesOf([&] { rc = conversation.call(); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(conversation.text(), c.descriptor);
    EXPECT_EQ(conversation.endFlag(), 'Y');
    if (c.trace) {
      EXPECT_TRUE(anyContains(traces, c.trace)) << c.trace;
    }
  }
}

// The accepted side of the limits in FirstCallRefusals: six ADVICE pairs and one DESC make seven,
// and the value has 2047 characters, one fewer than the refused length.
TEST_F(EditsitTest, SevenPairsAndA2047CharacterValueAreAccepted) {
  std::vector<std::string> args = {"-s", "S", "-f", "-p"};
  for (int i = 0; i < 6; ++i) args.push_back("ADVICE=" + std::to_string(i));
  args.push_back("DESC=" + std::string(2047, 'v'));
  Conversation conversation(args);
  EXPECT_EQ(conversation.call(), 0);
  EXPECT_EQ(conversation.text(), kSelect);
  conversation.callWith("sit_found.xml");
  EXPECT_NE(conversation.text().find("TEXT=N\"" + std::string(2047, 'v') + "\""),
            std::string::npos);
}

// The arguments are valid, so the missing authorization is the only thing left to refuse. The
// command ends on the first call, before the situation select is handed out.
TEST_F(EditsitTest, NotAuthorisedStopsBeforeAnyStatement) {
  host.authorized = 0;
  Conversation conversation({"-s", "S", "-p", "DESC=x"});
  EXPECT_EQ(conversation.call(), 2);
  EXPECT_EQ(conversation.text(), "002E@S");
  EXPECT_EQ(conversation.endFlag(), 'Y');
  EXPECT_EQ(errCode, 2);
}

TEST_F(EditsitTest, OptionWalk) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // This member hides the update helper only inside the struct. The initialisers below stand
    // outside it and still call the helper.
    std::string update;
  };
  // Every case contains a form of the force option, since otherwise the second call would prompt
  // and read stdin. In FORMULA=a=b the split is at the first equals sign, leaving a=b as the
  // value.
  const Case cases[] = {
      {"pairs end at the next option", {"-p", "desc=x", "-s", "S", "-f"}, update(" TEXT=N\"x\"")},
      {"options in any case",
       {"--SITUATION", "S", "--Force", "--PROPERTIES", "Description=x"},
       update(" TEXT=N\"x\"")},
      {"--property long form", {"-s", "S", "-F", "--property", "ADVICE=a"},
       update(" ADVISE=N\"a\"")},
      {"a second -p adds pairs",
       {"-s", "S", "-f", "-p", "DESC=x", "-p", "ADVICE=y"},
       update(" TEXT=N\"x\" , ADVISE=N\"y\"")},
      {"value holds further equals signs", {"-s", "S", "-f", "-p", "FORMULA=a=b"},
       update(" PDT=N\"a=b\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation(c.args);
    EXPECT_EQ(conversation.call(), 0);
    EXPECT_EQ(conversation.text(), kSelect);
    conversation.callWith("sit_found.xml");
    EXPECT_EQ(conversation.text(), c.update);
  }
}

// ---- Property validation and the update statement ----

TEST_F(EditsitTest, PropertyValidationAndUpdate) {
  struct Case {
    std::vector<std::string> pairs;
    std::string result;  // the SET part of the update, or the descriptor of the refusal
  };
  // INTERVAL takes up to three digits, a slash and exactly six digits. An empty first part becomes
  // "0", leading zeros are kept, and 0001 is refused for its length. In the second part 235959 is
  // the highest accepted value, while 240000, 006000 and 000060 each exceed one of the limits 23,
  // 59 and 59. A DISTRIBUTION pair adds nothing to the SET part, not even a stray comma.
  const Case cases[] = {
      {{"DESC=Disk full", "INTERVAL=000/001500"},
       " TEXT=N\"Disk full\" , REEV_DAYS=\"000\" ,REEV_TIME=\"001500\""},
      {{"INTERVAL=/000100"}, " REEV_DAYS=\"0\" ,REEV_TIME=\"000100\""},
      {{"INTERVAL=999/235959"}, " REEV_DAYS=\"999\" ,REEV_TIME=\"235959\""},
      {{"INTERVAL=001/240000"}, "016E@S"},
      {{"INTERVAL=1/006000"}, "016E@S"},
      {{"INTERVAL=1/000060"}, "016E@S"},
      {{"INTERVAL=1/0015"}, "016E@S"},
      {{"INTERVAL=1/0000001"}, "016E@S"},
      {{"INTERVAL=1000/000000"}, "016E@S"},
      {{"INTERVAL=-1/000000"}, "016E@S"},
      {{"INTERVAL=1/00a000"}, "016E@S"},
      {{"INTERVAL=15"}, "016E@S"},
      {{"INTERVAL=0001/000000"}, "016E@S"},
      {{"RUNONSTART=Yes"}, " AUTOSTART=\"*YES\""},
      {{"RUNONSTART=NO"}, " AUTOSTART=\"*NO\""},
      {{"RUNONSTART=true"}, "024E@S"},
      {{"RUNONSTART="}, "024E@S"},
      {{"ACTION="}, " CMD=N\"*NONE\""},
      {{"ACTION=run it"}, " CMD=N\"run it\""},
      {{"FORMULA="}, "022E@S"},
      {{"FORMULA=a > 1"}, " PDT=N\"a > 1\""},
      {{"ADVICE=call"}, " ADVISE=N\"call\""},
      {{"DESCRIPTION=d"}, " TEXT=N\"d\""},
      {{"CMD=x"}, "019E@S"},
      {{"DESC=x", "BAD=1"}, "019E@S"},
      {{"DESC=x", "DISTRIBUTION=A"}, " TEXT=N\"x\""},
      {{"DISTRIBUTION=A", "DESC=x"}, " TEXT=N\"x\""},
      {{"DESC=x", "DISTRIBUTION=A", "DISTRIBUTION=B"}, " TEXT=N\"x\""},
      {{"DESC=x", "DISTRIBUTION=A", "ADVICE=y"}, " TEXT=N\"x\" , ADVISE=N\"y\""},
      {{"DESC=say \"hi\""}, " TEXT=N\"say \"\"hi\"\"\""},
      {{"DESC=a]]>b"}, " TEXT=N\"a]]]]><![CDATA[>b\""},
      {{"DESC=\xC3\xA9t\xC3\xA9"}, " TEXT=N\"\xC3\xA9t\xC3\xA9\""},
  };
  // The last case passes UTF-8 bytes as a terminal would, which needs the locale set during static
  // initialization. Where C.UTF-8 isn't available, the test stops here.
  ASSERT_TRUE(kUtf8Locale);
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& p : c.pairs) label += p + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {"-s", "S", "-f", "-p"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    Conversation conversation(args);
    int rc = conversation.call();
    // An '@' marks a refusal descriptor. This works because no accepted SET part in the table
    // contains one, so a new case with '@' in its value would take the wrong branch.
    if (c.result.find('@') != std::string::npos) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(conversation.text(), c.result);
      EXPECT_EQ(conversation.endFlag(), 'Y');
      continue;
    }
    ASSERT_EQ(conversation.text(), kSelect);
    conversation.callWith("sit_found.xml");
    // With a DISTRIBUTION pair the access-list select comes between the situation select and the
    // update. It is answered with no rows, and the update still comes before the inserts.
    if (conversation.text() == kAccessSelect) conversation.callWith("objaccl_none.xml");
    EXPECT_EQ(conversation.text(), update(c.result));
  }
}

// With no other property the access-list reply leads straight to an insert, so no UPDATE with an
// empty SET part is produced.
TEST_F(EditsitTest, DistributionAloneGivesNoUpdate) {
  Conversation conversation({"-s", "S", "-f", "-p", "DISTRIBUTION=A", "DISTRIBUTION=B"});
  conversation.call();
  conversation.callWith("sit_found.xml");
  conversation.callWith("objaccl_none.xml");
  // The later pair replaces the earlier one.
  EXPECT_EQ(conversation.text(), madeInsert("B"));
}

TEST_F(EditsitTest, TemplateRowTakesTheWholeDistributionInNodel) {
  // Made-up rows carry the whole DISTRIBUTION value in NODEL until each insert puts its entry.
  Conversation conversation({"-s", "S", "-f", "-p", "DISTRIBUTION=A,B"});
  conversation.call();
  conversation.callWith("sit_found.xml");
  conversation.callWith("objaccl_row.xml");
  ASSERT_EQ(conversation.text(), kDelete);
  conversation.callWith("done.xml");
  EXPECT_EQ(conversation.text(), rowInsert("A"));
  EXPECT_EQ(conversation.text().find("OLD_LIST"), std::string::npos);
  EXPECT_EQ(conversation.text().find("JOE"), std::string::npos);
  EXPECT_EQ(conversation.text().find("1111"), std::string::npos);
}

// ---- The prompt ----

class PromptTest : public EditsitTest {
 protected:
  void TearDown() override {
    // stdin stays redirected for the whole process. Pointing it at /dev/null closes the answer
    // file before it is removed and gives any later read an end of input instead of a wait.
    std::freopen("/dev/null", "r", stdin);
    std::remove(path_.c_str());
  }
  // The file is this process's own: other runs of the test share the temporary directory.
  void answer(const std::string& input) {
    const std::string& path = path_;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before freopen reads it.
    std::ofstream(path, std::ios::binary) << input;
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  }
  std::string path_ = ::testing::TempDir() + "/editsit_answers_" + std::to_string(getpid());
};

TEST_F(PromptTest, Answers) {
  struct Case {
    const char* name;
    std::string input;
    bool goesOn;
    std::vector<std::string> messages;
  };
  // The question 004I is shown once, and each unusable line adds one 020I. The input x, empty
  // line, q, Y therefore gives three of them before the command goes on. End of input counts as a
  // no.
  const Case cases[] = {
      {"Y", "Y\n", true, {"004I S"}},
      {"y", "y\n", true, {"004I S"}},
      {"a word starting with Y", "Yes please\n", true, {"004I S"}},
      {"N", "N\n", false, {"004I S"}},
      {"n", "n\n", false, {"004I S"}},
      {"other characters repeat the question", "x\n\nq\nY\n", true,
       {"004I S", "020I", "020I", "020I"}},
      {"end of input", "", false, {"004I S"}},
      {"end of input after a wrong answer", "x\n", false, {"004I S", "020I"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran once for the whole loop, so the messages of the previous case have to be cleared
    // here.
    host = FakeHost();
    answer(c.input);
    Conversation conversation({"-s", "S", "-p", "DESC=x"});
    conversation.call();
    // The first call only hands out the select. The question comes when the reply shows that the
    // situation exists.
    EXPECT_TRUE(host.messages.empty());
    int rc = 0;
    auto traces = tracesOf([&] { rc = conversation.callWith("sit_found.xml"); });
    // Answering no isn't an error: the command ends with return code 0 and an empty text, and only
    // the trace tells why.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(host.messages, c.messages);
    if (c.goesOn) {
      EXPECT_EQ(conversation.text(), update(" TEXT=N\"x\""));
      EXPECT_EQ(conversation.endFlag(), 'N');
    } else {
      EXPECT_EQ(conversation.text(), "");
      EXPECT_EQ(conversation.endFlag(), 'Y');
      EXPECT_TRUE(anyContains(traces, "Because of user option, Situation is not updated"));
    }
  }
}

// The input holds a single y. A second question would meet the end of input and stop the command,
// so reaching kSuccess also shows that it was asked once.
TEST_F(PromptTest, AskedOnceBeforeTheFirstChange) {
  answer("y\n");
  Conversation conversation({"-s", "S", "-p", "DISTRIBUTION=A,B", "DESC=x"});
  conversation.call();
  conversation.callWith("sit_found.xml");
  EXPECT_TRUE(host.messages.empty()) << "no prompt before the reads";
  conversation.callWith("objaccl_row.xml");
  EXPECT_EQ(host.messages, std::vector<std::string>{"004I S"});
  // The access-list reply has already brought the update. These three replies bring the delete and
  // the inserts for A and B, and the fourth one below brings the success descriptor.
  for (int i = 0; i < 3; ++i) conversation.callWith("done.xml");
  conversation.callWith("done.xml");
  EXPECT_EQ(conversation.text(), kSuccess);
  EXPECT_EQ(host.messages.size(), 1u);
}

// ---- Module registration ----

TEST_F(EditsitTest, ModuleRegistration) {
  EXPECT_EQ(cnt1entd(), 17);
  ASSERT_NE(host.module, nullptr);
  EXPECT_STREQ(host.module->name, "editsit");
}

// ---- Local situation file ----

class LocalFileTest : public EditsitTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the host reset has to be called explicitly.
    EditsitTest::SetUp();
    dir_ = ::testing::TempDir() + "/editsit_local_" + std::to_string(getpid());
    std::string command = "mkdir -p '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    // Removes whatever the tests left in the directory, including subdirectories and links. rm
    // deletes the links themselves and doesn't follow them.
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // Copies a fixture (or writes a text) into the work directory; returns its path.
  std::string place(const std::string& source, const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << readFile(source);
    return path;
  }
  std::string example() {
    // The file is written anew under the same name each time, so each call returns the shipped
    // content, whatever an earlier run did to sit.xml.
    return place(std::string(WEBSQL_SOURCE_DIR) + "/data/examples/situation.xml", "sit.xml");
  }
  // A local file needs no hub, so the command has to finish in one call, whether it succeeds or
  // refuses. No force option is passed, because no prompt is expected in this mode.
  int run(const std::string& path, std::vector<std::string> pairs, std::string* descriptor) {
    std::vector<std::string> args = {"-l", path, "-p"};
    args.insert(args.end(), pairs.begin(), pairs.end());
    Conversation conversation(args);
    int rc = conversation.call();
    EXPECT_EQ(conversation.endFlag(), 'Y');
    *descriptor = conversation.text();
    return rc;
  }
  std::string dir_;
};

// Element name to value of the situation row of a file.
std::map<std::string, std::string> rowOf(const std::string& path) {
  std::map<std::string, std::string> values;
  // The text is declared before the parser and so is destroyed after it, staying valid while the
  // nodes are read.
  std::string text = readFile(path);
  ZWB_XML xml;
  EXPECT_EQ(xml.parseMessage(text.data(), static_cast<unsigned int>(text.size())), 0) << path;
  ZWB_DOMNode* table = xml.getFirstChild();
  // The EXPECT above doesn't stop the function, so a file without a table or row has to be caught
  // here. It gives an empty map, which then fails the caller's comparison.
  if (table == nullptr || table->getFirstChild() == nullptr) return values;
  ZWB_DOMNode* row = table->getFirstChild();
  // The walk is driven by the parent: the next child is asked of the row, not of the current
  // child.
  for (ZWB_DOMNode* c = row->getFirstChild(); c != nullptr; c = row->getNextChild()) {
    // An element without content can return a null value, from which no std::string may be built,
    // so it is recorded as "".
    values[c->getName()] = c->getValue() ? c->getValue() : "";
  }
  return values;
}

TEST_F(LocalFileTest, RewritesTheShippedExample) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
    std::map<std::string, std::string> changed;
  };
  const Case cases[] = {
      {"description", {"DESC=New"}, {{"TEXT", "New"}}},
      {"interval", {"INTERVAL=001/000500"}, {{"REEV_DAYS", "001"}, {"REEV_TIME", "000500"}}},
      {"all properties",
       {"DESC=d", "FORMULA=f", "ADVICE=a", "ACTION=", "RUNONSTART=no", "DISTRIBUTION=L1,L2",
        "INTERVAL=/000030"},
       {{"TEXT", "d"},
        {"PDT", "f"},
        {"ADVISE", "a"},
        {"CMD", "*NONE"},
        {"AUTOSTART", "*NO"},
        {"DISTRIBUTION", "L1,L2"},
        {"REEV_DAYS", "0"},
        {"REEV_TIME", "000030"}}},
      {"markup in values parses back",
       {"DISTRIBUTION=A&B<C>", "DESC=x]]>y<z>&", "ADVICE=]]>]]>"},
       {{"DISTRIBUTION", "A&B<C>"}, {"TEXT", "x]]>y<z>&"}, {"ADVISE", "]]>]]>"}}},
      {"later pair wins", {"DESC=first", "DESC=second"}, {{"TEXT", "second"}}},
      {"non-ASCII value", {"DESC=\xC3\xA9t\xC3\xA9"}, {{"TEXT", "\xC3\xA9t\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = example();
    std::map<std::string, std::string> expected = rowOf(path);
    // This also guards the expectations below. A misspelled name in changed would add a 29th key
    // to the map, and the comparison with the rewritten row would fail.
    ASSERT_EQ(expected.size(), 28u);
    for (const auto& [name, value] : c.changed) expected[name] = value;

    std::string descriptor;
    EXPECT_EQ(run(path, c.pairs, &descriptor), 0);
    EXPECT_EQ(descriptor, "008I@S@1@" + path);
    // The return code is 0, but errCode holds 8, the number of the closing message 008I, even
    // though the rewrite succeeded.
    EXPECT_EQ(errCode, 8);
    EXPECT_EQ(rowOf(path), expected);
    // The new content goes through a copy named after the file with a "1" appended. After a
    // successful run that name must be gone.
    EXPECT_FALSE(fileExists(path + "1"));

    // One tag or value per line, starting with the table's start tag, 28 elements.
    std::istringstream lines(readFile(path));
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "<TABLE>");
    EXPECT_EQ(all.back(), "</TABLE>");
    int starts = 0;
    // Skips the first two and the last two lines, which hold the tags of the table and the row.
    // The bound is written as i + 2 < size because size - 2 would wrap around for a very short
    // file.
    for (size_t i = 2; i + 2 < all.size(); ++i) {
      // Counts lines that begin with '<' but are neither end tags nor CDATA values, so what
      // remains are the start tags of the elements.
      if (all[i].rfind("<", 0) == 0 && all[i].rfind("</", 0) != 0 &&
          all[i].rfind("<![CDATA[", 0) != 0) {
        ++starts;
      }
    }
    EXPECT_EQ(starts, 28);
  }
}

// Shows the three forms of an element: a text column in CDATA, a plain value on its own line, and
// an empty element with no value line between its tags.
TEST_F(LocalFileTest, TextColumnsAreWrittenAsCdata) {
  std::string path = example();
  std::string descriptor;
  ASSERT_EQ(run(path, {"DESC=New"}, &descriptor), 0);
  std::string text = readFile(path);
  EXPECT_NE(text.find("<TEXT>\n<![CDATA[New]]>\n</TEXT>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<AUTOSTART>\n*YES\n</AUTOSTART>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<DESTNODE>\n</DESTNODE>\n"), std::string::npos) << text;
}

TEST_F(LocalFileTest, RefusedFilesStayUntouched) {
  const std::string files = std::string(WEBSQL_TEST_DIR) + "/files/";
  struct Case {
    const char* name;
    std::string fixture;  // empty: an empty file
    std::string descriptorPrefix;
    int rc;
    bool withPath;
  };
  // The return code separates two kinds of refusal: 6 for well-formed input whose row has the
  // wrong shape, and 8 for input that is empty or can't be parsed. Only the second kind names the
  // file in its descriptor.
  const Case cases[] = {
      {"27 elements", files + "row27.xml", "007E@S", 6, false},
      {"29 elements", files + "row29.xml", "007E@S", 6, false},
      {"foreign element", files + "foreign.xml", "007E@S", 6, false},
      {"no ROW", files + "norow.xml", "007E@S", 6, false},
      {"not XML", files + "notxml.xml", "010E@S@1@", 8, true},
      {"empty file", "", "021E@C@1@", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/target.xml";
    std::string original = c.fixture.empty() ? "" : readFile(c.fixture);
    std::ofstream(path, std::ios::binary) << original;
    std::string descriptor;
    EXPECT_EQ(run(path, {"DESC=New"}, &descriptor), c.rc);
    EXPECT_EQ(descriptor, c.descriptorPrefix + (c.withPath ? path : ""));
    // A refusal must leave both the content and the directory as they were, with no copy behind.
    EXPECT_EQ(readFile(path), original);
    EXPECT_FALSE(fileExists(path + "1"));
  }
}

TEST_F(LocalFileTest, MissingFileAndUnwritableCopy) {
  std::string descriptor;
  std::string missing = dir_ + "/none.xml";
  EXPECT_EQ(run(missing, {"DESC=New"}, &descriptor), 9);
  EXPECT_EQ(descriptor, "011E@C@1@" + missing);
  EXPECT_EQ(errCode, 11);

  // The copy's name is taken by a directory: the copy cannot be created.
  std::string path = example();
  std::string original = readFile(path);
  // A directory can't be replaced by opening a file of that name, so creating the copy fails for
  // root as well, where permission bits might not stop it.
  std::string command = "mkdir '" + path + "1'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(run(path, {"DESC=New"}, &descriptor), 8);
  EXPECT_EQ(descriptor, "013E@C");
  EXPECT_EQ(readFile(path), original);
}

TEST_F(LocalFileTest, BytesThatAreNotUtf8AreRefused) {
  const std::string valid = readFile(example());
  // The added 9 is the length of "<![CDATA[", so the position is the first character of the
  // description. The search starts at the TEXT tag to pass over earlier CDATA sections.
  const size_t text = valid.find("<![CDATA[", valid.find("<TEXT>")) + 9;
  // The 9 has already been added, so a failed search shows up as npos + 9, which wraps around to
  // 8. Comparing with plain npos would miss it.
  ASSERT_NE(text, std::string::npos + 9);
  struct Case {
    const char* name;
    std::string bytes;  // put at the start of the description
  };
  // Each entry breaks a different rule of UTF-8: E9 starts a three-byte sequence that ordinary
  // text interrupts, C0 AF spells '/' in two bytes, ED A0 80 encodes the surrogate U+D800, E2 82
  // lacks its third byte, and F5 lies above the highest lead byte.
  const Case cases[] = {
      {"Latin-1 letter", "caf\xE9"},         {"overlong slash", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"}, {"cut sequence", "\xE2\x82"},
      {"byte above F4", "\xF5\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/latin.xml";
    std::string original = valid;
    original.insert(text, c.bytes);
    std::ofstream(path, std::ios::binary) << original;
    std::string descriptor;
    EXPECT_EQ(run(path, {"DESC=New"}, &descriptor), 8);
    EXPECT_EQ(descriptor, "010E@S@1@" + path);
    EXPECT_EQ(errCode, 10);
    EXPECT_EQ(readFile(path), original);
    EXPECT_FALSE(fileExists(path + "1"));
  }
  // A whole Latin-1 file, even one that declares its encoding, is not a UTF-8 file.
  std::string path = dir_ + "/declared.xml";
  std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + valid;
  // The position is searched again because the declaration put in front has shifted all offsets,
  // so the earlier text index doesn't fit this string.
  latin.insert(latin.find("<![CDATA[", latin.find("<TEXT>")) + 9, "\xE9t\xE9 ");
  std::ofstream(path, std::ios::binary) << latin;
  std::string descriptor;
  EXPECT_EQ(run(path, {"DESC=New"}, &descriptor), 8);
  EXPECT_EQ(descriptor, "010E@S@1@" + path);
  EXPECT_EQ(readFile(path), latin);
}

TEST_F(LocalFileTest, LinksAreNeverWrittenThrough) {
  // The copy's name is a link to another file: that file is not written, the situation file
  // stays a regular file.
  std::string path = example();
  std::string original = readFile(path);
  std::string victim = dir_ + "/victim.txt";
  std::ofstream(victim, std::ios::binary) << "keep me\n";
  ASSERT_EQ(symlink(victim.c_str(), (path + "1").c_str()), 0);
  std::string descriptor;
  // The result is the same as for a copy name taken by a directory: return code 8 and 013E.
  EXPECT_EQ(run(path, {"DESC=New"}, &descriptor), 8);
  EXPECT_EQ(descriptor, "013E@C");
  EXPECT_EQ(readFile(victim), "keep me\n");
  EXPECT_EQ(readFile(path), original);
  struct stat st;
  // lstat describes the name itself, where stat would follow a link and report on its target.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(lstat((path + "1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a name the command did not create is left alone";

  // A dangling link at the copy's name is not followed to create its target either.
  std::string dangling = place(path, "dangling.xml");
  ASSERT_EQ(symlink((dir_ + "/made.txt").c_str(), (dangling + "1").c_str()), 0);
  EXPECT_EQ(run(dangling, {"DESC=New"}, &descriptor), 8);
  EXPECT_FALSE(fileExists(dir_ + "/made.txt"));

  // The file name itself is a link: refused, the target and the link stay as they are.
  std::string link = dir_ + "/link.xml";
  // The link points at a valid situation file, so its content gives no ground for refusal. The
  // command reports it like a missing file, with return code 9 and 011E.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(run(link, {"DESC=New"}, &descriptor), 9);
  EXPECT_EQ(descriptor, "011E@C@1@" + link);
  EXPECT_EQ(readFile(path), original);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(fileExists(link + "1"));

  // Not a regular file.
  EXPECT_EQ(run(dir_, {"DESC=New"}, &descriptor), 9);
  EXPECT_EQ(descriptor, "011E@C@1@" + dir_);
}

TEST_F(LocalFileTest, TheFileKeepsItsMode) {
  // From the second round on, example() writes into the existing file, which keeps the mode of the
  // round before. The chmod sets the exact mode each time, independent of the umask.
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(mode);
    std::string path = example();
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    std::string descriptor;
    ASSERT_EQ(run(path, {"DESC=New"}, &descriptor), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask removes the file type bits, leaving the permission and special bits to compare with
    // the mode that was set.
    EXPECT_EQ(st.st_mode & 07777, mode);
    // Confirms that the file was really rewritten, since an untouched file would keep its mode as
    // well.
    EXPECT_EQ(rowOf(path)["TEXT"], "New");
  }
}

TEST_F(LocalFileTest, InvalidPropertyChangesNothing) {
  std::string path = example();
  std::string original = readFile(path);
  std::string descriptor;
  // The hour 25 is above the limit of 23, so validation refuses with return code 1, the same code
  // as in the hub mode, and the file keeps its content.
  EXPECT_EQ(run(path, {"INTERVAL=1/250000"}, &descriptor), 1);
  EXPECT_EQ(descriptor, "016E@S");
  EXPECT_EQ(readFile(path), original);
  EXPECT_TRUE(host.messages.empty()) << "no prompt for a local file";
}

}  // namespace
