#include "http/zwbhttp.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwblst.h"
#include "foundation/zwbst.h"

namespace {

// SOAP 1.1 namespaces and the fixed namespace of the success wrapper.
constexpr const char kEnvelopeStart[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    "  SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char kSuccessOpen[] =
    "\"> <SOAP-ENV:Body><SOAP-CHK:Success xmlns:SOAP-CHK = \"http://soapcheck.quorvex/\""
    " xmlns=\"urn:quorvex-soap:attributes\">";
constexpr const char kFaultOpen[] = "\"> <SOAP-ENV:Body><SOAP-ENV:Fault>";
constexpr const char kSuccessClose[] = "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr const char kFaultClose[] = "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

static_assert(sizeof(kEnvelopeStart) - 1 + sizeof(kSuccessOpen) - 1 == 261);
static_assert(sizeof(kEnvelopeStart) - 1 + sizeof(kFaultOpen) - 1 == 178);
static_assert(sizeof(kSuccessClose) - 1 == 55);

char kCacheValue[] = "cache";

// SOAP faults go with HTTP status 200; ZWB_SOAP_FAULT_STATUS=500 sends them with 500, as
// WS-I conformant toolkits expect. Any status code other than 200, 400 and 401 is sent as 500.
constexpr VWP1_stc_t kFaultStatus500 = VWP1_REQUEST_FAILED;

VWP1_stc_t faultStatus() {
  const char* setting = PLT1_GetEnv("ZWB_SOAP_FAULT_STATUS", nullptr);
  return setting && std::strcmp(setting, "500") == 0 ? kFaultStatus500 : VWP1_OK;
}

// Replacement text of a character that XML escaping changes, or null.
const char* escapeOf(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The bytes that XML text takes as they are: printable ASCII other than the escaped five,
// and tab, line feed and carriage return (not the terminator).
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (char c : {'"', '&', '\'', '<', '>'}) plain[static_cast<unsigned char>(c)] = false;
  plain['\t'] = plain['\n'] = plain['\r'] = true;
  return plain;
}();

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// How the character at `p` (not its terminator) is written: the number of bytes it takes is
// left in `*length`; a character XML does not allow is dropped, and a byte that begins no
// well-formed UTF-8 sequence is replaced.
enum class XmlChar { kKeep, kDrop, kReplace };
XmlChar classify(const unsigned char* p, size_t* length) {
  unsigned char c = p[0];
  *length = 1;
  if (c < 0x80) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? XmlChar::kDrop : XmlChar::kKeep;
  }
  // The allowed range of the second byte narrows after E0, ED, F0 and F4 (overlong forms,
  // surrogates and code points above U+10FFFF are not well-formed).
  unsigned char low = 0x80, high = 0xBF;
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return XmlChar::kReplace;
  }
  if (p[1] < low || p[1] > high) return XmlChar::kReplace;
  for (size_t i = 2; i < n; ++i) {
    if (!continuation(p[i])) return XmlChar::kReplace;
  }
  *length = n;
  if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return XmlChar::kDrop;
  return XmlChar::kKeep;
}

// Appends `text` under the character rule, escaping markup when `escape` is set.
void xmlText(const char* text, bool escape, std::string* out) {
  if (!text) return;
  auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    size_t n;
    switch (classify(p, &n)) {
      case XmlChar::kKeep:
        if (const char* e = escape && n == 1 ? escapeOf(static_cast<char>(*p)) : nullptr) {
          *out += e;
        } else {
          out->append(reinterpret_cast<const char*>(p), n);
        }
        break;
      case XmlChar::kReplace:
        *out += kReplacement;
        break;
      case XmlChar::kDrop:
        break;
    }
    p += n;
  }
}

}  // namespace

void WSQL_XmlChars(const char* text, std::string* out) { xmlText(text, false, out); }

std::string WSQL_EscapeXML(const char* text) {
  std::string out;
  xmlText(text, true, &out);
  return out;
}

namespace {

void freeText(void* value) { std::free(value); }

// A query string for the trace: the value of every "password" key (the login action carries
// one) is replaced by the password mask.
std::string traceableQuery(const char* query) {
  std::string out;
  const char* p = query ? query : "";
  while (*p) {
    const char* end = std::strchr(p, '&');
    size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    std::string item(p, length);
    size_t eq = item.find('=');
    // Every key that the server could read as "password" is masked: decoded, it begins so.
    std::string key = item.substr(0, eq == std::string::npos ? 0 : eq);
    WSQL_UnescapeURL(key.data());
    if (eq != std::string::npos && WSQL_NCaseCompare(key.c_str(), "password", 8) == 0)
      item = item.substr(0, eq + 1) + TRX1_PASSWORD_MASK;
    out += item;
    if (!end) break;
    out += '&';
    p = end + 1;
  }
  return out;
}

}  // namespace

std::string WSQL_EncodeHref(const char* href) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!href) return out;
  for (const char* p = href; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    // Blanks, controls, bytes beyond ASCII and the characters that end the attribute or the
    // instruction are percent-encoded, so the instruction stays well-formed whatever the
    // name holds.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// WSQL_ResponseBuffer

namespace {

// The storage of a default-sized response buffer this thread let go, kept for the next one it
// makes: every request context makes one, and a block of that size would otherwise go to the
// allocator's bins and back each time. One per thread.
struct SpareStorage {
  char* data = nullptr;
  ~SpareStorage() { std::free(data); }
};
thread_local SpareStorage tSpare;

}  // namespace

WSQL_ResponseBuffer::WSQL_ResponseBuffer(unsigned long size)
    : buffer_(nullptr), length_(0), maxLength_(0), stale_(0) {
  if (size == 0) size = kDefaultSize;
  // Not zero-filled (a large reply would write every byte twice and fault each page in for
  // the fill): the bytes up to written_ are kept terminated instead, see append. Storage
  // taken over from the thread's spare holds old bytes alike.
  if (size == kDefaultSize && tSpare.data != nullptr) {
    buffer_ = std::exchange(tSpare.data, nullptr);
  } else {
    buffer_ = static_cast<char*>(std::malloc(size));
  }
  if (buffer_) {
    buffer_[0] = '\0';
    written_ = 1;
    maxLength_ = size - 1;
  }
}

WSQL_ResponseBuffer::~WSQL_ResponseBuffer() {
  if (buffer_ != nullptr && maxLength_ + 1 == kDefaultSize && tSpare.data == nullptr) {
    tSpare.data = buffer_;
  } else {
    std::free(buffer_);
  }
}

int WSQL_ResponseBuffer::appendGrowing(const char* data, unsigned long count) {
  if (!buffer_ || count > maxLength_ - length_) {
    int rc = reallocBuffer(count);
    if (rc != 0) return rc;
  }
  if (count != 0) std::memcpy(buffer_ + length_, data, count);
  length_ += count;
  if (length_ >= written_) {
    buffer_[length_] = '\0';
    written_ = length_ + 1;
  }
  return 0;
}

int WSQL_ResponseBuffer::reallocBuffer(unsigned long extra) {
  unsigned long size = (maxLength_ + extra) * 2;
  if (size < 2) size = kDefaultSize;  // a buffer whose first allocation failed
  // realloc moves a large block by remapping its pages rather than copying them.
  char* grown = static_cast<char*>(std::realloc(buffer_, size));
  if (!grown) return 1;
  if (!buffer_) {
    grown[0] = '\0';
    written_ = 1;
  }
  buffer_ = grown;
  maxLength_ = size - 1;
  return 0;
}

unsigned long WSQL_ResponseBuffer::recalc() {
  stale_ = 0;
  if (!buffer_) return 0;
  unsigned long added = strnlen(buffer_ + length_, maxLength_ - length_);
  length_ += added;
  if (length_ >= written_) {
    buffer_[length_] = '\0';  // the measured NUL, or the last byte when the text filled it
    written_ = length_ + 1;
  }
  return added;
}

WSQL_ResponseBuffer::operator char*() {
  if (stale_) recalc();
  stale_ = 1;
  return buffer_ + length_;
}

// ---------------------------------------------------------------------------------------
// WSQL_HttpServer

WSQL_HttpServer::WSQL_HttpServer() = default;

WSQL_HttpServer::~WSQL_HttpServer() {
  runDeferred();
  delete buffer_;
  delete headerLines_;  // frees every line through its destroy function
  std::free(errorMessage_);
  std::free(errorDetail_);
  std::free(queryCopy_);
}

int WSQL_HttpServer::sendText(const char* text) {
  unsigned long length = std::strlen(text);
  if (length == 0) return 0;
  return writeClient(const_cast<char*>(text), &length);
}

int WSQL_HttpServer::writeClientBuffer() {
  if (!buffer_) return 1;
  unsigned long length = buffer_->getLength();
  sentBytes_ += length;
  int rc = 0;
  if (length != 0) rc = writeClient(buffer_->getBuffer(), &length);
  buffer_->clear();
  return rc;
}

int WSQL_HttpServer::writeClientBufferUTF8() {
  if (!buffer_) return 1;
  unsigned long length = buffer_->getLength();
  sentBytes_ += length;
  int rc = 0;
  if (length != 0) rc = writeClientUTF8(buffer_->getBuffer(), &length);
  buffer_->clear();
  return rc;
}

void WSQL_HttpServer::dump() {
  ZWB_TRACE_BLOCK("zwbhttp");
  ZWB_TRACE(TRX1_INPUT, "Method=%s", getRequestMethod());
  if (ZWB_TRACE_ON(TRX1_INPUT))
    ZWB_TRACE(TRX1_INPUT, "QueryString=%s", traceableQuery(getQueryString()).c_str());
}

int WSQL_HttpServer::returnError(VWP1_stc_t status, const char* message, unsigned code) {
  ZWB_TRACE_FUNC("zwbhttp");
  // The message often carries client-chosen names, so it is escaped before it becomes markup.
  std::string text = WSQL_EscapeXML(message);
  int errorCode = static_cast<int32_t>(status - VWP1_ERROR_CODE_BASE);
  // The cause, when one was found: the request error of the failing step with its detail
  // (client errors only) and the recorded cause, joined by ": ".
  std::string cause;
  auto add = [&](const char* part) {
    if (!part || !*part || (message && std::strcmp(part, message) == 0)) return;
    if (!cause.empty()) cause += ": ";
    cause += part;
  };
  add(errorMessage_);
  if (errorFlags_ & kClientError) add(errorDetail_);
  add(getErrorCause());
  // Well-formed (XHTML-compatible) markup in the style of the other pages.
  std::string page =
      "<!DOCTYPE html>\n<HTML><HEAD><META charset=\"utf-8\"/><TITLE>Request Failed</TITLE>"
      "<LINK rel=\"stylesheet\" href=\"zwbstyle.css\"/></HEAD><BODY><MAIN><DIV class=\"error\">"
      "<H2>Request Failed:</H2><TABLE class=\"parms\"><TR><TH>Error Code</TH><TH>Status</TH>"
      "<TH>Message</TH>";
  if (!cause.empty()) page += "<TH>Cause</TH>";
  page += "</TR><TR><TD>" + std::to_string(errorCode) + "</TD><TD>" +
          std::to_string(static_cast<int>(code)) + "</TD><TD>" + text + "</TD>";
  if (!cause.empty()) page += "<TD>" + WSQL_EscapeXML(cause.c_str()) + "</TD>";
  page += "</TR></TABLE></DIV></MAIN></BODY></HTML>\n";
  ZWB_TRACE(TRX1_ERROR, "Request failed: %d %u %s%s%s", errorCode, code, text.c_str(),
            cause.empty() ? "" : ": ", cause.c_str());
  writeHeaders(VWP1_OK, VWP1_MEDIA_HTML, 0, 0, nullptr);
  sendText(page.c_str());
  return 0;
}

int WSQL_HttpServer::writeXMLHeader(unsigned count, VWP1_sendhdr_struct* headers) {
  return writeXMLHead(0, count, headers, VWP1_OK);
}

int WSQL_HttpServer::writeXMLHead(unsigned long length, unsigned count,
                                  VWP1_sendhdr_struct* headers, VWP1_stc_t status) {
  int rc = writeHeaders(status, VWP1_MEDIA_XML, static_cast<unsigned>(length), count, headers);
  sendText(kXmlDeclaration);
  if (headerLines_) {
    LinkedListIter iter(headerLines_);
    while (void* line = iter.Next()) sendText(static_cast<const char*>(line));
  }
  return rc;
}

void WSQL_HttpServer::setBuffer(unsigned long size) {
  delete buffer_;
  buffer_ = new (std::nothrow) WSQL_ResponseBuffer(size);
}

int WSQL_HttpServer::append(const char* text) {
  if (!buffer_) return 1;
  int rc = buffer_->append(text, std::strlen(text));
  sendPieceIfFull();
  return rc;
}

void WSQL_HttpServer::sendPiece() {
  if (pieceFailed_) {
    // The client is gone; the statement's watch ends the run, and what is made until then
    // is counted but not kept.
    sentBytes_ += buffer_->getLength();
    buffer_->clear();
    return;
  }
  if (stream_ == Stream::kSoap && !pieceSent_) startSoapResponse();
  pieceSent_ = true;
  if (writeClientBufferUTF8() != 0 || flushClient() != 0) pieceFailed_ = true;
}

unsigned long WSQL_HttpServer::resultBytes() {
  return sentBytes_ + (buffer_ ? buffer_->getLength() : 0);
}

int WSQL_HttpServer::appendFault() {
  ZWB_TRACE_BLOCK("zwbhttp");
  if (faultWritten_) return 0;
  faultWritten_ = true;
  ZWB_TRACE(TRX1_STATE, "Fault after the reply began: %s", errorMessage_ ? errorMessage_ : "");
  std::string fault = "<FAULT>" + faultElements() + "</FAULT>\n";
  return append(fault.c_str());
}

int WSQL_HttpServer::appendUTF8(const char* text) { return append(text); }

int WSQL_HttpServer::appendText(const char* text) {
  if (!buffer_) return 1;
  unsigned long at = buffer_->getLength();
  for (auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    // A run of characters that are written as they are is copied in one piece.
    const unsigned char* run = p;
    while (kPlain[*run]) ++run;
    if (run != p) {
      size_t n = static_cast<size_t>(run - p);
      while (buffer_->getMaxLength() - at < n + 6) {
        buffer_->getBuffer()[at] = '\0';
        buffer_->recalc();
        if (buffer_->reallocBuffer(n) != 0) return 1;
      }
      std::memcpy(buffer_->getBuffer() + at, p, n);
      at += n;
      p = run;
      continue;
    }
    if (buffer_->getMaxLength() - at < 6) {
      buffer_->getBuffer()[at] = '\0';
      buffer_->recalc();
      if (buffer_->reallocBuffer(0) != 0) return 1;
    }
    char* out = buffer_->getBuffer();
    size_t n;
    XmlChar kind = classify(p, &n);
    const char* e = kind == XmlChar::kReplace          ? kReplacement
                    : kind == XmlChar::kKeep && n == 1 ? escapeOf(static_cast<char>(*p))
                                                       : nullptr;
    if (e) {
      size_t length = std::strlen(e);
      std::memcpy(out + at, e, length);
      at += length;
    } else if (kind == XmlChar::kKeep) {
      std::memcpy(out + at, p, n);
      at += n;
    }
    p += n;
  }
  buffer_->getBuffer()[at] = '\0';
  buffer_->recalc();
  sendPieceIfFull();
  return 0;
}

int WSQL_HttpServer::appendTextUTF8(const char* text) { return appendText(text); }

int WSQL_HttpServer::parseQueryString() {
  std::free(queryCopy_);
  queryCopy_ = WSQL_Strdup(getQueryString(), 0);
  queryItemCount_ = 0;
  if (queryCopy_) queryItemCount_ = WSQL_ParseQueryString(queryCopy_, queryItems_, kMaxQueryItems);
  for (int i = 0; i < queryItemCount_; ++i) {
    echoHasValue_[i] = queryItems_[i].value != nullptr;
    echoValues_[i] = queryItems_[i].value ? queryItems_[i].value : "";
  }
  return queryItemCount_;
}

const char* WSQL_HttpServer::getQueryEchoValue(int index) const {
  if (index < 0 || index >= queryItemCount_ || !echoHasValue_[index]) return nullptr;
  return echoValues_[index].c_str();
}

char* WSQL_HttpServer::takeQueryItem(char const* name) {
  for (int i = 0; i < queryItemCount_; ++i) {
    if (!queryItems_[i].name || std::strcmp(queryItems_[i].name, name) != 0) continue;
    char* value = queryItems_[i].value;
    for (int k = i + 1; k < queryItemCount_; ++k) {
      queryItems_[k - 1] = queryItems_[k];
      echoValues_[k - 1] = std::move(echoValues_[k]);
      echoHasValue_[k - 1] = echoHasValue_[k];
    }
    --queryItemCount_;
    queryItems_[queryItemCount_] = WSQL_QueryPair{};
    return value;
  }
  return nullptr;
}

const char* WSQL_HttpServer::getRequestHeader(const char*) { return ""; }

bool WSQL_FormOfName(const char* name, WSQL_ResultForm* form) {
  static const struct {
    const char* name;
    WSQL_ResultForm form;
  } kForms[] = {{"xml", WSQL_ResultForm::kXml},
                {"json", WSQL_ResultForm::kJson},
                {"csv", WSQL_ResultForm::kCsv},
                {"html", WSQL_ResultForm::kHtml}};
  if (!name) return false;
  for (const auto& f : kForms) {
    if (WSQL_CaseCompare(name, f.name) == 0) {
      *form = f.form;
      return true;
    }
  }
  return false;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// True when the parameters of a media range (the text after its first ";") hold q=0.
bool refused(const char* p, const char* end) {
  while (p < end) {
    while (p < end && (blank(*p) || *p == ';')) ++p;
    if (end - p >= 2 && (*p == 'q' || *p == 'Q') && p[1] == '=') {
      p += 2;
      bool zero = p < end && *p == '0';
      while (p < end && (*p == '0' || *p == '.')) ++p;
      return zero && (p == end || blank(*p) || *p == ';');
    }
    while (p < end && *p != ';') ++p;
  }
  return false;
}

}  // namespace

WSQL_ResultForm WSQL_FormOfAccept(const char* accept, bool html) {
  static const struct {
    const char* type;
    WSQL_ResultForm form;
  } kTypes[] = {{"application/json", WSQL_ResultForm::kJson},
                {"text/csv", WSQL_ResultForm::kCsv},
                {"text/html", WSQL_ResultForm::kHtml}};
  if (!accept) return WSQL_ResultForm::kXml;
  const char* p = accept;
  while (*p) {
    const char* end = std::strchr(p, ',');
    if (!end) end = p + std::strlen(p);
    const char* type = p;
    while (type < end && blank(*type)) ++type;
    const char* typeEnd = type;
    while (typeEnd < end && *typeEnd != ';' && !blank(*typeEnd)) ++typeEnd;
    size_t length = static_cast<size_t>(typeEnd - type);
    for (const auto& t : kTypes) {
      if (t.form == WSQL_ResultForm::kHtml && !html) continue;
      if (length == std::strlen(t.type) && strncasecmp(type, t.type, length) == 0 &&
          !refused(typeEnd, end)) {
        return t.form;
      }
    }
    p = *end ? end + 1 : end;
  }
  return WSQL_ResultForm::kXml;
}

char* WSQL_HttpServer::getQueryValue(char const* name) {
  for (int i = 0; i < queryItemCount_; ++i) {
    if (queryItems_[i].name && std::strcmp(queryItems_[i].name, name) == 0)
      return queryItems_[i].value;
  }
  return nullptr;
}

int WSQL_HttpServer::addXMLHeader(char* line) {
  if (!headerLines_) {
    headerLines_ = new (std::nothrow) LinkedList(static_cast<WSQL_Lock*>(nullptr), freeText);
    if (!headerLines_) {
      std::free(line);
      return WSQL_NO_ROOM;
    }
  }
  if (headerLines_->AppendEntry(line) != 0) {
    std::free(line);
    return WSQL_NO_ROOM;
  }
  return 0;
}

int WSQL_HttpServer::addRawXMLHeader(char const* line) {
  char* copy = WSQL_Strdup(line, 0);
  if (!copy) return WSQL_NO_ROOM;
  return addXMLHeader(copy);
}

int WSQL_HttpServer::addXSLReference(char const* href) {
  std::string line = "<?xml-stylesheet type=\"text/xsl\" href=\"" + WSQL_EncodeHref(href) + "\" ?>\n";
  return addRawXMLHeader(line.c_str());
}

void WSQL_HttpServer::setRequestError(bool client, const char* message, const char* detail,
                                      unsigned number) {
  if (isRequestErrorSet()) return;
  errorMessage_ = WSQL_Strdup(message, 0);
  errorDetail_ = WSQL_Strdup(detail, 0);
  errorNumber_ = number;
  errorFlags_ |= client ? kClientError : kServerError;
}

void WSQL_HttpServer::setErrorCause(const char* cause) {
  if (errorCause_.empty() && cause) errorCause_ = cause;
}

void WSQL_HttpServer::setRequestMemoryError() {
  setRequestError(false, "Unable to obtain memory.", nullptr, 0);
}

int WSQL_HttpServer::startSoapResponse() {
  VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCacheValue};
  writeXMLHeader(1, &header);
  std::string opening = std::string(kEnvelopeStart) + kSuccessOpen;
  sendText(opening.c_str());
  return 0;
}

int WSQL_HttpServer::finishSoapResponse() {
  sendText(kSuccessClose);
  return 0;
}

int WSQL_HttpServer::WriteSoapResponse() {
  bool begun = pieceSent_;
  stream_ = Stream::kOff;
  if (begun) {
    // A fault found after the first piece left ends the document in place.
    if (isRequestErrorSet()) appendFault();
  } else if (isRequestErrorSet()) {
    return writeSoapErrorResponse();
  } else {
    // The whole reply is here: it goes with its length.
    std::string opening = std::string(kEnvelopeStart) + kSuccessOpen;
    unsigned long length = sizeof kXmlDeclaration - 1 + opening.size() +
                           (buffer_ ? buffer_->getLength() : 0) + sizeof kSuccessClose - 1;
    if (headerLines_) {
      LinkedListIter iter(headerLines_);
      while (void* line = iter.Next()) length += std::strlen(static_cast<const char*>(line));
    }
    if (length > UINT32_MAX || !buffer_) length = 0;
    VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCacheValue};
    writeXMLHead(length, 1, &header, VWP1_OK);
    sendText(opening.c_str());
  }
  if (writeClientBufferUTF8() != 0) return WSQL_REFUSED;
  return finishSoapResponse();
}

int WSQL_HttpServer::writeSoapErrorResponse() {
  ZWB_TRACE_FUNC("zwbhttp");
  VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCacheValue};
  writeXMLHead(0, 1, &header, faultStatus());
  std::string fault = std::string(kEnvelopeStart) + kFaultOpen + faultElements() + kFaultClose;
  ZWB_TRACE(TRX1_STATE, "SOAP fault: %s", errorMessage_ ? errorMessage_ : "");
  sendText(fault.c_str());
  return 0;
}

std::string WSQL_HttpServer::faultElements() const {
  // The fault texts may quote the client's own input; they are escaped so that the document
  // stays well formed.
  std::string fault = (errorFlags_ & kClientError) ? "\n<faultcode>SOAP-ENV:Client</faultcode>"
                                                   : "\n<faultcode>SOAP-ENV:Server</faultcode>";
  fault += "\n<faultstring>";
  fault += WSQL_EscapeXML(errorMessage_);
  fault += "</faultstring>";
  // A server fault carries no detail of its own (it may name the server's own hub); its
  // cause is shown, as is a client fault's when the fault has no detail.
  const char* detail = errorDetail_ && (errorFlags_ & kClientError) ? errorDetail_ : nullptr;
  if (!detail) detail = getErrorCause();
  if (detail) {
    fault += "\n<detail>";
    fault += WSQL_EscapeXML(detail);
    fault += "</detail>\n";
  }
  return fault;
}

// ---------------------------------------------------------------------------------------
// WSQL_VWPServer

WSQL_VWPServer::WSQL_VWPServer(VWP1_request_struct* request) : request_(request) {
  setBuffer(0);
}

WSQL_VWPServer::~WSQL_VWPServer() = default;

char* WSQL_VWPServer::getHeaderValue(VWP1_hdr_t code) {
  ZWB_TRACE_BLOCK("zwbhttp");
  const char* value = request_ ? VWP1_GetHeaderValue(request_, code) : nullptr;
  if (!value) value = "";
  if (ZWB_TRACE_ON(TRX1_DETAIL)) {
    if (code == VWP1_HDR_QUERY_STRING)
      ZWB_TRACE(TRX1_DETAIL, "Header is <%s>", traceableQuery(value).c_str());
    else
      ZWB_TRACE(TRX1_DETAIL, "Header is <%s>", value);
  }
  return const_cast<char*>(value);
}

char* WSQL_VWPServer::getRequestMethod() { return getHeaderValue(VWP1_HDR_METHOD); }
char* WSQL_VWPServer::getQueryString() { return getHeaderValue(VWP1_HDR_QUERY_STRING); }
char* WSQL_VWPServer::getPathInfo() { return getHeaderValue(VWP1_HDR_PATH_INFO); }
char* WSQL_VWPServer::getPathTranslated() { return getHeaderValue(VWP1_HDR_PATH_INFO); }
char* WSQL_VWPServer::getRequestClient() { return getHeaderValue(VWP1_HDR_CLIENT); }

const char* WSQL_VWPServer::getRequestHeader(const char* name) {
  const char* value = request_ ? VWP1_GetRequestHeader(request_, name) : nullptr;
  return value ? value : "";
}

int WSQL_VWPServer::writeHeaders(VWP1_stc_t status, VWP1_media_t media, unsigned length,
                                 unsigned count, VWP1_sendhdr_struct* headers) {
  VWP1_Response(request_->handle, status, count, headers);
  if (std::strcmp(getRequestMethod(), "GET") == 0) {
    uint32_t options = 0;
    VWP1_ActivityOptions(request_->handle, 4, nullptr, &options);
    options |= 0x2;
    VWP1_ActivityOptions(request_->handle, 4, &options, nullptr);
  }
  return VWP1_CreateEntity(request_->handle, media, length);
}

int WSQL_VWPServer::writeClient(void* data, unsigned long* length) {
  ZWB_TRACE_BLOCK("zwbhttp");
  int rc = VWP1_Put(request_->handle, data, *length);
  ZWB_TRACE(TRX1_DETAIL, "Wrote %u of %u to client, status = %u",
            static_cast<unsigned>(rc == 0 ? *length : 0), static_cast<unsigned>(*length),
            static_cast<unsigned>(rc));
  return rc;
}

int WSQL_VWPServer::writeClientUTF8(void* data, unsigned long* length) {
  return writeClient(data, length);
}

int WSQL_VWPServer::readClient(void** data, unsigned long* length) {
  ZWB_TRACE_FUNC("zwbhttp");
  int rc = 0;
  if (entityOpened_ == 0) {
    uint32_t options = 0;
    VWP1_ActivityOptions(request_->handle, 4, nullptr, &options);
    options |= 0x3;
    VWP1_ActivityOptions(request_->handle, 4, &options, nullptr);
    rc = VWP1_OpenEntity(request_->handle, &entityOpened_, &entityLength_);
    if (rc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Unable to open entity, rc=%x", static_cast<unsigned>(rc));
      return rc;
    }
  }
  if (entityLength_ != 0) {
    char* body = static_cast<char*>(std::malloc(static_cast<size_t>(entityLength_) + 1));
    if (!body) return WSQL_NO_ROOM;
    unsigned long total = 0;
    while (total < entityLength_) {
      unsigned long piece = entityLength_ - total;
      rc = VWP1_Get(request_->handle, body + total, &piece);
      if (rc != 0 || piece == 0) break;
      total += piece;
    }
    body[total] = '\0';
    body[entityLength_] = '\0';
    *data = body;
    *length = total;
  }
  return rc;
}

bool WSQL_VWPServer::clientGone() { return VWP1_PeerGone(request_->handle) != 0; }

int WSQL_VWPServer::flushClient() { return VWP1_Flush(request_->handle); }

void WSQL_VWPServer::abortReply() { VWP1_Abort(request_->handle); }

void WSQL_VWPServer::endReply() {
  // A routine that never began a reply leaves it to the library (a 500).
  VWP1_EndAnswer(request_->handle);
  runDeferred();
}

void WSQL_VWPServer::dump() {
  ZWB_TRACE_BLOCK("zwbhttp");
  if (!ZWB_TRACE_ON(TRX1_INPUT)) return;
  ZWB_TRACE(TRX1_INPUT, "Request version = %0x", request_->requestVersion);
  ZWB_TRACE(TRX1_INPUT, "Request code = %x", request_->requestCode);
  ZWB_TRACE(TRX1_INPUT, "Request Method = %s", getRequestMethod());
  ZWB_TRACE(TRX1_INPUT, "Query String = %s", traceableQuery(getQueryString()).c_str());
  ZWB_TRACE(TRX1_INPUT, "Path Info = %s", getPathInfo());
  ZWB_TRACE(TRX1_INPUT, "Path Translated = %s", getPathTranslated());
  ZWB_TRACE(TRX1_INPUT, "Entity Type = %u", request_->entityType);
  ZWB_TRACE(TRX1_INPUT, "Request Client = %s", getRequestClient());
  if (request_->path && request_->pathLength != 0) {
    std::string target(request_->path, request_->pathLength);
    size_t mark = target.find('?');
    if (mark != std::string::npos)
      target = target.substr(0, mark + 1) + traceableQuery(target.c_str() + mark + 1);
    ZWB_TRACE(TRX1_INPUT, "Path = %.*s", static_cast<int>(target.size()), target.c_str());
  }
}

// ---------------------------------------------------------------------------------------
// Cross-site requests

namespace {

std::string lowerTrimmed(const char* text) {
  std::string out;
  for (const char* p = text; p && *p; ++p) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  std::size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

// "host[:port]" or "[v6][:port]" into host (brackets kept) and port ("" when none). False
// when malformed.
bool splitAuthority(const std::string& text, std::string* host, std::string* port) {
  std::size_t hostEnd = 0;
  if (!text.empty() && text.front() == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = text.find(':');
    if (hostEnd == std::string::npos) hostEnd = text.size();
  }
  *host = text.substr(0, hostEnd);
  std::string rest = text.substr(hostEnd);
  port->clear();
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    *port = rest.substr(1);
  }
  if (host->empty() || port->find_first_not_of("0123456789") != std::string::npos) return false;
  return true;
}

// The port number of a port text, the default when it is empty; -1 when out of range.
long portOf(const std::string& text, long defaultPort) {
  if (text.empty()) return defaultPort;
  if (text.size() > 5) return -1;
  long port = std::strtol(text.c_str(), nullptr, 10);
  return port >= 1 && port <= 65535 ? port : -1;
}

}  // namespace

bool WSQL_IsCrossSite(const char* origin, const char* fetchSite, const char* host) {
  std::string site = lowerTrimmed(fetchSite);
  if (site == "cross-site" || site == "same-site") return true;
  std::string from = lowerTrimmed(origin);
  if (from.empty()) return false;
  long defaultPort = 0;
  if (from.rfind("http://", 0) == 0) {
    from.erase(0, 7);
    defaultPort = 80;
  } else if (from.rfind("https://", 0) == 0) {
    from.erase(0, 8);
    defaultPort = 443;
  } else {
    return true;  // "null" (sandboxed or local pages) and every other scheme
  }
  std::string originHost, originPort, targetHost, targetPort;
  if (!splitAuthority(from, &originHost, &originPort) ||
      !splitAuthority(lowerTrimmed(host), &targetHost, &targetPort)) {
    return true;
  }
  long a = portOf(originPort, defaultPort);
  long b = portOf(targetPort, defaultPort);
  return originHost != targetHost || a < 0 || a != b;
}

bool WSQL_RefuseCrossSite(WSQL_HttpServer* server) {
  ZWB_TRACE_BLOCK("zwbhttp");
  const char* origin = server->getRequestHeader("Origin");
  const char* site = server->getRequestHeader("Sec-Fetch-Site");
  if (!WSQL_IsCrossSite(origin, site, server->getRequestHeader("Host"))) return false;
  ZWB_TRACE(TRX1_ERROR, "Cross-site request refused: Origin \"%.200s\", Sec-Fetch-Site \"%.40s\"",
            origin, site);
  static const char kText[] =
      "403 Forbidden: cross-site request refused. This request changes data or settings, and "
      "the browser reports that it comes from a page of another site; send it from a page of "
      "this server or from a client that is not a browser.\n";
  server->writeHeaders(VWP1_FORBIDDEN, VWP1_MEDIA_TEXT, 0, 0, nullptr);
  unsigned long length = sizeof kText - 1;
  server->writeClient(const_cast<char*>(kText), &length);
  return true;
}
