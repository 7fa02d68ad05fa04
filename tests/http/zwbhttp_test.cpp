// Response buffer growth and in-place writes; request context error state, SOAP envelopes and
// faults, HTML error pages, escaping and query items.
#include "http/zwbhttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"
#include "support/zwbhttp_fake.h"
#include "xml/zwbxmlxp.h"

namespace {

// The opening tag as far as faults and successes share it. It stops inside the encodingStyle
// value, so a test that builds a whole document adds the closing quote and bracket itself, then
// the body that differs.
const char kEnvelope[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    "  SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/";
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(ResponseBuffer, GrowsOnlyWhenAnAppendDoesNotFit) {
  WSQL_ResponseBuffer buffer(16);
  // One byte of the 16 is kept for the terminator, which leaves 15 for text.
  ASSERT_EQ(buffer.getMaxLength(), 15u);
  std::string fifteen(15, 'x');
  ASSERT_EQ(buffer.append(fifteen.data(), fifteen.size()), 0);
  EXPECT_EQ(buffer.getMaxLength(), 15u);
  EXPECT_EQ(buffer.freeSpace(), 0u);
  ASSERT_EQ(buffer.append("y", 1), 0);
  EXPECT_EQ(buffer.getMaxLength(), 31u);  // (15 + 1) * 2 - 1
  EXPECT_EQ(std::string(buffer.getBuffer()), fifteen + "y");

  WSQL_ResponseBuffer standard(0);
  std::string full(10200, 'a');
  ASSERT_EQ(standard.append(full.data(), full.size()), 0);
  ASSERT_EQ(standard.append(std::string(100, 'b').data(), 100), 0);
  // The figures fit a new size of twice the sum of the old maximum and the appended length: (15 +
  // 1) * 2 = 32 above, and (10239 + 100) * 2 = 20678 here.
  EXPECT_EQ(standard.getMaxLength(), 20677u);  // grown to 20678 bytes
  EXPECT_EQ(standard.getLength(), 10300u);
  EXPECT_EQ(standard.getBuffer()[10299], 'b');
  EXPECT_EQ(standard.getBuffer()[10300], '\0');
}

TEST(ResponseBuffer, InPlaceWriteIsMeasuredAndClearKeepsOldBytes) {
  WSQL_ResponseBuffer buffer(64);
  ASSERT_EQ(buffer.append("hello world", 11), 0);
  // The conversion to char* gives the place after the present text, not the start of the buffer,
  // so the strcpy continues "hello world".
  char* end = buffer;
  std::strcpy(end, "!!");
  // The buffer was not told of the two characters. It finds them by measuring when asked, giving
  // 11 + 2 = 13.
  EXPECT_EQ(buffer.getLength(), 13u);
  EXPECT_EQ(buffer.freeSpace(), 63u - 13u);
  // Resets the length without wiping the storage, so after reuse the text has to be read by
  // getLength and not up to a terminator.
  buffer.clear();
  ASSERT_EQ(buffer.append("HI", 2), 0);
  EXPECT_EQ(buffer.getLength(), 2u);
  // Bytes past the new length still hold the older text.
  EXPECT_EQ(std::string(buffer.getBuffer()), "HIllo world!!");
}

// A default-sized buffer may start in the storage of one its thread let go: it starts empty
// and of the default size all the same.
TEST(ResponseBuffer, StartsEmptyInTheStorageOfAnEarlierOne) {
  {
    // The inner scope ends the life of this buffer before the second one is made, which gives its
    // storage the chance to be used again.
    WSQL_ResponseBuffer first(0);
    std::string text(500, 'z');
    ASSERT_EQ(first.append(text.data(), text.size()), 0);
  }
  WSQL_ResponseBuffer second(0);
  // Unlike a cleared buffer, a new one must read as an empty string. Otherwise the 500 letters of
  // the earlier one could be measured as its text.
  EXPECT_EQ(std::string(second.getBuffer()), "");
  EXPECT_EQ(second.getLength(), 0u);
  EXPECT_EQ(second.getMaxLength(), WSQL_ResponseBuffer::kDefaultSize - 1);
  std::strcpy(static_cast<char*>(second), "ab");
  EXPECT_EQ(second.getLength(), 2u);
  ASSERT_EQ(second.append("c", 1), 0);
  EXPECT_EQ(std::string(second.getBuffer()), "abc");
}

// An append right after an in-place write lands after the written text.
TEST(ResponseBuffer, AppendFollowsAnInPlaceWrite) {
  WSQL_ResponseBuffer buffer(8);
  ASSERT_EQ(buffer.append("ab", 2), 0);
  std::strcpy(static_cast<char*>(buffer), "cdef");
  // The 8-byte buffer has room for 7 and holds 6, so 5 more force it to grow. The text written in
  // place has to be measured first, or the move to new storage would lose "cdef".
  ASSERT_EQ(buffer.append("ghijk", 5), 0);  // grows
  EXPECT_EQ(buffer.getLength(), 11u);
  EXPECT_EQ(std::string(buffer.getBuffer()), "abcdefghijk");
}

// A writer of short texts (appendBytes) checks for a full piece once per row: pieces leave
// only at the checks, each ends with a whole row, the first once it holds kFirstPieceBytes,
// and together they are the rows.
TEST(HttpServer, AppendedBytesLeaveInPiecesAtTheChecks) {
  FakeHttpServer server;
  // In this mode the pieces are the bare rows with no SOAP opening before them, so the output can
  // be compared with the rows directly.
  server.setStreaming(WSQL_HttpServer::Stream::kBody);
  std::string all;
  size_t firstPiece = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string parts[] = {"<ROW>\n<V>", std::to_string(i) + std::string(40, 'x'),
                                 "</V>\n</ROW>\n"};
    for (const std::string& part : parts) {
      size_t sent = server.written.size();
      ASSERT_EQ(server.appendBytes(part.data(), part.size()), 0);
      // appendBytes by itself sends nothing, however full the buffer is. A writer that skipped the
      // check after its rows would hold the whole result in memory.
      ASSERT_EQ(server.written.size(), sent);
      all += part;
    }
    server.sendPieceIfFull();
    // Stays 0 until something has left and then keeps the size of that first piece.
    if (firstPiece == 0) firstPiece = server.written.size();
    if (!server.written.empty()) {
      // The closing tag with its line feed is 7 bytes long.
      ASSERT_EQ(server.written.substr(server.written.size() - 7), "</ROW>\n");
    }
  }
  EXPECT_GE(firstPiece, WSQL_HttpServer::kFirstPieceBytes);
  // A row here is at most 9 + 44 + 12 = 65 bytes, and the check runs after a whole row, so the
  // first piece passes its mark by less than 80.
  EXPECT_LT(firstPiece, WSQL_HttpServer::kFirstPieceBytes + 80);
  // Counts what was sent together with what still waits in the buffer.
  EXPECT_EQ(server.resultBytes(), all.size());
  // The rows after the last full piece are still in the buffer and leave with this call.
  ASSERT_EQ(server.writeClientBuffer(), 0);
  EXPECT_EQ(server.written, all);
}

TEST(HttpServer, AppendTextEscapesAndGrows) {
  FakeHttpServer server;
  server.setBuffer(16);
  // One call turns 5000 characters into 20000 in a buffer that starts at 16 bytes, so the room has
  // to be checked while escaping and not just for the length of the input.
  std::string lts(5000, '<');
  ASSERT_EQ(server.appendText(lts.c_str()), 0);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "&lt;";
  EXPECT_EQ(server.getBuffer()->getLength(), expected.size());
  EXPECT_EQ(std::string(server.getBuffer()->getBuffer()), expected);

  server.getBuffer()->clear();
  ASSERT_EQ(server.appendText("a\"b&c'd<e>f"), 0);
  // append passes markup through as it stands. Text that comes from data needs appendText.
  ASSERT_EQ(server.append("<raw/>"), 0);
  EXPECT_EQ(std::string(server.getBuffer()->getBuffer(), server.getBuffer()->getLength()),
            "a&quot;b&amp;c&apos;d&lt;e&gt;f<raw/>");
}

// Only characters XML 1.0 allows reach a reply: the same rule for the escaped append, the
// escaping helper and the raw form.
TEST(HttpServer, TextKeepsOnlyXmlCharacters) {
  // The replacement character U+FFFD in UTF-8.
  const std::string kFffd = "\xEF\xBF\xBD";
  // Two treatments apply. A well-formed character that XML 1.0 forbids is dropped without a trace,
  // while bytes that are not valid UTF-8 become one replacement character per byte: a surrogate of
  // three bytes gives three. In the last case just the stray lead byte is replaced and the
  // parenthesis after it survives.
  const std::pair<std::string, std::string> cases[] = {
      {"tab\t lf\n cr\r", "tab\t lf\n cr\r"},
      {"a\x01\x08\x0B\x1Fz\x7F", "az\x7F"},  // C0 controls dropped
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},                           // U+FFFE, U+FFFF
      {"\xFF\xFE", kFffd + kFffd},                                      // never UTF-8
      {"\xC0\xAF\xE0\x80\xAF", kFffd + kFffd + kFffd + kFffd + kFffd},  // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},                          // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},              // above U+10FFFF
      {"\xE2\x82", kFffd + kFffd},                                      // cut short at the end
      {"\xC3(", kFffd + "("},
  };
  for (const auto& [in, out] : cases) {
    FakeHttpServer server;
    ASSERT_EQ(server.appendText(in.c_str()), 0);
    EXPECT_EQ(std::string(server.getBuffer()->getBuffer(), server.getBuffer()->getLength()), out)
        << in;
    EXPECT_EQ(WSQL_EscapeXML(in.c_str()), out) << in;
    std::string raw;
    WSQL_XmlChars(in.c_str(), &raw);
    EXPECT_EQ(raw, out) << in;
  }
  std::string raw;
  // The raw form filters characters but escapes nothing, so its result is not ready to be placed
  // in markup.
  WSQL_XmlChars("<a & b>\x02", &raw);
  EXPECT_EQ(raw, "<a & b>");
}

TEST(HttpServer, FirstErrorWinsAndFaultShapes) {
  struct Case {
    const char* name;
    bool client;
    const char* detail;
    const char* expectedTail;
    // Left out in the cases that set no cause.
    const char* cause = nullptr;
  };
  // A server fault does not show the detail argument: "hub name" and "ignored" appear in no
  // expected text. What a server fault may show as detail is the cause.
  const Case cases[] = {
      // The cause is the detail of a server fault, and of a client fault without detail.
      {"server with cause", false, "hub name",
       "\n<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>bad &lt;hub&gt; &amp; "
       "&quot;x&quot;</faultstring>\n<detail>no such column: &lt;X&gt;</detail>\n",
       "no such column: <X>"},
      {"client detail before cause", true, "the name",
       "\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>bad &lt;hub&gt; &amp; "
       "&quot;x&quot;</faultstring>\n<detail>the name</detail>\n",
       "a cause"},
      {"client cause without detail", true, nullptr,
       "\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>bad &lt;hub&gt; &amp; "
       "&quot;x&quot;</faultstring>\n<detail>a cause</detail>\n",
       "a cause"},
      {"client with detail", true, "the <detail>",
       "\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>bad &lt;hub&gt; &amp; "
       "&quot;x&quot;</faultstring>\n<detail>the &lt;detail&gt;</detail>\n"},
      {"client without detail", true, nullptr,
       "\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>bad &lt;hub&gt; &amp; "
       "&quot;x&quot;</faultstring>"},
      {"server with detail", false, "ignored",
       "\n<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>bad &lt;hub&gt; &amp; "
       "&quot;x&quot;</faultstring>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Text already in the buffer is thrown away once an error is set, and the reply is the fault
    // alone.
    server.append("never sent");
    server.setRequestError(c.client, "bad <hub> & \"x\"", c.detail, 400);
    // Differs from the first call in kind, message, detail and number, so whichever part a later
    // error overwrote would show.
    server.setRequestError(!c.client, "second", "second detail", 1);
    if (c.cause) {
      server.setErrorCause(c.cause);
      // The first cause is kept as well, like the first error.
      server.setErrorCause("a later cause");
    }
    EXPECT_TRUE(server.isRequestErrorSet());
    EXPECT_EQ(server.getErrorNumber(), 400u);
    EXPECT_EQ(server.WriteSoapResponse(), 0);
    std::string expected = std::string(kDeclaration) + kEnvelope +
                           "\"> <SOAP-ENV:Body><SOAP-ENV:Fault>" + c.expectedTail +
                           "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(server.written, expected);
    EXPECT_EQ(server.status, 0u);
    EXPECT_EQ(server.media, VWP1_MEDIA_XML);
    ASSERT_EQ(server.headers.size(), 1u);
    EXPECT_EQ(server.headers[0].code, 59u);
    EXPECT_EQ(server.headers[0].value, "cache");
  }
}

TEST(HttpServer, MemoryErrorIsAServerFault) {
  FakeHttpServer server;
  // Takes no text from the caller: the message is supplied by the method, and the fault is laid to
  // the server.
  server.setRequestMemoryError();
  server.WriteSoapResponse();
  EXPECT_NE(server.written.find("<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>Unable to "
                                "obtain memory.</faultstring>"),
            std::string::npos);
}

TEST(HttpServer, SoapSuccessWrapsTheBuffer) {
  FakeHttpServer server;
  server.append("<ROW>1</ROW>");
  // Quotes and angle brackets are percent-encoded so they cannot end the href value. The ampersand
  // stays as it is, which a processing instruction allows.
  ASSERT_EQ(server.addXSLReference("a.xsl?x=1&y=\"2\"><z"), 0);
  EXPECT_EQ(server.WriteSoapResponse(), 0);
  std::string opening = std::string(kEnvelope) +
                        "\"> <SOAP-ENV:Body><SOAP-CHK:Success xmlns:SOAP-CHK = "
                        "\"http://soapcheck.quorvex/\" xmlns=\"urn:quorvex-soap:attributes\">";
  // Pins the exact length of the opening, so a changed space or namespace shows here as well as in
  // the comparison below.
  EXPECT_EQ(opening.size(), 261u);
  EXPECT_EQ(server.written,
            std::string(kDeclaration) +
                "<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl?x=1&y=%222%22%3E%3Cz\" ?>\n" +
                opening + "<ROW>1</ROW>" +
                "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  // The buffer is empty after the reply, so its rows cannot go out a second time.
  EXPECT_EQ(server.getBuffer()->getLength(), 0u);
}

TEST(HttpServer, SoapSuccessLeftOpenWhenTheBufferCannotBeSent) {
  FakeHttpServer server;
  server.append("<ROW>1</ROW>");
  server.failWritesAfter = 2;  // declaration and opening go out, the buffer fails
  EXPECT_EQ(server.WriteSoapResponse(), 6);
  // The closing tags are withheld after a failed write, so the client receives a visibly
  // incomplete document and not a well-formed one without its rows.
  EXPECT_EQ(server.written.find("</SOAP-ENV:Envelope>"), std::string::npos);
}

// Rows of about 100 bytes each, `count` of them.
std::string streamRows(WSQL_HttpServer* server, int count, unsigned long* mostHeld) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string row = "<ROW>\n<MOUNTPT>/mnt/volume" + std::to_string(i) + "</MOUNTPT>\n<TEXT>" +
                      std::string(60, 'x') + "</TEXT>\n</ROW>\n";
    // append may send a piece by itself, so the fill level is taken after each row. The caller has
    // to start mostHeld at 0, as it is only ever raised here.
    server->append(row.c_str());
    all += row;
    *mostHeld = std::max(*mostHeld, server->getBuffer()->getLength());
  }
  return all;
}

// A streamed reply is the same bytes as a whole one; it leaves in pieces as the buffer fills
// (the opening before the first), so the buffer never holds more than about one piece, and
// only a whole reply announces its length.
TEST(HttpServer, StreamedSoapReplyIsTheWholeOneInPieces) {
  struct Case {
    const char* name;
    int rows;
    bool stream;
    bool streamed;  // pieces left before WriteSoapResponse
  };
  // A row is 119 to 122 bytes long, so 3000 rows make about 365000 bytes, while 100 rows make
  // 11990 and stay below the first piece.
  const Case cases[] = {
      {"large, armed", 3000, true, true},
      {"large, not armed", 3000, false, false},
      {"below the first piece, armed", 100, true, false},
  };
  // Filled by the streamed large case and compared with the unstreamed one that follows, so the
  // order of these two cases matters for nothing but which serves as the pattern.
  std::string whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    if (c.stream) server.setStreaming(WSQL_HttpServer::Stream::kSoap);
    unsigned long mostHeld = 0;
    std::string rows = streamRows(&server, c.rows, &mostHeld);
    EXPECT_EQ(server.resultBytes(), rows.size());
    EXPECT_EQ(server.replyBegun(), c.streamed);
    if (c.streamed) {
      // The margin of 200 covers the one row, at most 122 bytes, that takes the buffer past the
      // piece size.
      EXPECT_LT(mostHeld, WSQL_HttpServer::kPieceBytes + 200);
      EXPECT_EQ(server.written.find(std::string(kDeclaration) + kEnvelope), 0u);
      EXPECT_EQ(server.headerCalls, 1);
    } else {
      EXPECT_EQ(server.written, "");
    }
    EXPECT_EQ(server.WriteSoapResponse(), 0);
    // Still one: if the headers went out with the first piece, WriteSoapResponse must not send
    // them again.
    EXPECT_EQ(server.headerCalls, 1);
    // The total is not known when the headers of a streamed reply leave, so no length is given. A
    // whole reply gives its full size, envelope included.
    EXPECT_EQ(server.length, c.streamed ? 0u : server.written.size());
    if (c.rows == 3000 && whole.empty()) whole = server.written;
    if (c.rows == 3000) {
      EXPECT_EQ(server.written, whole);
    }
    EXPECT_NE(server.written.find(rows), std::string::npos);
    // Parsing the joined output shows that the opening, the pieces and the closing tags make one
    // well-formed document.
    ZWB_XML parsed;
    EXPECT_EQ(
        parsed.parseMessage(server.written.data(), static_cast<unsigned>(server.written.size())),
        0);
  }
}

// A fault found once the reply began ends the document in place, well formed; one found
// before is the whole fault as ever.
TEST(HttpServer, FaultAfterTheReplyBeganEndsItInPlace) {
  // 3000 rows start the reply before the error is set, while 10 rows, about 1200 bytes, are still
  // waiting in the buffer.
  for (int rows : {3000, 10}) {
    SCOPED_TRACE(rows);
    FakeHttpServer server;
    server.setStreaming(WSQL_HttpServer::Stream::kSoap);
    // Leaves two elements open, which somebody has to close if this text is already on its way to
    // the client.
    server.append("<TABLE name=\"T\">\n<DATA>\n");
    unsigned long mostHeld = 0;
    streamRows(&server, rows, &mostHeld);
    server.setRequestError(false, "Result ended at <limit>.", nullptr, 0);
    // Once bytes have left they cannot be taken back, so the writer closes DATA, adds the fault
    // and closes TABLE, in that order, to keep the nesting right. With 10 rows nothing has to be
    // closed, since WriteSoapResponse drops the buffer and sends a whole fault.
    if (server.replyBegun()) {
      server.append("</DATA>\n");
      server.appendFault();
      server.appendFault();  // once only
      server.append("</TABLE>\n");
    }
    EXPECT_EQ(server.WriteSoapResponse(), 0);
    // This is a plain FAULT element and not the SOAP one, because it stands inside the Success
    // element that was already opened.
    const std::string fault =
        "<FAULT>\n<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>Result ended at "
        "&lt;limit&gt;.</faultstring></FAULT>\n";
    if (rows == 3000) {
      std::string end =
          "</DATA>\n" + fault + "</TABLE>\n</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
      ASSERT_GT(server.written.size(), end.size());
      EXPECT_EQ(server.written.substr(server.written.size() - end.size()), end);
      // The first and the last occurrence are the same, so the second appendFault added nothing.
      EXPECT_EQ(server.written.find(fault), server.written.rfind(fault));
      EXPECT_EQ(server.written.find("SOAP-ENV:Fault"), std::string::npos);
    } else {
      EXPECT_EQ(server.written.find("<FAULT>"), std::string::npos);
      EXPECT_NE(server.written.find("<SOAP-ENV:Fault>"), std::string::npos);
      // None of the buffered rows may appear beside the fault.
      EXPECT_EQ(server.written.find("<ROW>"), std::string::npos);
    }
    ZWB_XML parsed;
    EXPECT_EQ(
        parsed.parseMessage(server.written.data(), static_cast<unsigned>(server.written.size())),
        0);
  }
}

// Once a piece cannot be sent (the client left), what is made is counted but not kept.
TEST(HttpServer, StreamDropsWhatFollowsAFailedPiece) {
  FakeHttpServer server;
  server.setStreaming(WSQL_HttpServer::Stream::kBody);
  // Lets one write through and fails those after it, so the stream breaks while most of the rows
  // are still to come.
  server.failWritesAfter = 1;
  unsigned long mostHeld = 0;
  std::string rows = streamRows(&server, 5000, &mostHeld);
  // The bound holds after the failure too. If unsent rows were kept, the buffer would grow to the
  // size of the whole result.
  EXPECT_LT(mostHeld, WSQL_HttpServer::kPieceBytes + 200);
  EXPECT_EQ(server.resultBytes(), rows.size());
  EXPECT_LT(server.written.size(), WSQL_HttpServer::kPieceBytes);
}

TEST(HttpServer, ErrorPageShowsCodeAndEscapedMessage) {
  FakeHttpServer server;
  // The last argument is the status shown next to the code. The message is escaped for the page,
  // and returning an error page counts as success.
  EXPECT_EQ(server.returnError(VWP1_REQUEST_FAILED, "Unable to <start> & go", 7), 0);
  EXPECT_EQ(server.status, 0u);
  EXPECT_EQ(server.media, VWP1_MEDIA_HTML);
  EXPECT_EQ(server.written,
            "<!DOCTYPE html>\n<HTML><HEAD><META charset=\"utf-8\"/><TITLE>Request Failed</TITLE>"
            "<LINK rel=\"stylesheet\" href=\"zwbstyle.css\"/></HEAD><BODY><MAIN>"
            "<DIV class=\"error\"><H2>Request Failed:</H2><TABLE class=\"parms\"><TR>"
            "<TH>Error Code</TH><TH>Status</TH><TH>Message</TH></TR><TR><TD>25</TD>"
            "<TD>7</TD><TD>Unable to &lt;start&gt; &amp; go</TD></TR></TABLE></DIV></MAIN>"
            "</BODY></HTML>\n");

  FakeHttpServer other;
  other.returnError(0x5C4C8002, "m", 0);
  // The code is not necessarily printed as given: this one would read 1548517378 in decimal, but
  // the page shows a negative number.
  EXPECT_NE(other.written.find("<TD>-536870910</TD>"), std::string::npos);
}

TEST(HttpServer, QueryItemsAreCappedAndMatchedExactly) {
  FakeHttpServer server;
  // Makes 25 items, k0 to k24. With the two added below there are 27, of which the first 20 are
  // kept, so k19 is the last.
  for (int i = 0; i < 25; ++i) server.query += (i ? "&k" : "k") + std::to_string(i) + "=v" +
                                               std::to_string(i);
  server.query += "&Xsl=upper&xsl=a%20b";
  EXPECT_EQ(server.parseQueryString(), 20);
  EXPECT_EQ(server.getNumQueryItems(), 20);
  EXPECT_STREQ(server.getQueryItems()[19].name, "k19");
  EXPECT_STREQ(server.getQueryValue("k3"), "v3");
  EXPECT_EQ(server.getQueryValue("K3"), nullptr);
  // Missing because the item lies beyond the cap, not because of its spelling. The second server
  // repeats the pair with room to spare.
  EXPECT_EQ(server.getQueryValue("xsl"), nullptr);

  FakeHttpServer second;
  second.query = "Xsl=upper&xsl=a%20b";
  EXPECT_EQ(second.parseQueryString(), 2);
  // The value is decoded and the capitalised name before it is not taken for a match.
  EXPECT_STREQ(second.getQueryValue("xsl"), "a b");
  // The query string itself is left intact.
  EXPECT_EQ(second.query, "Xsl=upper&xsl=a%20b");
}

TEST(HttpServer, TakenItemLeavesTheOthersAndEchoKeepsSplitValues) {
  FakeHttpServer server;
  server.query = "action=start&Format=csv&format=json&filter=A;EQ;1&flag";
  ASSERT_EQ(server.parseQueryString(), 5);
  // Passes over "Format", as names are matched by exact case, and takes the item out of the list,
  // so asking again gives nullptr.
  EXPECT_STREQ(server.takeQueryItem("format"), "json");
  EXPECT_EQ(server.takeQueryItem("format"), nullptr);
  ASSERT_EQ(server.getNumQueryItems(), 4);
  // With format gone the later items move up by one: filter goes from index 3 to 2 and flag from 4
  // to 3.
  EXPECT_STREQ(server.getQueryItems()[2].name, "filter");
  // A parser splits an item's own text; the echo keeps what was received.
  char* value = server.getQueryItems()[2].value;
  *std::strchr(value, ';') = '\0';
  // The item's own value now ends after "A", but the echo still gives the whole text. Its index
  // moves up with the items, so 2 is the filter here too.
  EXPECT_STREQ(server.getQueryEchoValue(2), "A;EQ;1");
  EXPECT_STREQ(server.getQueryEchoValue(1), "csv");
  EXPECT_STREQ(server.getQueryEchoValue(3), server.getQueryItems()[3].value);
  EXPECT_EQ(server.getQueryEchoValue(4), nullptr);
}

TEST(HttpServer, ErrorPageShowsTheCause) {
  FakeHttpServer server;
  // The Cause column joins message, detail and cause of this stored error with colons. The Message
  // and Status columns come from the arguments of returnError. A page without a stored error has
  // no such column, as ErrorPageShowsCodeAndEscapedMessage shows.
  server.setRequestError(true, "Invalid filter operator", "ZZ", 0);
  server.setErrorCause("no <such> column");
  server.returnError(VWP1_REQUEST_FAILED, "Unable to start request.", 5);
  EXPECT_NE(server.written.find("<TH>Cause</TH></TR><TR><TD>25</TD><TD>5</TD><TD>Unable to "
                                "start request.</TD><TD>Invalid filter operator: ZZ: no &lt;such"
                                "&gt; column</TD></TR>"),
            std::string::npos)
      << server.written;
}

TEST(ResultForm, NamesAndAcceptHeaders) {
  WSQL_ResultForm form = WSQL_ResultForm::kXml;
  EXPECT_TRUE(WSQL_FormOfName("JSON", &form));
  EXPECT_EQ(form, WSQL_ResultForm::kJson);
  // The whole name has to match, so a longer one that begins with a known name is refused.
  EXPECT_FALSE(WSQL_FormOfName("jsonp", &form));
  EXPECT_FALSE(WSQL_FormOfName(nullptr, &form));
  struct Case {
    const char* accept;
    bool html;
    WSQL_ResultForm form;
  };
  // A weight of zero rules a type out, in the form 0 or 0.0, but 0.01 does not. Letter case,
  // blanks and other parameters make no difference. text/html selects the HTML form just where the
  // flag permits it, and text/xml listed first does not keep a later application/json from being
  // chosen. When nothing matches, the result is XML.
  const Case cases[] = {
      {"application/json", false, WSQL_ResultForm::kJson},
      {" Text/CSV ; charset=utf-8", false, WSQL_ResultForm::kCsv},
      {"application/json;q=0, text/csv;q=0.5", false, WSQL_ResultForm::kCsv},
      {"application/json;q=0.0", false, WSQL_ResultForm::kXml},
      {"application/json;q=0.01", false, WSQL_ResultForm::kJson},
      {"text/html,application/xml;q=0.9,*/*;q=0.8", false, WSQL_ResultForm::kXml},
      {"text/html,application/xml;q=0.9,*/*;q=0.8", true, WSQL_ResultForm::kHtml},
      {"text/xml, application/json", true, WSQL_ResultForm::kJson},
      {"application/jsonx, text/csvy", false, WSQL_ResultForm::kXml},
      {"", true, WSQL_ResultForm::kXml},
      {",,;,", true, WSQL_ResultForm::kXml},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSQL_FormOfAccept(c.accept, c.html), c.form) << c.accept << " " << c.html;
  }
  EXPECT_EQ(WSQL_FormOfAccept(nullptr, true), WSQL_ResultForm::kXml);
}

TEST(HttpServer, XmlHeaderSendsExtraLinesInOrder) {
  FakeHttpServer server;
  ASSERT_EQ(server.addRawXMLHeader("<!-- one -->\n"), 0);
  // The line needs 14 bytes with its terminator. It comes from malloc and is not freed here
  // because addXMLHeader takes it over, while addRawXMLHeader above is given a literal.
  char* owned = static_cast<char*>(std::malloc(16));
  std::strcpy(owned, "<!-- two -->\n");
  ASSERT_EQ(server.addXMLHeader(owned), 0);
  // Header code, length of the value and the value: "abc" has 3 characters.
  VWP1_sendhdr_struct header{18, 3, "abc"};
  server.writeXMLHeader(1, &header);
  // Lines added through the two different methods keep the order of the calls.
  EXPECT_EQ(server.written, std::string(kDeclaration) + "<!-- one -->\n<!-- two -->\n");
  ASSERT_EQ(server.headers.size(), 1u);
  EXPECT_EQ(server.headers[0].value, "abc");
}

// A style-sheet name from the query string (found by the request fuzz target: a control
// character and bytes beyond ASCII in the name) never breaks the reply document.
TEST(HttpServer, StyleSheetReferenceStaysWellFormed) {
  // Blanks, quotes, angle brackets, control characters and bytes beyond ASCII become a percent
  // sign and two upper-case hex digits, so byte 9d is written %9D. The characters ?, =, & and ~
  // stay. In the last case an unencoded ?> would end the processing instruction in the middle of
  // the name.
  struct Case {
    const char* href;
    const char* encoded;
  } cases[] = {
      {"zwbresult.xsl", "zwbresult.xsl"},
      {"a b\"c<d>.xsl", "a%20b%22c%3Cd%3E.xsl"},
      {"zwbresult\x01.xsl", "zwbresult%01.xsl"},
      {"~\x88\x9d.xsL?x=1&y=2", "~%88%9D.xsL?x=1&y=2"},
      {"a?>b", "a?%3Eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    FakeHttpServer server;
    ASSERT_EQ(server.addXSLReference(c.href), 0);
    server.writeXMLHeader(0, nullptr);
    EXPECT_NE(server.written.find(std::string("href=\"") + c.encoded + "\" ?>"), std::string::npos)
        << server.written;
    // The header lines alone are not a document, so a root element is added before parsing.
    std::string document = server.written + "<REQUEST/>";
    ZWB_XML parsed;
    EXPECT_EQ(parsed.parseMessage(document.data(), static_cast<unsigned>(document.size())), 0)
        << document;
  }
}

// Trace sink: the first argument is the vector handed to TRX1_SetSink. The line is copied into a
// string, so it need not outlive the call.
void collectLine(void* lines, const char* line) {
  static_cast<std::vector<std::string>*>(lines)->push_back(line);
}

TEST(HttpServer, DumpNeverTracesAPassword) {
  std::vector<std::string> lines;
  // Input tracing has to be switched on, or dump would give no lines and the search for the
  // secrets would prove nothing.
  TRX1_SetMask(TRX1_INPUT | TRX1_ERROR);
  TRX1_SetSink(collectLine, &lines);
  FakeHttpServer server;
  // The name is compared without regard to case and by its beginning, so Password and passwordx
  // are masked too. The value of x shows that other items stay readable.
  server.query = "action=login&userid=u1&Password=secret1&password=secret2&passwordx=secret3&x=shown";
  server.dump();
  // The sink points at the local vector, so it is taken out before that vector goes away, and the
  // mask is set back to errors for later tests.
  TRX1_SetSink(nullptr, nullptr);
  TRX1_SetMask(TRX1_ERROR);
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_NE(all.find("QueryString=action=login&userid=u1&Password=xxxxxxx&password=xxxxxxx&"
                     "passwordx=xxxxxxx&x=shown"),
            std::string::npos)
      << all;
}

TEST(CrossSite, BrowserSignalsOfAnotherOrigin) {
  struct Case {
    const char* name;
    const char* origin;
    const char* site;
    const char* host;
    bool cross;
  };
  const Case cases[] = {
      {"no signals (curl, toolkits)", nullptr, nullptr, "127.0.0.1:8181", false},
      {"no signals and no Host", nullptr, nullptr, nullptr, false},
      {"own page", "http://127.0.0.1:8181", "same-origin", "127.0.0.1:8181", false},
      {"own page, host letter case", "http://HubHost:8181", nullptr, "hubhost:8181", false},
      {"default port written or not", "http://hubhost", nullptr, "hubhost:80", false},
      {"https default port", "https://hubhost:443", nullptr, "hubhost", false},
      {"IPv6 literal", "http://[::1]:8181", nullptr, "[::1]:8181", false},
      {"typed or bookmarked", nullptr, "none", "127.0.0.1:8181", false},
      {"another port", "http://127.0.0.1:9000", nullptr, "127.0.0.1:8181", true},
      {"another host", "http://evil.example", nullptr, "127.0.0.1:8181", true},
      {"another host with ours as prefix", "http://127.0.0.1:8181.evil.example", nullptr,
       "127.0.0.1:8181", true},
      {"origin null (sandbox, file page)", "null", nullptr, "127.0.0.1:8181", true},
      {"another scheme", "file://", nullptr, "127.0.0.1:8181", true},
      {"origin without Host", "http://127.0.0.1:8181", nullptr, nullptr, true},
      {"malformed Host", "http://127.0.0.1:8181", nullptr, "127.0.0.1:80a", true},
      {"cross-site without Origin (img)", nullptr, "cross-site", "127.0.0.1:8181", true},
      {"same-site without Origin (other port)", nullptr, "Same-Site", "127.0.0.1:8181", true},
      {"same-site even when Origin matches", "http://127.0.0.1:8181", "same-site", "127.0.0.1:8181",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSQL_IsCrossSite(c.origin, c.site, c.host), c.cross);
  }
}

TEST(CrossSite, RefusalIs403WithAText) {
  FakeHttpServer plain;
  EXPECT_FALSE(WSQL_RefuseCrossSite(&plain));
  // A request that passes has had nothing sent for it, so the caller can still write its own
  // reply.
  EXPECT_EQ(plain.headerCalls, 0);
  FakeHttpServer browser;
  // The header names are spelled in unusual letter case, so the lookup has to ignore case.
  browser.requestHeaders = {{"origin", "http://evil.example"}, {"HOST", "127.0.0.1:8181"}};
  // True means that the 403 reply has already been written and the caller must not answer again.
  ASSERT_TRUE(WSQL_RefuseCrossSite(&browser));
  EXPECT_EQ(browser.status, VWP1_FORBIDDEN);
  EXPECT_EQ(browser.media, VWP1_MEDIA_TEXT);
  // rfind with position 0 tests the beginning of the text only, so further explanation may follow
  // this sentence.
  EXPECT_EQ(browser.written.rfind("403 Forbidden: cross-site request refused.", 0), 0u)
      << browser.written;
}

}  // namespace
