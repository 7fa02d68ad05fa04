#include "foundation/platform/sax1.h"

#include <expat.h>
#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

static_assert(std::is_same_v<XML_Char, char>, "the parser must deliver UTF-8 text");
static_assert(SAX1_ERROR_NO_MEMORY == XML_ERROR_NO_MEMORY);
static_assert(SAX1_ERROR_ABORTED == XML_ERROR_ABORTED);
static_assert(std::is_same_v<XML_StartElementHandler, SAX1_StartElementHandler>);
static_assert(std::is_same_v<XML_EndElementHandler, SAX1_EndElementHandler>);
static_assert(std::is_same_v<XML_CharacterDataHandler, SAX1_CharacterDataHandler>);

namespace {

// The parser's hash tables are salted against collision flooding. One random salt for the
// process spares a system call per parser (the parser draws its own when none is set); a
// document cannot learn it, since it only orders the parser's internal tables.
unsigned long ProcessHashSalt() {
  static const unsigned long salt = [] {
    unsigned long value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
      value = static_cast<unsigned long>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^
          reinterpret_cast<uintptr_t>(&value));
    }
    return value != 0 ? value : 1;
  }();
  return salt;
}

// Each thread keeps the last parser it let go, reset, for its next document: a parser's
// creation and release (its buffers, pools and tables) cost as much as parsing a small
// request. Reset clears the document's state, handlers, user data and limits, so the settings
// of SAX1_ParserCreate are made again on every take. Only a parser that read no more than
// kKeptParserBytes is kept, so that what a thread holds stays small.
constexpr XML_Index kKeptParserBytes = 64 << 10;

struct KeptParser {
  XML_Parser parser = nullptr;
  ~KeptParser() {
    if (parser) XML_ParserFree(parser);
  }
};
thread_local KeptParser tKept;

}  // namespace

XML_ParserStruct* SAX1_ParserCreate(char const* encoding) {
  XML_Parser parser = nullptr;
  if (tKept.parser && XML_ParserReset(tKept.parser, encoding) == XML_TRUE) {
    parser = tKept.parser;
    tKept.parser = nullptr;
  } else {
    parser = XML_ParserCreate(encoding);
  }
  if (!parser) return nullptr;
  XML_SetHashSalt(parser, ProcessHashSalt());
  // Internal entities are expanded (within expat's amplification limits); external ones
  // are never fetched.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  return parser;
}

void SAX1_ParserFree(XML_ParserStruct* parser) {
  if (!parser) return;
  const XML_Index read = XML_GetCurrentByteIndex(parser);
  if (tKept.parser == nullptr && read >= 0 && read <= kKeptParserBytes) {
    tKept.parser = parser;
    return;
  }
  XML_ParserFree(parser);
}

void SAX1_SetElementHandler(XML_ParserStruct* parser, SAX1_StartElementHandler start,
                            SAX1_EndElementHandler end) {
  XML_SetElementHandler(parser, start, end);
}

void SAX1_SetCharacterDataHandler(XML_ParserStruct* parser, SAX1_CharacterDataHandler handler) {
  XML_SetCharacterDataHandler(parser, handler);
}

void SAX1_SetUserData(XML_ParserStruct* parser, void* userData) {
  XML_SetUserData(parser, userData);
}

void* SAX1_GetBuffer(XML_ParserStruct* parser, int length) {
  if (length < 0) return nullptr;
  return XML_GetBuffer(parser, length);
}

int SAX1_ParseBuffer(XML_ParserStruct* parser, int length, int isFinal) {
  return XML_ParseBuffer(parser, length, isFinal) == XML_STATUS_OK ? 1 : 0;
}

int SAX1_Parse(XML_ParserStruct* parser, char const* text, int length, int isFinal) {
  return XML_Parse(parser, text, length, isFinal) == XML_STATUS_OK ? 1 : 0;
}

void SAX1_StopParser(XML_ParserStruct* parser) { XML_StopParser(parser, XML_FALSE); }

int SAX1_GetErrorCode(XML_ParserStruct* parser) {
  return static_cast<int>(XML_GetErrorCode(parser));
}

char const* SAX1_ErrorString(int code) { return XML_ErrorString(static_cast<XML_Error>(code)); }

unsigned long SAX1_GetCurrentLineNumber(XML_ParserStruct* parser) {
  return static_cast<unsigned long>(XML_GetCurrentLineNumber(parser));
}

unsigned long SAX1_GetCurrentColumnNumber(XML_ParserStruct* parser) {
  return static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser));
}
