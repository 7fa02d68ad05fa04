// Compound requests: one SOAP method whose work is made of other requests. WSQL_MetaRequest
// fixes the order of the steps, reads the common elements (stylesheet, prefix, suffix), runs
// the embedded "request" elements one by one into the reply, frames each one's output, and
// hands the finished output to the subclass (mail, export, redirect, execute).
//
// Ownership: the request document, the hub and the request context are borrowed; the request
// owns the prefix and suffix texts and the transform's output. `output` points either into
// the context's reply buffer or at the transform's output.
// Threading: one request is run by one thread (the service thread of its client call).
#ifndef ZWB_COMPOUND_ZWBMTRQ_H_
#define ZWB_COMPOUND_ZWBMTRQ_H_

#include <cstdint>

#include "compound/zwbxslt.h"
#include "parse/zwbprs.h"
#include "request/zwbreq.h"

class WSQL_Hub;
class WSQL_HttpServer;
class ZWB_XML;

// Work areas: the "<XML ID=...>" header and the path of a file read.
inline constexpr int WSQL_META_HEADER_AREA = 128;
inline constexpr int WSQL_META_PATH_AREA = 272;

class WSQL_MetaRequest : public WSQL_Request {
 public:
  // A registered request on `hub` and `server` for `document` (not owned).
  WSQL_MetaRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_MetaRequest() override;

  // The caller of the compound method: its user id, password, client address and method
  // bits (copied). Its credentials stand for every embedded request that names none; one
  // that names others passes the access gate under those.
  void setCaller(WSQL_Request_t const& caller);
  // Gives `record` (an embedded request's) the caller's client address, and its credentials
  // when the record names neither a user id nor a password.
  void inheritCaller(WSQL_Request_t* record) const;

  // The whole run: the access gate for the caller (admit: QX_Export, QX_EMail and
  // QX_Redirect need update rights), then parseCommonParms, parseXML, setupOutput,
  // retrieveData, finishOutput, transformResults, processResults; stops at the first
  // non-zero status and returns it.
  int processRequest();

  // Steps a subclass may replace (see the class comment of each subclass).
  virtual int parseXML();
  virtual int setupOutput();
  virtual int finishOutput();
  virtual int retrieveData();
  virtual int insertRequestData();
  virtual int processResults() = 0;

  // "stylesheet", "prefix" and "suffix"; prefix and suffix files are read. Returns 0.
  int parseCommonParms();
  // Reads the file `name` of the file directory into a new text (free it with free()).
  // Returns 0 (also for a null name: text untouched), or 1 when the name is refused (begins
  // with "." or holds ".."), its path does not fit, or the file cannot be read.
  int readFile(char* name, char** text, uint32_t* length);
  // The embedded requests, each run on the fragment made from a "request" element's first
  // child. getRequest returns 0, 1 (bad hub alias), 7 or the engine's status.
  int getRequest(ZWB_XML* fragment);
  int parseGetRequest(ZWB_XML* fragment);
  int attachRequest(ZWB_XML* fragment);
  int insertRequest(ZWB_XML* fragment);
  // Transforms the output when a style sheet was named. Returns 0.
  int transformResults();
  void insertXMLTagHeader();
  void insertXMLTagTrailer();

  char* getOutput() const { return output; }
  uint32_t getOutputLength() const { return outputLength; }

 protected:
  // The text of the first element named `tag` anywhere in `doc`, or null when it is
  // absent or empty.
  static char* elementText(ZWB_XML* doc, const char* tag);

  char* action = nullptr;
  ZWB_XML* document;
  WSQL_XSLT xslt;
  int32_t transformStatus = 0;
  char* output = nullptr;
  uint32_t outputLength = 0;
  char* transformOutput = nullptr;
  uint32_t transformLength = 0;
  char* stylesheet = nullptr;
  WSQL_Request_t getRecord{};
  WSQL_Hub* getHub = nullptr;
  char* prefix = nullptr;
  char* prefixText = nullptr;
  uint32_t prefixLength = 0;
  char* suffix = nullptr;
  char* suffixText = nullptr;
  uint32_t suffixLength = 0;
  char* requestId = nullptr;
  WSQL_Request_t caller_{};

 private:
  // True while `output` points into the reply buffer (it is refreshed when the buffer grows).
  bool outputInReply_ = false;
};

// Runs a compound method (one of the compound code bits of `methods`) on the parsed SOAP
// document for the caller of `caller` (its parsed record; null: an anonymous caller):
// creates the request of the method, runs processRequest and destroys it. Returns its
// status, or 7 when the request cannot be made. The default compound hook of the request
// entries.
int WSQL_RunCompoundRequest(WSQL_HttpServer* server, WSQL_Hub* hub, ZWB_XML* document,
                            uint32_t method, WSQL_Request_t* caller);

#endif  // ZWB_COMPOUND_ZWBMTRQ_H_
