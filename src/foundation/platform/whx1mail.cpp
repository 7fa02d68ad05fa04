// WHX_SendMail: one MIME mail (text body and the output as an attachment) over SMTP with
// libcurl.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/platform/plt1.h"
#include "foundation/platform/plt1curl.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/whx1.h"
#include "foundation/platform/zwb1soap.h"

namespace {

constexpr const char* kUnit = "whx1mail";
// Seconds, used when ZWB_MAIL_TIMEOUT is unset or unusable.
constexpr int kDefaultTimeout = 30;

// The deleters go through the libcurl function table, so their owners are created only after
// PLT1_CurlLoad has succeeded.
struct CurlDeleter {
  void operator()(CURL* handle) const { PLT1_Curl().easy_cleanup(handle); }
};
// Frees the whole chain, so only the head of a list is owned.
struct ListDeleter {
  void operator()(curl_slist* list) const { PLT1_Curl().slist_free_all(list); }
};
// Frees the parts together with the MIME structure; body and attachment need no owners of their
// own.
struct MimeDeleter {
  void operator()(curl_mime* mime) const { PLT1_Curl().mime_free(mime); }
};

int mailTimeout() {
  const char* text = PLT1_GetEnv("ZWB_MAIL_TIMEOUT", nullptr);
  if (text == nullptr || *text == '\0') return kDefaultTimeout;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  // The whole text must be a number from 1 to 86400: "60s" stops at the "s" and gives the default.
  if (*end != '\0' || seconds <= 0 || seconds > 86400) return kDefaultTimeout;
  return static_cast<int>(seconds);
}

std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The bare address of "Name <addr>" or of "addr"; empty when it is not usable as an SMTP
// path (no "@", blanks or angle brackets inside).
std::string bareAddress(const std::string& entry) {
  std::string text = trim(entry);
  // The last "<" opens the address, so one inside the display name does no harm.
  std::size_t open = text.rfind('<');
  if (open != std::string::npos) {
    std::size_t close = text.find('>', open);
    if (close == std::string::npos) return "";
    text = trim(text.substr(open + 1, close - open - 1));
  }
  // The result is later wrapped in "<" and ">" as an SMTP path, so characters that could end or
  // split that path are refused.
  if (text.empty() || text.find('@') == std::string::npos ||
      text.find_first_of(" \t<>,;\"") != std::string::npos) {
    return "";
  }
  return text;
}

// The entries of a list separated by "," or ";".
std::vector<std::string> splitList(const char* list) {
  std::vector<std::string> out;
  std::string entry;
  // The loop has no condition because the terminating NUL must still flush the last entry. "a;;b"
  // gives "a" and "b"; blank entries are dropped.
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == ';' || *p == '\0') {
      if (!trim(entry).empty()) out.push_back(trim(entry));
      entry.clear();
      if (*p == '\0') break;
    } else {
      entry += *p;
    }
  }
  return out;
}

// Host ("[v6]" keeps its brackets) and port from "host", "host:port" or "[v6]:port"; false
// when refused.
bool serverHostPort(const char* server, std::string* hostOut, int* portOut) {
  // The outputs are written only on success. The allowed characters exclude "/", "@" and "?", so
  // the server text cannot add other parts to the URL built from it.
  std::string text = trim(server);
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  std::string host = text;
  std::string port;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    // A close at 1 means empty brackets, "[]".
    if (close == std::string::npos || close == 1) return false;
    host = text.substr(0, close + 1);
    // The first character outside the address set must be the closing bracket itself: in "[::1]"
    // both positions are 4.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) return false;
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      // A second colon means an IPv6 address without brackets, where the port could not be told
      // from the address.
      if (text.find(':', colon + 1) != std::string::npos) return false;
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string::npos) return false;
  }
  if (host.empty()) return false;
  // Also used for "host:", whose port text is empty.
  int number = WHX_DEFAULT_SMTP_PORT;
  if (!port.empty()) {
    // Five digits at most keep atoi within int; 99999 still fails the range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    number = std::atoi(port.c_str());
    if (number < 1 || number > 65535) return false;
  }
  *hostOut = host;
  *portOut = number;
  return true;
}

// "smtp://host:port"; empty when refused.
std::string serverUrl(const char* server) {
  std::string host;
  int port = 0;
  if (!serverHostPort(server, &host, &port)) return "";
  return "smtp://" + host + ":" + std::to_string(port);
}

// A subject with bytes beyond ASCII goes as one encoded word.
std::string subjectText(const char* subject) {
  std::string text = subject ? subject : "";
  for (char c : text) {
    // char may be signed, so without the cast bytes from 0x80 up could compare as negative and be
    // missed.
    if (static_cast<unsigned char>(c) >= 0x80)
      return "=?UTF-8?B?" + PLT1_EncodeBase64(text.data(), text.size()) + "?=";
  }
  return text;
}

// The Date header's value in the mail format, independent of the process's locale.
std::string dateText(std::time_t now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC. For -12600 the offset is -210 minutes; the sign is taken
  // first, then 210 splits into 3 and 30, giving "-0330".
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60,
                offset % 60);
  return text;
}

// The name goes into the Message-ID and the URL, so a missing name or one with unexpected
// characters becomes "localhost".
std::string localHostName() {
  // Zero filled and passed one byte short, so the name stays terminated even when gethostname cuts
  // it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  for (char* p = name; *p; ++p) {
    bool ok = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
              *p == '.' || *p == '-';
    if (!ok) return "localhost";
  }
  return name;
}

// Time, process id and 64 random bits keep ids apart between mails and processes. The generator is
// shared by all threads, and drawing from it changes its state, hence the lock.
std::string messageId(std::time_t now, const std::string& host) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t r;
  {
    std::lock_guard<std::mutex> hold(mutex);
    r = random();
  }
  char text[96];
  std::snprintf(text, sizeof text, "<%lld.%d.%016llx@", static_cast<long long>(now),
                static_cast<int>(getpid()), static_cast<unsigned long long>(r));
  return std::string(text) + host + ">";
}

}  // namespace

// A CR or LF inside a header value would end that header and start another line. Null counts as
// having none.
bool WHX_HoldsLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Gives the server in one comparable form, lower case and without brackets: "[::1]:2525" becomes
// "::1" and 2525. On refusal the host is empty and the port 0.
int WHX_MailServerHostPort(const char* mailServer, std::string* host, int* port) {
  host->clear();
  *port = 0;
  std::string text;
  int number = 0;
  if (mailServer == nullptr || WHX_HoldsLineBreak(mailServer) ||
      !serverHostPort(mailServer, &text, &number)) {
    return WHX_REFUSED;
  }
  if (text.size() > 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *host = text;
  *port = number;
  return 0;
}

// The empty address list means no pin, so libcurl resolves the server name itself.
int WHX_SendMail(uint32_t flags, const char* mailServer, const char* receiver, const char* sender,
                 const char* subject, const char* message, const char* attachmentTitle,
                 const char* data, unsigned long length) {
  return WHX_SendMailTo({}, flags, mailServer, receiver, sender, subject, message, attachmentTitle,
                        data, length);
}

// Refuses bad arguments before libcurl is loaded, then builds envelope, headers and MIME parts,
// and sends in one blocking call. The result is 0, WHX_REFUSED, WHX_NO_MEMORY or WHX_TRANSPORT.
int WHX_SendMailTo(const std::vector<std::string>& addresses, uint32_t /*flags*/,
                   const char* mailServer, const char* receiver, const char* sender,
                   const char* subject, const char* message, const char* attachmentTitle,
                   const char* data, unsigned long length) {
  ZWB_TRACE_FUNC(kUnit);
  if (mailServer == nullptr || receiver == nullptr || sender == nullptr ||
      (data == nullptr && length != 0)) {
    return WHX_REFUSED;
  }
  // The message is not in this list because it is body text, where line breaks are normal.
  const char* fields[] = {mailServer, receiver, sender, subject, attachmentTitle};
  for (const char* field : fields) {
    if (WHX_HoldsLineBreak(field)) {
      ZWB_TRACE(TRX1_ERROR, "Mail refused: a header field holds a line break");
      return WHX_REFUSED;
    }
  }
  std::string url = serverUrl(mailServer);
  if (url.empty()) {
    ZWB_TRACE(TRX1_ERROR, "Mail refused: unusable mail server \"%s\"", mailServer);
    return WHX_REFUSED;
  }
  std::string from = bareAddress(sender);
  std::vector<std::string> to = splitList(receiver);
  if (from.empty() || to.empty()) {
    ZWB_TRACE(TRX1_ERROR, "Mail refused: unusable sender or receiver address");
    return WHX_REFUSED;
  }
  const PLT1_CurlApi* lib = PLT1_CurlLoad(nullptr);  // the reason is traced once
  if (lib == nullptr) return WHX_TRANSPORT;
  std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init());
  if (!curl) return WHX_NO_MEMORY;
  CURL* h = curl.get();

  // Until the unique_ptr below takes this list, each early return must free it by hand.
  curl_slist* rcpt = nullptr;
  std::string toHeader;
  for (const std::string& entry : to) {
    std::string address = bareAddress(entry);
    if (address.empty()) {
      lib->slist_free_all(rcpt);
      ZWB_TRACE(TRX1_ERROR, "Mail refused: unusable receiver address");
      return WHX_REFUSED;
    }
    // The envelope gets the bare address, while the To header keeps the entry with its display
    // name. A failed append returns null and leaves the old list intact, so `rcpt` is replaced
    // only after the check.
    curl_slist* more = lib->slist_append(rcpt, ("<" + address + ">").c_str());
    if (more == nullptr) {
      lib->slist_free_all(rcpt);
      return WHX_NO_MEMORY;
    }
    rcpt = more;
    if (!toHeader.empty()) toHeader += ", ";
    toHeader += entry;
  }
  std::unique_ptr<curl_slist, ListDeleter> recipients(rcpt);

  std::time_t now = std::time(nullptr);
  std::string host = localHostName();
  std::vector<std::string> lines = {
      "Date: " + dateText(now), "Message-ID: " + messageId(now, host), "From: " + trim(sender),
      "To: " + toHeader,        "Subject: " + subjectText(subject),
  };
  curl_slist* headerList = nullptr;
  for (const std::string& line : lines) {
    curl_slist* more = lib->slist_append(headerList, line.c_str());
    if (more == nullptr) {
      lib->slist_free_all(headerList);
      return WHX_NO_MEMORY;
    }
    headerList = more;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(headerList);

  // Declared after the easy handle it was made from, so it is freed before that handle.
  std::unique_ptr<curl_mime, MimeDeleter> mime(lib->mime_init(h));
  if (!mime) return WHX_NO_MEMORY;
  curl_mimepart* body = lib->mime_addpart(mime.get());
  curl_mimepart* attachment = lib->mime_addpart(mime.get());
  if (body == nullptr || attachment == nullptr) return WHX_NO_MEMORY;
  // The body ends at its first NUL, while the attachment has an explicit length and may contain
  // NUL bytes. libcurl copies both buffers.
  if (lib->mime_data(body, message ? message : "", CURL_ZERO_TERMINATED) != CURLE_OK ||
      lib->mime_type(body, "text/plain; charset=utf-8") != CURLE_OK ||
      lib->mime_encoder(body, "quoted-printable") != CURLE_OK ||
      lib->mime_data(attachment, data ? data : "", length) != CURLE_OK ||
      lib->mime_type(attachment, "application/xml") != CURLE_OK ||
      lib->mime_filename(attachment, attachmentTitle && *attachmentTitle
                                         ? attachmentTitle
                                         : WHX_DEFAULT_ATTACHMENT) != CURLE_OK ||
      lib->mime_encoder(attachment, "base64") != CURLE_OK) {
    return WHX_NO_MEMORY;
  }

  long timeout = mailTimeout();
  char error[CURL_ERROR_SIZE] = {};
  // For SMTP, libcurl takes the URL path as the host name to announce in its greeting.
  std::string target = url + "/" + host;
  std::string mailFrom = "<" + from + ">";
  lib->easy_setopt(h, CURLOPT_URL, target.c_str());
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  // TRY uses TLS when the server offers it and otherwise continues without.
  lib->easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  lib->easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  // libcurl stores only pointers to both lists, so they must live until easy_perform returns.
  lib->easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib->easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  lib->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  // Limits the whole transfer, connecting included.
  lib->easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  // Keeps libcurl from using signals for timeouts, which would disturb a multithreaded process.
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  // Declared outside the block so that the pin still exists during easy_perform.
  std::unique_ptr<ZWB1_AddressPin> pin;
  if (!addresses.empty()) {
    std::string pinHost;
    int pinPort = 0;
    if (WHX_MailServerHostPort(mailServer, &pinHost, &pinPort) != 0) return WHX_REFUSED;
    pin = std::make_unique<ZWB1_AddressPin>(pinHost, pinPort, addresses);
    if (pin->apply(h) != 0) return WHX_NO_MEMORY;
  }

  ZWB_TRACE(TRX1_STATE, "Mail to %s through %s, %lu bytes attached", toHeader.c_str(), url.c_str(),
            length);
  CURLcode code = lib->easy_perform(h);
  if (code != CURLE_OK) {
    // The error buffer may stay empty on failure; then the general text for the code is traced.
    ZWB_TRACE(TRX1_ERROR, "Mail through %s failed: %s", url.c_str(),
              error[0] ? error : lib->easy_strerror(code));
    return WHX_TRANSPORT;
  }
  return 0;
}
