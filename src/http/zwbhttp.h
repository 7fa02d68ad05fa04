// The per-request context of the web-services server: the request side (method, query
// string and its items, path, client, body) and the response side (headers, a growable
// response buffer, XML preambles, SOAP envelopes and faults, HTML error pages), plus the
// response buffer itself.
//
// WSQL_HttpServer knows nothing of the HTTP library; WSQL_VWPServer binds it to one request
// of the HTTP service library. A context belongs to the thread that runs its request and is
// never shared (one thread at a time).
#ifndef ZWB_HTTP_ZWBHTTP_H_
#define ZWB_HTTP_ZWBHTTP_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/platform/vwp1.h"
#include "foundation/zwbutil.h"

class LinkedList;

// Forms of a GET data result besides the XML document: JSON, CSV, or HTML made on the
// server from the request's style sheet.
enum class WSQL_ResultForm { kXml, kJson, kCsv, kHtml };
// The form a "format" query value names ("xml", "json", "csv", "html", letter case ignored);
// false for any other value.
bool WSQL_FormOfName(const char* name, WSQL_ResultForm* form);
// The form an Accept header asks for: the first media range of the list that is
// application/json, text/csv or (only with `html`, a request that names a style sheet)
// text/html, ranges with q=0 left out; kXml when it names none of them.
WSQL_ResultForm WSQL_FormOfAccept(const char* accept, bool html);

// Every text written into a reply holds only characters that XML 1.0 allows: control
// characters other than tab, line feed and carriage return, and U+FFFE and U+FFFF, are
// dropped; each byte that does not begin a well-formed UTF-8 sequence (overlong forms and
// surrogates included) is written as U+FFFD, the replacement character. WSQL_XmlChars appends
// `text` under that rule to `out`, markup left as it is (for CDATA sections and raw appends);
// WSQL_EscapeXML and appendText apply the same rule.
void WSQL_XmlChars(const char* text, std::string* out);
// The text with " & ' < > replaced by their XML entities, under the character rule above;
// "" for null.
std::string WSQL_EscapeXML(const char* text);
// A URL made safe for a style-sheet reference: " < >, blanks, controls and bytes beyond ASCII
// are percent-encoded, so the reference can neither leave its pseudo-attribute nor end its
// processing instruction nor hold characters XML does not allow.
std::string WSQL_EncodeHref(const char* href);

// Growable text buffer in which replies are built before they are sent. Text is added by
// appending bytes, or by writing a NUL-terminated text in place at the end pointer, which the
// buffer measures the next time its length is asked for. The buffer owns its bytes.
// One thread at a time.
class WSQL_ResponseBuffer {
 public:
  static constexpr unsigned long kDefaultSize = 10240;

  // `size` bytes (0 means kDefaultSize) holding an empty text. When the allocation fails the
  // buffer is empty with a maximum length of 0, and every append tries to grow it.
  explicit WSQL_ResponseBuffer(unsigned long size);
  ~WSQL_ResponseBuffer();
  WSQL_ResponseBuffer(const WSQL_ResponseBuffer&) = delete;
  WSQL_ResponseBuffer& operator=(const WSQL_ResponseBuffer&) = delete;

  // Appends `count` bytes, growing when they do not fit. Returns 0, or 1 when the buffer
  // could not grow (content unchanged). The text stays NUL-terminated.
  int append(const char* data, unsigned long count) {
    if (stale_) recalc();
    if (count > maxLength_ - length_ || !buffer_) return appendGrowing(data, count);
    std::memcpy(buffer_ + length_, data, count);
    length_ += count;
    // Older bytes that clear() left behind stay; a NUL is written only past them.
    if (length_ >= written_) {
      buffer_[length_] = '\0';
      written_ = length_ + 1;
    }
    return 0;
  }
  // Room for `count` bytes after the content, for a writer that fills it in one go: the
  // address to write at (growing first when they do not fit), or null when the buffer could
  // not grow. commit then adds what was written to the content; the caller commits exactly
  // the bytes it wrote there (none when it writes none), before any other call.
  char* reserve(unsigned long count) {
    if (stale_) recalc();
    if ((count > maxLength_ - length_ || !buffer_) && reallocBuffer(count) != 0) return nullptr;
    return buffer_ + length_;
  }
  void commit(unsigned long count) {
    length_ += count;
    if (length_ >= written_) {
      buffer_[length_] = '\0';
      written_ = length_ + 1;
    }
  }
  // Grows to (maximum length + extra) * 2 bytes, keeping the content. Returns 0, or 1 when
  // no memory could be had (the old buffer stays).
  int reallocBuffer(unsigned long extra);
  // Adds the length of the NUL-terminated text at the end of the content; returns that
  // added length and clears the stale mark.
  unsigned long recalc();
  // Address just after the content (measured first when stale); marks the buffer stale.
  // The caller writes a NUL-terminated text there, within freeSpace() bytes.
  operator char*();
  unsigned long getLength() {
    if (stale_) recalc();
    return length_;
  }
  char* getBuffer() { return buffer_; }
  unsigned long getMaxLength() const { return maxLength_; }
  unsigned long freeSpace() { return maxLength_ - getLength(); }
  // Sets the length to 0. The bytes are not erased.
  void clear() {
    length_ = 0;
    stale_ = 0;
  }

 private:
  char* buffer_;
  unsigned long length_;
  unsigned long maxLength_;
  uint8_t stale_;
  // Bytes below it are written and the one before it is a NUL; those above are undefined.
  unsigned long written_ = 0;

  // append when the bytes do not fit (or there is no buffer yet).
  int appendGrowing(const char* data, unsigned long count);
};

// The abstract request context. Owns its response buffer, its extra header lines and its
// error texts; the query items point into a private copy of the query string.
class WSQL_HttpServer {
 public:
  static constexpr int kMaxQueryItems = 20;

  // Error flag bits.
  static constexpr uint32_t kClientError = 0x80000000;
  static constexpr uint32_t kServerError = 0x40000000;

  WSQL_HttpServer();
  virtual ~WSQL_HttpServer();
  WSQL_HttpServer(const WSQL_HttpServer&) = delete;
  WSQL_HttpServer& operator=(const WSQL_HttpServer&) = delete;

  // Request side. Texts belong to the request and are never null ("" when absent); callers
  // must not write into them.
  virtual char* getRequestMethod() = 0;
  virtual char* getQueryString() = 0;
  virtual char* getPathInfo() = 0;
  virtual char* getPathTranslated() = 0;
  virtual char* getRequestClient() = 0;

  // Status line, extra headers and start of the body (length 0: open length). Returns the
  // result of starting the body.
  virtual int writeHeaders(VWP1_stc_t status, VWP1_media_t media, unsigned length,
                           unsigned count, VWP1_sendhdr_struct* headers) = 0;
  // Sends the whole response buffer and clears it. Returns the send result, or 1 when there
  // is no buffer.
  virtual int writeClientBuffer();
  // Sends `*length` bytes. Returns 0 or the library's status.
  virtual int writeClient(void* data, unsigned long* length) = 0;
  // Reads the whole request body into a new malloc'ed buffer of length + 1 bytes (NUL after
  // the body) that the caller frees; on a request without a body returns 0 and leaves both
  // outputs untouched. Returns 0, 7 (no memory) or the library's status.
  virtual int readClient(void** data, unsigned long* length) = 0;
  virtual int writeClientUTF8(void* data, unsigned long* length) = 0;
  virtual int writeClientBufferUTF8();
  // Writes the request to the trace at the input level.
  virtual void dump();
  // Sends what has been written so far now (a piece of a streamed reply); the piece may
  // still be leaving when the call returns, and the next call waits for it first. Returns 0
  // or the library's status. The base context does nothing.
  virtual int flushClient() { return 0; }
  // Ends a streamed reply as failed for a form that cannot carry a fault: the connection
  // closes without the body's end mark, so the client sees it cut short. The base context
  // does nothing.
  virtual void abortReply() {}
  // The reply is whole: nothing more is written to it. The HTTP library may send it now,
  // before the routine returns, and the deferred work then runs while the client reads. The
  // base context only runs the deferred work.
  virtual void endReply() { runDeferred(); }
  // Work that may wait until the reply has left: `run(object)` runs at endReply, or when the
  // context is destroyed. One at a time: deferring another runs the one before first, so a
  // context holds at most one request's leftovers.
  void deferUntilSent(void (*run)(void*), void* object) {
    runDeferred();
    deferred_ = run;
    deferredObject_ = object;
  }
  void runDeferred() {
    if (auto run = std::exchange(deferred_, nullptr)) run(deferredObject_);
  }
  // True once the client has closed its connection: the answer can no longer reach it.
  // Safe from any thread while the request is being served.
  virtual bool clientGone() { return false; }
  // HTML error page with a success status; the message is escaped. The request error and the
  // cause recorded, when they say more than the message, are shown in a Cause column.
  // Returns 0.
  virtual int returnError(VWP1_stc_t status, const char* message, unsigned code);
  // Success headers with XML media and the given extra response headers, the XML
  // declaration and the extra header lines. Returns the result of writeHeaders.
  virtual int writeXMLHeader(unsigned count, VWP1_sendhdr_struct* headers);
  // Replaces the response buffer by one of `size` bytes (0: the default size).
  virtual void setBuffer(unsigned long size);
  // Raw append. Returns 0, or 1 when there is no buffer or it cannot grow.
  virtual int append(const char* text);
  // Raw append of `count` bytes that leaves the check for a full piece to the caller: a
  // writer of many short texts (a result row) calls sendPieceIfFull once per unit, so that a
  // streamed reply still leaves about a piece at a time. Returns as append.
  int appendBytes(const char* data, unsigned long count) {
    return buffer_ ? buffer_->append(data, count) : 1;
  }
  // The buffer length from which sendPieceIfFull sends a piece: kPieceBytes
  // (kFirstPieceBytes for the first piece) while streaming is armed, else never (~0).
  unsigned long pieceThreshold() const {
    if (stream_ == Stream::kOff) return ~0ul;
    return pieceSent_ ? kPieceBytes : kFirstPieceBytes;
  }
  // Sends the buffer as a piece when it holds pieceThreshold() bytes or more; every append
  // but appendBytes runs it.
  void sendPieceIfFull() {
    if (buffer_ && buffer_->getLength() >= pieceThreshold()) sendPiece();
  }
  virtual int appendUTF8(const char* text);
  // Append with XML escaping of " & ' < > and the character rule of WSQL_XmlChars. Returns 0,
  // or 1 when there is no buffer or it cannot grow (what was written so far is kept).
  virtual int appendText(const char* text);
  virtual int appendTextUTF8(const char* text);
  // Value of the request header `name` (letter case ignored), "" when the request has none
  // (never null). Not traced: a header may carry credentials. The base context has none.
  virtual const char* getRequestHeader(const char* name);

  // Splits a copy of the query string into at most 20 items; returns their count.
  int parseQueryString();
  // Value of the first item whose name equals `name` exactly, or null.
  char* getQueryValue(char const* name);
  WSQL_QueryPair* getQueryItems() { return queryItems_; }
  int getNumQueryItems() const { return queryItemCount_; }
  // Item `index`'s value as it was received (decoded), even after a parser split the item's
  // own text (a filter's "attribute;operator;value"); null when the item has none.
  const char* getQueryEchoValue(int index) const;
  // Removes the first item named `name` (exact case) from the items; returns its value (valid
  // as long as the items), or null when there is none.
  char* takeQueryItem(char const* name);

  // The form in which a GET data request answers (kXml unless the entry chose another).
  void setResultForm(WSQL_ResultForm form) { resultForm_ = form; }
  WSQL_ResultForm getResultForm() const { return resultForm_; }

  // Lines sent after the XML declaration, in the order added. addXMLHeader takes ownership
  // of a malloc'ed line (freed with the context even on failure); addRawXMLHeader copies.
  // Both return 0, or 7 when no memory could be had.
  int addXMLHeader(char* line);
  int addRawXMLHeader(char const* line);
  int addXSLReference(char const* href);

  // Records the first error only; later calls do nothing. Message and detail are copied.
  void setRequestError(bool client, const char* message, const char* detail, unsigned number);
  void setRequestMemoryError();
  bool isRequestErrorSet() const { return (errorFlags_ & (kClientError | kServerError)) != 0; }
  uint32_t getErrorFlags() const { return errorFlags_; }
  const char* getErrorMessage() const { return errorMessage_; }
  const char* getErrorDetail() const { return errorDetail_; }
  // Why the request failed, in words a client can act on (the store's message, the unknown
  // name, the refused operator); the first non-empty cause counts. It is the fault's
  // <detail> for either fault kind when the error itself has no detail to show, and a row of
  // the error page. The text is copied.
  void setErrorCause(const char* cause);
  const char* getErrorCause() const { return errorCause_.empty() ? nullptr : errorCause_.c_str(); }
  unsigned getErrorNumber() const { return errorNumber_; }

  // SOAP replies. startSoapResponse and finishSoapResponse return 0; WriteSoapResponse
  // returns the fault's result when an error is set, 6 when the buffer could not be sent
  // (the envelope is then left unclosed), else 0.
  int startSoapResponse();
  int finishSoapResponse();
  int WriteSoapResponse();
  // SOAP fault from the error state (escaped); the response buffer is not sent. Returns 0.
  int writeSoapErrorResponse();

  WSQL_ResponseBuffer* getBuffer() { return buffer_; }

  // Result documents that leave as they are made. Once streaming is armed, every append that
  // brings the response buffer to kPieceBytes (kFirstPieceBytes for the first) sends the
  // buffer as one piece (flushClient) and empties it,
  // so that a reply of any size is held here about one piece at a time; the HTTP library
  // holds at most a few more and makes the sender wait while the socket drains (a slow
  // client slows the fetch loop down instead of filling memory). kBody: the headers and the
  // document's opening have been sent (the GET forms). kSoap: the first piece is preceded by
  // the success envelope's opening (startSoapResponse); until it leaves, the reply can still
  // become a whole fault, and a reply that never fills a piece is sent whole by
  // WriteSoapResponse with its length known. kOff disarms; pieces that have left stay sent.
  // HTTP/1.1 clients get a streamed reply in chunks; HTTP/1.0 clients get it ended by the
  // close of the connection (the library's open length), which they all read, rather than
  // buffered whole, which would undo the bound.
  enum class Stream { kOff, kBody, kSoap };
  static constexpr unsigned long kPieceBytes = 64 * 1024;
  // The first piece is smaller, so that the client's first byte does not wait for a whole
  // piece of rows; a reply below it still goes whole with its length.
  static constexpr unsigned long kFirstPieceBytes = 16 * 1024;
  void setStreaming(Stream mode) { stream_ = mode; }
  // True once the reply's headers and opening have left with a success status: a fault can
  // then only end the document in place (appendFault), never replace it.
  bool replyBegun() const { return stream_ == Stream::kBody || pieceSent_; }
  // Bytes of the result document so far: those sent by writeClientBuffer(UTF8) (pieces) and
  // those still in the response buffer.
  unsigned long resultBytes();
  // Appends, once per request, the element that ends a begun document in place of the rest
  // of the result: <FAULT> with <faultcode>, <faultstring> and <detail> as a SOAP fault
  // would carry them, from the error state (escaped). Returns 0.
  int appendFault();

 protected:
  // Sends a NUL-terminated text with writeClient.
  int sendText(const char* text);

 private:
  WSQL_ResponseBuffer* buffer_ = nullptr;
  WSQL_QueryPair queryItems_[kMaxQueryItems] = {};
  LinkedList* headerLines_ = nullptr;
  int32_t queryItemCount_ = 0;
  uint32_t errorFlags_ = 0;
  char* errorMessage_ = nullptr;
  char* errorDetail_ = nullptr;
  uint32_t errorNumber_ = 0;
  char* queryCopy_ = nullptr;  // the items point into it
  std::string echoValues_[kMaxQueryItems];
  bool echoHasValue_[kMaxQueryItems] = {};
  std::string errorCause_;
  WSQL_ResultForm resultForm_ = WSQL_ResultForm::kXml;
  Stream stream_ = Stream::kOff;
  bool pieceSent_ = false;     // a piece of a streamed reply has left
  bool pieceFailed_ = false;   // a piece could not be sent: the rest is dropped
  bool faultWritten_ = false;  // appendFault has run
  unsigned long sentBytes_ = 0;
  void (*deferred_)(void*) = nullptr;  // see deferUntilSent
  void* deferredObject_ = nullptr;

  // Sends the buffer, full, as the reply's next piece.
  void sendPiece();
  // The fault's <faultcode>, <faultstring> and <detail> elements from the error state.
  std::string faultElements() const;
  // The reply's opening (XML declaration, extra lines) after headers with `length` (0: open).
  int writeXMLHead(unsigned long length, unsigned count, VWP1_sendhdr_struct* headers,
                   VWP1_stc_t status);
};

// The request context of one request of the HTTP service library.
class WSQL_VWPServer : public WSQL_HttpServer {
 public:
  // Starts with a response buffer of the default size.
  explicit WSQL_VWPServer(VWP1_request_struct* request);
  ~WSQL_VWPServer() override;

  // The request header value of `code`, or "" (never null).
  char* getHeaderValue(VWP1_hdr_t code);

  char* getRequestMethod() override;
  char* getQueryString() override;
  char* getPathInfo() override;
  char* getPathTranslated() override;
  char* getRequestClient() override;
  const char* getRequestHeader(const char* name) override;
  int writeHeaders(VWP1_stc_t status, VWP1_media_t media, unsigned length, unsigned count,
                   VWP1_sendhdr_struct* headers) override;
  int writeClient(void* data, unsigned long* length) override;
  int readClient(void** data, unsigned long* length) override;
  int writeClientUTF8(void* data, unsigned long* length) override;
  void dump() override;
  int flushClient() override;
  void abortReply() override;
  bool clientGone() override;
  void endReply() override;

  VWP1_request_struct* getRequest() const { return request_; }

 private:
  VWP1_request_struct* request_;
  uint32_t entityOpened_ = 0;
  uint32_t entityLength_ = 0;
};

// Requests from pages of other sites. A browser names the page a request comes from: an
// Origin header (every POST, and every request that a script makes) and Sec-Fetch-Site.
// Clients that send neither (curl, SOAP toolkits, scripts) are never taken for cross-site.
//
// True when the signals say that the request comes from another origin than the one it was
// sent to: an Origin that is not "http(s)://" plus the Host header's host and port (host
// letter case ignored; a missing port is the scheme's default), "null" included, or an
// Origin without a Host header; or Sec-Fetch-Site "cross-site" or "same-site" (a same-site
// request comes from another origin of the site: another port, scheme or subdomain). Null
// arguments count as absent headers.
bool WSQL_IsCrossSite(const char* origin, const char* fetchSite, const char* host);

// Status of a request refused by WSQL_RefuseCrossSite.
inline constexpr int WSQL_CROSS_SITE = 403;

// For a request that changes state: when the request is cross-site (WSQL_IsCrossSite on its
// Origin, Sec-Fetch-Site and Host headers), sends 403 with a plain text that says why and
// returns true; otherwise sends nothing and returns false.
bool WSQL_RefuseCrossSite(WSQL_HttpServer* server);

#endif  // ZWB_HTTP_ZWBHTTP_H_
