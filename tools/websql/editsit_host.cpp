// The functions the editsit command calls in its host, and the message catalogue that turns
// the command's message ids and descriptors into text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "command/cmxeditsit.h"
#include "editsit_host.h"
#include "xml/zwbxmlxp.h"

namespace {

struct Message {
  std::string text;
  bool prompt = false;
};

std::string catalogPath() {
  const char* dir = std::getenv("WEBSQL_MESSAGES");
  std::string base = dir && *dir ? dir : WEBSQL_SOURCE_DIR "/data/messages";
  return base + "/" + CMX_MESSAGE_CATALOG;
}

// The catalogue, read once; empty when it cannot be read.
const std::map<std::string, Message>& catalog() {
  static std::map<std::string, Message> messages;
  static bool loaded = false;
  if (loaded) return messages;
  loaded = true;
  FILE* file = std::fopen(catalogPath().c_str(), "rb");
  if (file == nullptr) return messages;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  ZWB_XML xml;
  unsigned int count = 0;
  if (xml.parseMessage(text.data(), static_cast<unsigned int>(text.size())) != 0 ||
      xml.getArray(const_cast<char*>("MESSAGE"), &count) != 0) {
    return messages;
  }
  do {
    char* id = nullptr;
    char* prompt = nullptr;
    char* value = nullptr;
    unsigned int length = 0;
    if (xml.getAttribute(const_cast<char*>("id"), &id) == 0 &&
        xml.getNodeValue(&value, &length) == 0) {
      Message& m = messages[id];
      m.text.assign(value, length);
      m.prompt = xml.getAttribute(const_cast<char*>("prompt"), &prompt) == 0 &&
                 std::strcmp(prompt, "yes") == 0;
    }
  } while (xml.nextNode() == 0);
  return messages;
}

// The text of a message with "%1", "%2", ... replaced by the inserts.
std::string messageText(const std::string& id, const std::vector<std::string>& inserts,
                        bool* prompt) {
  const auto& messages = catalog();
  auto found = messages.find(id);
  *prompt = false;
  if (found == messages.end()) {
    std::string text = "(message " + id + " is not in " + catalogPath() + ")";
    for (const std::string& insert : inserts) text += " " + insert;
    return text;
  }
  *prompt = found->second.prompt;
  const std::string& pattern = found->second.text;
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      size_t k = static_cast<size_t>(pattern[i + 1] - '1');
      if (k < inserts.size()) text += inserts[k];
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

void show(const std::string& id, const std::vector<std::string>& inserts) {
  bool prompt = false;
  std::string text = "CMX" + id + " " + messageText(id, inserts, &prompt);
  bool error = !id.empty() && id.back() == 'E';
  FILE* out = error ? stderr : stdout;
  std::fputs(text.c_str(), out);
  std::fputs(prompt ? " " : "\n", out);
  std::fflush(out);
}

const ZBX_ModuleRecord* registeredModule = nullptr;

bool probeFailed = false;
EditsitExchange probeFailure;

}  // namespace

int editsitReport(const char* descriptor) {
  // A descriptor is ID@CLASS[@N@INSERT] where N 2 ends with "@HP"; the insert may hold "@".
  std::string text = descriptor;
  std::string id = text.substr(0, text.find('@'));
  std::vector<std::string> inserts;
  size_t classAt = text.find('@');
  size_t countAt = classAt == std::string::npos ? classAt : text.find('@', classAt + 1);
  size_t insertAt = countAt == std::string::npos ? countAt : text.find('@', countAt + 1);
  if (insertAt != std::string::npos) {
    std::string count = text.substr(countAt + 1, insertAt - countAt - 1);
    std::string insert = text.substr(insertAt + 1);
    if (count == "2" && insert.size() >= 3 && insert.compare(insert.size() - 3, 3, "@HP") == 0) {
      insert.resize(insert.size() - 3);
    }
    inserts.push_back(insert);
  }
  show(id, inserts);
  return !id.empty() && id.back() == 'I' ? 0 : 1;
}

extern "C" int displayMsg(const char* id, char** inserts, const char* /*catalog*/, int /*kind*/,
                          int insertCount, int /*flags*/) {
  std::vector<std::string> texts;
  for (int i = 0; inserts != nullptr && i < insertCount; ++i) {
    texts.emplace_back(inserts[i] ? inserts[i] : "");
  }
  show(id ? id : "", texts);
  return 0;
}

bool editsitTakeProbeFailure(EditsitExchange* failure) {
  if (!probeFailed) return false;
  probeFailed = false;
  *failure = probeFailure;
  return true;
}

extern "C" int getUserAuthorization(void) {
  // A change of no row proves the logon and, on a hub with user lists, that the user is on
  // the update list: the hub refuses it to a user who may only query.
  EditsitExchange exchange = editsitSend(kEditsitProbe);
  if (exchange.status == 0) return 1;
  if (editsitIsLogonFault(exchange.reason)) {
    std::fprintf(stderr, "websql editsit: %s\n", exchange.reason.c_str());
    return 0;
  }
  // Any other failure is not a refusal: it is the outcome of the first statement.
  probeFailed = true;
  probeFailure = exchange;
  return 1;
}

extern "C" void escapeDoubleQuotes(char** value, int /*flags*/) {
  if (value == nullptr || *value == nullptr || std::strchr(*value, '"') == nullptr) return;
  std::string out;
  for (const char* p = *value; *p; ++p) {
    out += *p;
    if (*p == '"') out += '"';
  }
  char* copy = static_cast<char*>(std::malloc(out.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, out.c_str(), out.size() + 1);
  std::free(*value);
  *value = copy;
}

extern "C" void trimTheString(char** value) {
  if (value == nullptr || *value == nullptr) return;
  char* p = *value;
  while (*p == ' ') ++p;
  size_t n = std::strlen(p);
  while (n > 0 && p[n - 1] == ' ') p[--n] = '\0';
  *value = p;
}

extern "C" int zbxcnmnt(const ZBX_ModuleRecord* record, int /*flags*/) {
  registeredModule = record;
  return registeredModule != nullptr ? 0 : 6;
}
