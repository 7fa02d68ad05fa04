// Fuzz target for the names and values of result documents: the input's first line is a
// column name, the rest a value. The element the engine writes for them must parse as XML
// and give back the value under the character rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/platform/sax1.h"
#include "http/zwbhttp.h"
#include "request/zwbreq.h"

namespace {

struct Seen {
  std::string name;
  std::string text;
  int depth = 0;
};

void start(void* user, char const* name, char const**) {
  auto* seen = static_cast<Seen*>(user);
  if (++seen->depth == 2) seen->name = name;
}
void end(void* user, char const*) { --static_cast<Seen*>(user)->depth; }
void characters(void* user, char const* data, int length) {
  auto* seen = static_cast<Seen*>(user);
  if (seen->depth == 2) seen->text.append(data, static_cast<std::size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input.erase(std::find(input.begin(), input.end(), '\0'), input.end());
  std::size_t cut = input.find('\n');
  std::string name = input.substr(0, cut);
  std::string value = cut == std::string::npos ? "" : input.substr(cut + 1);
  std::string scratch;
  std::string element = WSQL_Request::xmlName(name.c_str(), 1, &scratch);
  std::string document =
      "<R><" + element + ">" + WSQL_EscapeXML(value.c_str()) + "</" + element + "></R>";
  XML_ParserStruct* parser = SAX1_ParserCreate(nullptr);
  if (!parser) return 0;
  Seen seen;
  SAX1_SetUserData(parser, &seen);
  SAX1_SetElementHandler(parser, start, end);
  SAX1_SetCharacterDataHandler(parser, characters);
  if (SAX1_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != 1) {
    std::abort();
  }
  SAX1_ParserFree(parser);
  std::string expected;
  WSQL_XmlChars(value.c_str(), &expected);
  // The parser reads a line end (CR LF, or CR alone) as one line feed.
  std::string lines;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == '\r') {
      lines += '\n';
      if (i + 1 < expected.size() && expected[i + 1] == '\n') ++i;
    } else {
      lines += expected[i];
    }
  }
  if (seen.name != element || seen.text != lines) std::abort();
  return 0;
}
