// Event-driven XML parser: the SAX1_ binding over expat. Callers register element and
// character-data handlers, hand the parser a buffer, and receive events synchronously.
//
// Text arrives as UTF-8 with entity and character references replaced. Character data comes
// in one or more pieces (pointer and byte count, not NUL-terminated). External entities are
// never loaded, and expat's amplification limits for internal entities stay on.
// Thread-safety: a parser is used by one thread at a time; distinct parsers are independent.
#ifndef ZWB_FOUNDATION_PLATFORM_SAX1_H_
#define ZWB_FOUNDATION_PLATFORM_SAX1_H_

// The parser handle; its layout belongs to expat.
struct XML_ParserStruct;

// Element start: the tag name and a null-terminated array of alternating names and values.
using SAX1_StartElementHandler = void (*)(void* userData, char const* name,
                                          char const** attributes);
using SAX1_EndElementHandler = void (*)(void* userData, char const* name);
using SAX1_CharacterDataHandler = void (*)(void* userData, char const* data, int length);

// A new parser, or null when memory runs out. A null encoding lets the document's own
// declaration, or the UTF-8 default, decide.
XML_ParserStruct* SAX1_ParserCreate(char const* encoding);
// Ends the parser. The calling thread may keep it and hand it out, reset to a new parser's
// state (no handlers, no user data, nothing of the last document), from its next
// SAX1_ParserCreate; a parser that read more than 64 KiB is always freed.
void SAX1_ParserFree(XML_ParserStruct* parser);

void SAX1_SetElementHandler(XML_ParserStruct* parser, SAX1_StartElementHandler start,
                            SAX1_EndElementHandler end);
void SAX1_SetCharacterDataHandler(XML_ParserStruct* parser, SAX1_CharacterDataHandler handler);
// The value handed to every handler as its first argument.
void SAX1_SetUserData(XML_ParserStruct* parser, void* userData);

// A buffer of at least `length` bytes owned by the parser, or null (no memory, bad length).
void* SAX1_GetBuffer(XML_ParserStruct* parser, int length);
// Parses the first `length` bytes of the buffer from SAX1_GetBuffer. `isFinal` non-zero marks
// the end of the document. Returns 1 on success, another value on a parse error.
[[nodiscard]] int SAX1_ParseBuffer(XML_ParserStruct* parser, int length, int isFinal);
// Parses `length` bytes at `text` (no copy into a parser buffer). Returns 1 on success.
[[nodiscard]] int SAX1_Parse(XML_ParserStruct* parser, char const* text, int length, int isFinal);
// Ends parsing from inside a handler: the running parse call returns a failure whose error
// code is SAX1_ERROR_ABORTED.
void SAX1_StopParser(XML_ParserStruct* parser);

inline constexpr int SAX1_ERROR_NO_MEMORY = 1;
inline constexpr int SAX1_ERROR_ABORTED = 35;

int SAX1_GetErrorCode(XML_ParserStruct* parser);
// The message of an error code, or null for an unknown code.
char const* SAX1_ErrorString(int code);
unsigned long SAX1_GetCurrentLineNumber(XML_ParserStruct* parser);
unsigned long SAX1_GetCurrentColumnNumber(XML_ParserStruct* parser);

#endif  // ZWB_FOUNDATION_PLATFORM_SAX1_H_
