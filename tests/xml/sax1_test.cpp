/*
 * Checks the SAX1 parser interface by turning its callbacks into one string and comparing that
 * string with the expected one. run takes a text through a parser's whole life, from creation
 * through handlers and buffer to release, and returns 0 or the error code, while the handlers
 * append to the Events passed as user data. Two tests also call the parser directly, for error
 * positions and for a parser handed out a second time.
 */
#include "foundation/platform/sax1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/gcc_warnings.h"

namespace {

// The log gathers tags and text in the order of the callbacks and keeps growing when one Events
// serves several runs. run sets parser, which stopAtB needs, and leaves it set after the release,
// when only its address may still be compared.
struct Events {
  std::string log;
  bool stopAtB = false;
  XML_ParserStruct* parser = nullptr;
};

void onStart(void* user, char const* name, char const** attributes) {
  auto* events = static_cast<Events*>(user);
  WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
  events->log += "<" + std::string(name);
  WEBSQL_RESTRICT_FALSE_POSITIVE_END
  for (int i = 0; attributes[i]; i += 2) {
    WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
    events->log += " " + std::string(attributes[i]) + "=" + attributes[i + 1];
    WEBSQL_RESTRICT_FALSE_POSITIVE_END
  }
  events->log += ">";
  // The tag is logged before the stop, so b is the last thing the log shows.
  if (events->stopAtB && std::strcmp(name, "b") == 0) SAX1_StopParser(events->parser);
}

void onEnd(void* user, char const* name) {
  static_cast<Events*>(user)->log += "</" + std::string(name) + ">";
}

void onData(void* user, char const* data, int length) {
  WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
  static_cast<Events*>(user)->log += "[" + std::string(data, static_cast<size_t>(length)) + "]";
  WEBSQL_RESTRICT_FALSE_POSITIVE_END
}

int run(Events& events, const std::string& text, int isFinal) {
  XML_ParserStruct* parser = SAX1_ParserCreate(nullptr);
  events.parser = parser;
  SAX1_SetElementHandler(parser, onStart, onEnd);
  SAX1_SetCharacterDataHandler(parser, onData);
  SAX1_SetUserData(parser, &events);
  // One byte more than the text keeps the request above zero even for an empty text.
  auto* buffer = static_cast<char*>(SAX1_GetBuffer(parser, static_cast<int>(text.size()) + 1));
  std::memcpy(buffer, text.data(), text.size());
  int rc = SAX1_ParseBuffer(parser, static_cast<int>(text.size()), isFinal);
  // The error code must be fetched before the parser is freed, and it is asked for only when the
  // parse did not return 1.
  int code = rc == 1 ? 0 : SAX1_GetErrorCode(parser);
  SAX1_ParserFree(parser);
  return code;
}

TEST(Sax1, EventsHaveTheShapesTheTreeReliesOn) {
  struct Case {
    const char* name;
    std::string text;
    int isFinal;
    int code;
    const char* log;
  };
  const Case cases[] = {
      {"attributes as name value pairs", "<a x=\"1\" y='2'>t</a>", 1, 0, "<a x=1 y=2>[t]</a>"},
      {"pieces split at references and line feeds", "<a>x&amp;y\nz</a>", 1, 0,
       "<a>[x][&][y][\n][z]</a>"},
      {"open elements are not an error in a piece that may continue", "<a><b>", 0, 0, "<a><b>"},
      {"mismatched tags", "<a></b>", 1, 7, "<a>"},
      {"external entities are never fetched",
       "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>", 1, 0, "<a></a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    EXPECT_EQ(run(events, c.text, c.isFinal), c.code);
    EXPECT_EQ(events.log, c.log);
  }
}

TEST(Sax1, StopFromAHandlerAbortsTheParse) {
  Events events;
  events.stopAtB = true;
  EXPECT_EQ(run(events, "<a><b>x</b><c/></a>", 1), SAX1_ERROR_ABORTED);
  EXPECT_EQ(events.log, "<a><b>");
}

TEST(Sax1, ErrorTextsAndPositions) {
  EXPECT_STREQ(SAX1_ErrorString(7), "mismatched tag");
  EXPECT_EQ(SAX1_ErrorString(100000), nullptr);
  XML_ParserStruct* parser = SAX1_ParserCreate(nullptr);
  EXPECT_EQ(SAX1_GetBuffer(parser, -1), nullptr);
  EXPECT_EQ(SAX1_Parse(parser, "<a>\n <b></a>", 12, 1), 0);
  // The second line has a blank at column 0 and the b tag at 1 to 3; the end tag opens at 4, so
  // its name stands at 6.
  EXPECT_EQ(SAX1_GetCurrentLineNumber(parser), 2u);
  EXPECT_EQ(SAX1_GetCurrentColumnNumber(parser), 6u);
  SAX1_ParserFree(parser);
}

TEST(Sax1, AParserTakenAgainKeepsNothingOfItsLastDocument) {
  Events events;
  events.stopAtB = true;
  EXPECT_EQ(run(events, "<!DOCTYPE a [<!ENTITY e \"E\">]><a>&e;<b>", 1), SAX1_ERROR_ABORTED);
  EXPECT_EQ(events.log, "<a>[E]<b>");
  XML_ParserStruct* first = events.parser;

  // The same thread's next parser is the one let go, with no handlers and no user data
  // left: nothing is called back.
  XML_ParserStruct* parser = SAX1_ParserCreate(nullptr);
  EXPECT_EQ(parser, first);
  EXPECT_EQ(SAX1_Parse(parser, "<a>t</a>", 8, 1), 1);
  SAX1_ParserFree(parser);
  EXPECT_EQ(events.log, "<a>[E]<b>");

  // The entity of the earlier document is unknown to a later one.
  Events later;
  EXPECT_EQ(run(later, "<a>&e;</a>", 1), 11);
  EXPECT_EQ(later.log, "<a>");
  EXPECT_EQ(run(later, "<a>x</a>", 1), 0);
  // later was not cleared between the runs: the failed one left the first start tag, the good one
  // added the rest.
  EXPECT_EQ(later.log, "<a><a>[x]</a>");
}

}  // namespace
