// The compound framework: output framing of the "request" elements (ids, insert, attach,
// embedded gets), prefix and suffix files, style-sheet transforms, and stored requests run by
// QX_Execute with their depth limit. QX_Export with a one-character file name (which writes
// nothing) carries the framing cases.
#include "compound/zwbmtrq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "compound/zwbc_fixture.h"
#include "compound/zwbexreq.h"
#include "compound/zwbxslt.h"
#include "xml/zwbxmlxp.h"

namespace {

using zwbc_test::CompoundTest;
using zwbc_test::kDiskGet;

// Puts inner into the element verbatim, so a caller passes well-formed children and escapes markup
// in attribute values itself, as the id case of OutputFraming does.
std::string Export(const std::string& inner) {
  return "<QX_Export><filename>x</filename>" + inner + "</QX_Export>";
}

// The files are written once per suite into Www() and shared by the tests. A test that needs
// another file writes it under a name not used here, so the contents below stay fixed whichever
// test runs first.
class MetaTest : public CompoundTest {
 protected:
  static void SetUpTestSuite() {
    // A static SetUpTestSuite in a derived fixture hides the one of the base, and GoogleTest calls
    // only the derived one, so the base set-up has to be called here.
    CompoundTest::SetUpTestSuite();
    // Neither half is well formed alone, so the cases with both files hold only if prefix and
    // suffix are copied as text instead of being parsed.
    WriteFile(Www() + "/zwbc_pre.xml", "<ROOT>");
    WriteFile(Www() + "/zwbc_suf.xml", "</ROOT>");
    WriteFile(Www() + "/zwbc_part.xml", "<PART>attached</PART>");
    // Prints the number of ROW elements as plain text: three rows give "rows=3". The result shares
    // no markup with its input, so a transformed output cannot be confused with an untransformed
    // one.
    WriteFile(Www() + "/zwbc_rows.xsl",
              "<xsl:stylesheet version=\"1.0\" "
              "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:output method=\"text\"/>"
              "<xsl:template match=\"/\">rows=<xsl:value-of select=\"count(//ROW)\"/>"
              "</xsl:template></xsl:stylesheet>");
    // The start tag is never closed, so this sheet exists but cannot be parsed. That is a
    // different failure from zwbc_none.xsl, which no test writes.
    WriteFile(Www() + "/zwbc_broken.xsl", "<xsl:stylesheet version=\"1.0\"");
    // Stored with its envelope, while zwbc_compound.xml holds the bare method element.
    // ExecuteRunsStoredRequests runs one of each, so both forms of a stored request are covered.
    WriteFile(Www() + "/zwbc_get.xml",
              std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body>") +
                  kDiskGet + "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
    WriteFile(Www() + "/zwbc_compound.xml",
              "<QX_Export><filename>x</filename><request id=\"inner\"><insert><I>1</I></insert>"
              "</request></QX_Export>");
    // Runs itself without a condition, so nothing but the depth limit ends it.
    WriteFile(Www() + "/zwbc_self.xml",
              "<QX_Export><filename>x</filename><request><execute>zwbc_self.xml</execute>"
              "</request></QX_Export>");
  }
};

// Compares the whole reply for equality, so a stray blank, line break or frame fails a case just
// as missing content does.
TEST_F(MetaTest, OutputFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
  };
  // An empty element comes back as a start and an end tag, so B written as one empty tag is
  // expected as a pair. The id with markup is given in single quotes and decodes to a, a double
  // quote, a greater-than sign, a less-than sign and x. The frame uses double quotes, so the quote
  // must be escaped again on output or it would end the attribute early.
  const Case cases[] = {
      {"no requests: prefix and suffix only",
       Export("<prefix>zwbc_pre.xml</prefix><suffix>zwbc_suf.xml</suffix>"), "<ROOT></ROOT>"},
      {"two ids frame two parts in order",
       Export("<request id=\"a\"><insert><A>1</A></insert></request>"
              "<request id=\"b\"><insert><B x=\"y\">2</B></insert></request>"),
       "<XML ID=\"a\"><A>1</A></XML><XML ID=\"b\"><B x=\"y\">2</B></XML>"},
      {"without ids no framing",
       Export("<request><insert><A>1</A></insert></request><request><insert><B/></insert>"
              "</request>"),
       "<A>1</A><B></B>"},
      {"an id that holds markup is escaped",
       Export("<request id='a\"&gt;&lt;x'><insert><A/></insert></request>"),
       "<XML ID=\"a&quot;&gt;&lt;x\"><A></A></XML>"},
      {"attach copies the file",
       Export("<prefix>zwbc_pre.xml</prefix><suffix>zwbc_suf.xml</suffix>"
              "<request><attach>zwbc_part.xml</attach></request>"),
       "<ROOT><PART>attached</PART></ROOT>"},
      {"attach of a missing file leaves the note",
       Export("<request><attach>zwbc_none.xml</attach></request>"),
       "\n<error>Unable to attach file</error>\n"},
      {"attach above the directory is refused",
       Export("<request><attach>../stores/demo.db</attach></request>"),
       "\n<error>Unable to attach file</error>\n"},
      {"attach of a hidden name is refused",
       Export("<request><attach>.zwbc_hidden</attach></request>"),
       "\n<error>Unable to attach file</error>\n"},
      {"unreadable prefix is simply absent", Export("<prefix>../x</prefix>"), ""},
      {"unknown sub-request tags add nothing",
       Export("<request id=\"z\"><other>1</other></request>"), "<XML ID=\"z\"></XML>"},
  };
  // The hidden file really exists. The note is the same for a missing and a refused file, so
  // without this line the case would pass even if hidden names were served.
  WriteFile(Www() + "/.zwbc_hidden", "secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Starts at a value other than the expected 0, so the check below also shows that Soap stored
    // a result.
    int result = -1;
    std::string reply = Soap(server, c.method, &result);
    EXPECT_EQ(result, 0);
    // Holds for the attach and prefix cases too: a file that cannot be added shows in the output
    // at most and does not turn the request into an error.
    EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
    EXPECT_EQ(reply, c.reply);
  }
}

// Runs the same get twice under two ids and uses the frames to tell which rows belong to which
// get.
TEST_F(MetaTest, EmbeddedGetsRunInOrder) {
  FakeHttpServer server;
  std::string reply =
      Soap(server, Export(std::string("<request id=\"1\">") + kDiskGet +
                          "</request><request id=\"2\">" + kDiskGet + "</request>"));
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  std::size_t first = reply.find("<XML ID=\"1\">");
  std::size_t second = reply.find("<XML ID=\"2\">");
  // Both marks must exist before the slice below is cut, because substr throws when its start is
  // npos.
  ASSERT_NE(first, std::string::npos) << reply;
  ASSERT_NE(second, std::string::npos) << reply;
  int rows = Count(reply, "<ROW>");
  EXPECT_GT(rows, 0);
  // Two runs of one get must yield an even total, and the part before the second mark must hold
  // half of it. With 6 rows in the reply, 3 lie in the first part and 3 are left for the second.
  EXPECT_EQ(rows % 2, 0);
  EXPECT_EQ(Count(reply.substr(first, second - first), "<ROW>"), rows / 2);
  EXPECT_NE(reply.find("<Mount_Point>"), std::string::npos);
}

// Each case fails inside one sub-request, and the exact message must reach the server object of
// the outer request.
TEST_F(MetaTest, SubRequestFailures) {
  struct Case {
    const char* name;
    std::string method;
    std::string error;
  };
  // A text node does not count as a child, so the first request has nothing to run. The last get
  // leaves no message of its own, and the enclosing request then supplies a general one with a
  // number in brackets, so the failure is still reported.
  const Case cases[] = {
      {"request without a child", Export("<request id=\"a\">text</request>"),
       "Internal error processing sub-request"},
      {"unknown hub alias",
       Export("<request><QX_Get><object>Disk</object><hub>nowhere</hub></QX_Get></request>"),
       "Invalid Hub Alias."},
      {"a get that fails without a message still faults",
       Export("<request><QX_Get><object>Disk</object><parma>noseparator</parma></QX_Get>"
              "</request>"),
       "Unable to start request (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Soap(server, c.method);
    EXPECT_EQ(Error(server), c.error);
  }
}

// The first request fails and the second succeeds. The message must survive the later success, and
// the part of the second must still be written.
TEST_F(MetaTest, FailingSubRequestDoesNotStopTheLoop) {
  FakeHttpServer server;
  std::string reply = Soap(server, Export("<request><QX_Get><object>Disk</object><hub>nowhere"
                                          "</hub></QX_Get></request><request id=\"b\"><insert>"
                                          "<B/></insert></request>"));
  EXPECT_EQ(Error(server), "Invalid Hub Alias.");
  // Searches for the part instead of comparing the whole reply, which leaves open what the failed
  // request put in front of it.
  EXPECT_NE(reply.find("<XML ID=\"b\"><B></B></XML>"), std::string::npos) << reply;
}

TEST_F(MetaTest, TransformReplacesTheOutputOnly) {
  // Overrides the step that receives the finished output. It copies output by its length, since
  // the test reads it only after processRequest has returned, and it returns 0 so that the request
  // counts as successful.
  struct Probe : WSQL_MetaRequest {
    using WSQL_MetaRequest::WSQL_MetaRequest;
    int processResults() override {
      seen.assign(output, outputLength);
      return 0;
    }
    std::string seen;
  };
  struct Case {
    const char* name;
    const char* stylesheet;
    bool transformed;
  };
  // The three failing sheets share one expectation: whatever the reason, the request succeeds, the
  // untransformed output is handed on and the reply ends in a note.
  const Case cases[] = {
      {"real transform", "zwbc_rows.xsl", true},
      {"broken style sheet", "zwbc_broken.xsl", false},
      {"missing style sheet", "zwbc_none.xsl", false},
      {"style sheet above the directory", "../www/zwbc_rows.xsl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string("<QX_Export><stylesheet>") + c.stylesheet +
                       "</stylesheet><prefix>zwbc_pre.xml</prefix><suffix>zwbc_suf.xml</suffix>"
                       "<request>" +
                       kDiskGet + "</request></QX_Export>";
    // Declared before probe, which holds its address, so it is destroyed after probe.
    ZWB_XML document;
    ASSERT_EQ(document.parseMessage(text.data(), text.size()), 0);
    FakeHttpServer server;
    Probe probe(&demo, &server, &document);
    EXPECT_EQ(probe.processRequest(), 0);
    WSQL_ResponseBuffer* buffer = server.getBuffer();
    // The reply keeps the untransformed rows even when the transform works, which is why the
    // expected count can be taken from it in both branches.
    std::string reply(buffer->getBuffer(), buffer->getLength());
    int rows = Count(reply, "<ROW>");
    ASSERT_GT(rows, 0) << reply;
    if (c.transformed) {
      // Only the output handed to processResults is replaced. With 4 rows in the reply, seen must
      // be exactly "rows=4".
      EXPECT_EQ(probe.seen, "rows=" + std::to_string(rows));
      EXPECT_EQ(reply.find("<transform>FAILED</transform>"), std::string::npos);
    } else {
      std::string note = "<transform>FAILED</transform>";
      // Guards the unsigned subtraction below, which would wrap around for a reply shorter than
      // the note.
      ASSERT_GE(reply.size(), note.size());
      EXPECT_EQ(reply.substr(reply.size() - note.size()), note);
      // The note is appended to the reply alone: what processResults received equals the reply
      // with the note cut off its end.
      EXPECT_EQ(probe.seen, reply.substr(0, reply.size() - note.size()));
    }
  }
}

// The transform reads neither external entities nor the network on behalf of its input.
TEST_F(MetaTest, TransformInputCannotReadFiles) {
  WriteFile(Root() + "/secret.txt", "TOPSECRET");
  // The root element is left open here and closed only in the input string, so the document is
  // complete just in memory. Its entity names the secret by an absolute file URL.
  WriteFile(Www() + "/zwbc_doctype.xml",
            "<!DOCTYPE R [<!ENTITY e SYSTEM \"file://" + Root() + "/secret.txt\">]><R>&e;");
  // Prints the text of the whole document between brackets: an expanded entity would show as
  // [TOPSECRET], one left out gives [].
  WriteFile(Www() + "/zwbc_copy.xsl",
            "<xsl:stylesheet version=\"1.0\" "
            "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:output method=\"text\"/>"
            "<xsl:template match=\"/\">[<xsl:value-of select=\".\"/>]</xsl:template>"
            "</xsl:stylesheet>");
  char* output = nullptr;
  unsigned long length = 0;
  std::string input = ReadFile(Www() + "/zwbc_doctype.xml") + "</R>";
  WSQL_XSLT xslt;
  char name[] = "zwbc_copy.xsl";
  int rc = xslt.transformObject(input.data(), input.size(), name, &output, &length);
  // The buffer belongs to the caller and is copied before it is freed. A failed transform may
  // leave it null, which the condition catches here and free accepts.
  std::string text = output != nullptr ? std::string(output, length) : "";
  std::free(output);
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
  // Two outcomes are accepted, a refused document or one whose entity stayed empty. The search for
  // the secret above applies to both.
  if (rc == 0) {
    EXPECT_EQ(text, "[]");
  }
}

// Hostile style sheets in the file directory: what they read outside it, from the hub list
// or the network, and what they try to write, never happens; a file of the directory is read.
TEST_F(MetaTest, StyleSheetsReadAndWriteNothingOutsideTheirDirectory) {
  // The targets outside the directory really exist, so a case that must fail cannot pass merely
  // because its file is missing.
  WriteFile(Root() + "/secret.xml", "<S>TOPSECRET</S>");
  WriteFile(Root() + "/secret.txt", "TOPSECRET");
  WriteFile(Root() + "/outside.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template name=\"t\">TOPSECRET</xsl:template></xsl:stylesheet>");
  // Lies inside the directory, where documents may otherwise be loaded, so its case holds only if
  // the file is refused by what it is and not by where it is.
  WriteFile(Www() + "/zwbxhubs.xml", "<ENTERPRISE><HUB>TOPSECRET</HUB></ENTERPRISE>");
  // The document itself may be loaded; just its entity points outside. Its case therefore expects
  // a finished transform with empty text, not a failure.
  WriteFile(Www() + "/zwbc_entity.xml",
            "<!DOCTYPE R [<!ENTITY e SYSTEM \"file://" + Root() + "/secret.txt\">]><R>&e;</R>");
  // The link has a harmless name inside the directory, but its target lies outside. A check of the
  // name alone would let it through.
  std::filesystem::create_symlink(Root() + "/secret.xml", Www() + "/zwbc_link.xml");
  // A listener that must never see a connection.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0 from the value initialisation, so the system picks a free one at bind, and
  // getsockname reads it back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the system completes incoming connections on its own and queues them.
  // An attempt made during the loop is therefore still waiting at the accept below.
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.xml";
  // Lies outside Www() and is the target of the three writing sheets. No case may create it.
  const std::string written = Root() + "/written.txt";

  // The prefixes are declared as extension elements, so exsl:document and saxon:output are treated
  // as instructions; without that they would be copied as ordinary result elements and the write
  // cases would test nothing.
  const std::string head =
      "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
      "xmlns:exsl=\"http://exslt.org/common\" xmlns:saxon=\"http://icl.com/saxon\" "
      "extension-element-prefixes=\"exsl saxon\"><xsl:output method=\"text\"/>";
  const std::string tail = "</xsl:stylesheet>";
  // The expression lands in a double-quoted attribute, so its own strings need single quotes.
  // Loading zwbc_part.xml this way prints [attached], the text of its PART element.
  auto valueOf = [&](const std::string& select) {
    return head + "<xsl:template match=\"/\">[<xsl:value-of select=\"" + select +
           "\"/>]</xsl:template>" + tail;
  };
  struct Case {
    const char* name;
    std::string sheet;
    const char* expected;  // the output of a transform that ran; null: it must fail (a
                           // refused read or write ends the transform)
  };
  // In "encoded parent" the two dots are percent-encoded, so a search for plain dots would miss
  // them. The two entity cases expect brackets with nothing between them: the entity adds no text,
  // but the transform still finishes.
  const Case cases[] = {
      {"a file of the directory", valueOf("document('zwbc_part.xml')"), "[attached]"},
      {"absolute path", valueOf("document('" + Root() + "/secret.xml')"), nullptr},
      {"host file", valueOf("document('/etc/passwd')"), nullptr},
      {"encoded parent", valueOf("document('%2e%2e/secret.xml')"), nullptr},
      {"link out of the directory", valueOf("document('zwbc_link.xml')"), nullptr},
      {"hub list file", valueOf("document('zwbxhubs.xml')"), nullptr},
      {"network", valueOf("document('" + url + "')"), nullptr},
      {"external entity in a loaded document", valueOf("document('zwbc_entity.xml')"), "[]"},
      {"external entity in the style sheet",
       "<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"file://" + Root() + "/secret.txt\">]>" +
           head + "<xsl:template match=\"/\">[&e;]</xsl:template>" + tail,
       "[]"},
      {"include from outside",
       head + "<xsl:include href=\"file://" + Root() + "/outside.xsl\"/>" +
           "<xsl:template match=\"/\"><xsl:call-template name=\"t\"/></xsl:template>" + tail,
       nullptr},
      {"xsl:document",
       head + "<xsl:template match=\"/\"><xsl:document href=\"" + written +
           "\">x</xsl:document></xsl:template>" + tail,
       nullptr},
      {"exsl:document",
       head + "<xsl:template match=\"/\"><exsl:document href=\"" + written +
           "\">x</exsl:document></xsl:template>" + tail,
       nullptr},
      {"saxon:output",
       head + "<xsl:template match=\"/\"><saxon:output href=\"" + written +
           "\">x</saxon:output></xsl:template>" + tail,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One file name is rewritten for each case and read through a new WSQL_XSLT, so no sheet
    // carries over from the round before.
    WriteFile(Www() + "/zwbc_hostile.xsl", c.sheet);
    std::string input = "<R/>";
    char* output = nullptr;
    unsigned long length = 0;
    WSQL_XSLT xslt;
    char name[] = "zwbc_hostile.xsl";
    int rc = xslt.transformObject(input.data(), input.size(), name, &output, &length);
    std::string text = output != nullptr ? std::string(output, length) : "";
    std::free(output);
    if (c.expected != nullptr) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_NE(rc, 0) << text;
      // A failed transform must hand out nothing, not even the part produced before the refusal. A
      // null buffer and one of length 0 both pass.
      EXPECT_EQ(text, "");
    }
    EXPECT_FALSE(std::filesystem::exists(written));
  }
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  // The listener was opened non-blocking, so with no connection queued accept returns a negative
  // value at once instead of waiting.
  EXPECT_LT(accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize), 0);
  close(listener);
  // The directory is shared by the suite, so the hub list must not stay behind for later tests.
  std::filesystem::remove(Www() + "/zwbxhubs.xml");
}

// Takes the directly posted get as the yardstick for the stored one. Row counts are compared, not
// texts, so disk figures that change between the two runs do not matter.
TEST_F(MetaTest, ExecuteRunsStoredRequests) {
  FakeHttpServer posted;
  std::string direct = Soap(posted, kDiskGet);
  ASSERT_GT(Count(direct, "<ROW>"), 0);

  FakeHttpServer stored;
  std::string reply = Soap(stored, "<QX_Execute><filename>zwbc_get.xml</filename></QX_Execute>");
  EXPECT_FALSE(stored.isRequestErrorSet()) << Error(stored);
  EXPECT_EQ(Count(reply, "<ROW>"), Count(direct, "<ROW>"));

  FakeHttpServer nested;
  // The stored request frames its own part, and that output is placed unchanged inside the frame
  // of the outer one, so the two ids nest.
  reply = Soap(nested, Export("<request id=\"outer\"><execute>zwbc_compound.xml</execute>"
                              "</request>"));
  EXPECT_FALSE(nested.isRequestErrorSet()) << Error(nested);
  EXPECT_EQ(reply, "<XML ID=\"outer\"><XML ID=\"inner\"><I>1</I></XML></XML>");
}

TEST_F(MetaTest, ExecuteFailures) {
  struct Case {
    const char* name;
    std::string method;
    std::string error;
  };
  // A missing filename tag and an empty name have separate messages, while a missing file and one
  // outside the directory share theirs. The self-executing file must end with the depth message,
  // which also shows that the innermost error reaches the caller.
  const Case cases[] = {
      {"no filename tag", "<QX_Execute><file>zwbc_get.xml</file></QX_Execute>",
       "Execute filename tag missing."},
      {"empty sub-request name", Export("<request><execute></execute></request>"),
       "Execute filename missing."},
      {"missing file", "<QX_Execute><filename>zwbc_none.xml</filename></QX_Execute>",
       "Unable to open or read execute file."},
      {"file above the directory",
       "<QX_Execute><filename>../www/zwbc_get.xml</filename></QX_Execute>",
       "Unable to open or read execute file."},
      {"a file that executes itself stops at the depth limit",
       "<QX_Execute><filename>zwbc_self.xml</filename></QX_Execute>",
       "Execute requests nested too deeply."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    Soap(server, c.method);
    EXPECT_EQ(Error(server), c.error);
    // Tests a single bit, so other flags may be set beside it.
    EXPECT_TRUE(server.getErrorFlags() & WSQL_HttpServer::kClientError);
  }
}

TEST_F(MetaTest, DepthLimitAllowsEightLevels) {
  // Chain zwbc_d1 .. zwbc_d9: each runs the next; the last inserts a marker.
  for (int i = 1; i <= 9; ++i) {
    // For i = 9 this names a tenth file that is never written; the last file takes the branch with
    // the marker and does not use it.
    std::string next = "zwbc_d" + std::to_string(i + 1) + ".xml";
    WriteFile(Www() + "/zwbc_d" + std::to_string(i) + ".xml",
              i < 9 ? "<QX_Export><filename>x</filename><request><execute>" + next +
                          "</execute></request></QX_Export>"
                    : std::string("<QX_Export><filename>x</filename><request><insert><END/>"
                                  "</insert></request></QX_Export>"));
  }
  struct Case {
    const char* start;
    bool reached;
  };
  // From d2 the chain is 8 stored requests deep; from d1 it is 9.
  for (const Case& c : {Case{"zwbc_d2.xml", true}, Case{"zwbc_d1.xml", false}}) {
    SCOPED_TRACE(c.start);
    FakeHttpServer server;
    std::string reply =
        Soap(server, std::string("<QX_Execute><filename>") + c.start + "</filename></QX_Execute>");
    // The marker is written as one empty tag and comes back as a pair. Reaching it and reporting
    // an error exclude each other: a chain either runs to its last file or ends with an error and
    // no marker.
    EXPECT_EQ(reply.find("<END></END>") != std::string::npos, c.reached) << reply;
    EXPECT_EQ(server.isRequestErrorSet(), !c.reached) << Error(server);
  }
}

}  // namespace
