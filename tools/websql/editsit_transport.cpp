// The editsit host's transport: each statement goes to the hub's web-services server as a SOAP
// QX_SQL request.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "editsit_host.h"
#include "foundation/platform/zwb1soap.h"

namespace {

// Used when WEBSQL_URL is unset or empty; the help text in editsit.cpp quotes the same address, so
// the two must change together.
constexpr const char* kDefaultEndpoint = "http://127.0.0.1:8181/websql";

// Quotes pass unchanged because the results are only placed between tags, not inside attributes.
// The single pass over the source keeps the ampersands it writes from being escaped again.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The minimum of 12 is the 9-character opening marker plus the 3-character closing one. Callers
// subtract 12 from the size to get the inner length, which would wrap around without this check.
bool isCdata(const std::string& statement) {
  return statement.rfind("<![CDATA[", 0) == 0 && statement.size() >= 12 &&
         statement.compare(statement.size() - 3, 3, "]]>") == 0;
}

std::string upper(std::string text) {
  // The cast is needed because toupper is undefined for negative char values. The length does not
  // change, so offsets found in the result also fit the original text.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The word that starts at `at`, ending at a blank, a comma or an opening parenthesis.
std::string wordAt(const std::string& text, size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  size_t end = at;
  while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '(') ++end;
  return text.substr(at, end - at);
}

// Reads a line from the terminal without echo (from standard input when there is none).
std::string readPassword(const char* user) {
  // The terminal is opened directly so that the prompt still works when standard input or output
  // is redirected.
  FILE* tty = std::fopen("/dev/tty", "r+");
  FILE* in = tty ? tty : stdin;
  FILE* out = tty ? tty : stderr;
  std::fprintf(out, "Password for %s: ", user);
  std::fflush(out);
  termios saved{};
  // Piped input has no echo to switch off; the settings are restored below only if they were read
  // here.
  bool quiet = isatty(fileno(in)) && tcgetattr(fileno(in), &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(in), TCSAFLUSH, &silent);
  }
  std::string password;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) password += static_cast<char>(c);
  if (quiet) tcsetattr(fileno(in), TCSAFLUSH, &saved);
  std::fputc('\n', out);
  if (tty) std::fclose(tty);
  return password;
}

struct Credentials {
  bool loaded = false;
  std::string user;
  std::string password;
};

// Loaded on first use and kept, so the password is asked for at most once per process. With no
// user, the password variable is ignored and both strings stay empty.
const Credentials& credentials() {
  static Credentials c;
  if (!c.loaded) {
    c.loaded = true;
    const char* user = std::getenv("WEBSQL_USER");
    const char* password = std::getenv("WEBSQL_PASSWORD");
    if (user && *user) {
      c.user = user;
      // A password variable that is set but empty counts as given and does not prompt.
      c.password = password ? password : readPassword(user);
    }
  }
  return c;
}

// A fault text as a line for the terminal: the XML escapes undone, control characters blanked.
std::string faultLine(const std::string& text) {
  // Each entity is decoded once and the output is not scanned again, so a doubly escaped character
  // loses just one level.
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& e : kEntities) {
      size_t n = std::strlen(e.entity);
      if (text.compare(i, n, e.entity) == 0) {
        out += e.c;
        // The loop's own increment steps over the last character: for a four-character entity, i
        // moves 3 here and 1 there.
        i += n - 1;
        replaced = true;
        break;
      }
    }
    // The text goes to the terminal: no control character of the hub's reaches it.
    if (!replaced) out += static_cast<unsigned char>(text[i]) < 0x20 ? ' ' : text[i];
  }
  return out;
}

// The text between <faultstring> and </faultstring>, or a note when there is none.
std::string faultText(const std::string& reply) {
  size_t start = reply.find("<faultstring>");
  if (start == std::string::npos) return "SOAP fault from the hub without a fault text";
  start += std::strlen("<faultstring>");
  size_t end = reply.find("</faultstring>", start);
  // If the closing tag is missing, the rest of the reply is taken.
  return "SOAP fault from the hub: " +
         faultLine(reply.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

bool isFault(const std::string& reply) {
  return reply.find("<faultcode>") != std::string::npos ||
         reply.find(":Fault>") != std::string::npos || reply.find("<Fault>") != std::string::npos;
}

}  // namespace

std::string editsitEndpoint() {
  const char* url = std::getenv("WEBSQL_URL");
  return url && *url ? url : kDefaultEndpoint;
}

std::string editsitTargetTable(const std::string& statement) {
  std::string text = statement;
  if (isCdata(text)) text = text.substr(9, text.size() - 12);
  // Keywords are looked up in the upper-case copy, but the name is cut from the original to keep
  // its case. For the probe statement, the word after "UPDATE " starts at offset 7 and gives
  // Q9SRV.TSITDESC.
  std::string up = upper(text);
  size_t at = up.find_first_not_of(' ');
  if (at == std::string::npos) return "";
  if (up.compare(at, 7, "UPDATE ") == 0) return wordAt(text, at + 7);
  if (up.compare(at, 7, "INSERT ") == 0) {
    size_t into = up.find(" INTO ", at);
    return into == std::string::npos ? "" : wordAt(text, into + 6);
  }
  // Selects, deletes and any other statement end here; the first FROM decides.
  size_t from = up.find(" FROM ", at);
  return from == std::string::npos ? "" : wordAt(text, from + 6);
}

std::string editsitSoapRequest(const std::string& user, const std::string& password,
                               const std::string& statement) {
  std::string request =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><QX_SQL>";
  if (!user.empty()) {
    request += "<userid>" + xmlEscape(user) + "</userid>";
    request += "<password>" + xmlEscape(password) + "</password>";
  }
  request += "<table>" + xmlEscape(editsitTargetTable(statement)) + "</table>";
  // A CDATA statement goes in as it is, since escaping would turn its markers into plain text.
  request += "<sql>" + (isCdata(statement) ? statement : xmlEscape(statement)) + "</sql>";
  request += "</QX_SQL></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return request;
}

// The test errs towards a change: an empty or unknown statement also returns true.
bool editsitChanges(const std::string& statement) {
  std::string text = isCdata(statement) ? statement.substr(9, statement.size() - 12) : statement;
  return upper(wordAt(text, 0)) != "SELECT";
}

// A match makes getUserAuthorization refuse at once; other failures are held for the first
// statement.
bool editsitIsLogonFault(const std::string& reason) {
  std::string up = upper(reason);
  return up.find("LOGON VALIDATION FAILED") != std::string::npos ||
         up.find("ACCESS LIST VALIDATION FAILED") != std::string::npos ||
         up.find("MISSING USERID OR PASSWORD") != std::string::npos ||
         up.find("INVALID USER ID OR PASSWORD") != std::string::npos;
}

EditsitExchange editsitSend(const std::string& statement) {
  const Credentials& c = credentials();
  std::string request = editsitSoapRequest(c.user, c.password, statement);
  std::string endpoint = editsitEndpoint();
  EditsitExchange exchange;
  char* answer = nullptr;
  int length = 0;
  std::string failure;
  int status =
      ZWB1_SoapRequest(endpoint.c_str(), request.data(), static_cast<unsigned int>(request.size()),
                       &answer, &length, ZWB1_SOAP_TEXT, &failure);
  if (status != 0) {
    if (status == ZWB1_SOAP_NO_MEMORY) failure = "out of memory";
    exchange.status = status;
    exchange.reason = (status == ZWB1_SOAP_REFUSED ? "WEBSQL_URL \"" + endpoint + "\"" : endpoint) +
                      ": " + failure;
    return exchange;
  }
  exchange.reply.assign(answer, length);
  std::free(answer);
  // A fault can arrive in an exchange that itself succeeded, so it is turned into a non-zero
  // status here and callers need to test only that.
  if (isFault(exchange.reply)) {
    exchange.status = 1;
    exchange.reason = faultText(exchange.reply);
  }
  return exchange;
}
