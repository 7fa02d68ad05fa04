/*
 * Runs a compound request as one chain of steps that all write to the same reply buffer.
 * WSQL_RunCompoundRequest picks the subclass from the method bits, gives it the caller and starts
 * processRequest. retrieveData walks the "request" elements, makes a fragment of each one and
 * dispatches on the fragment's root name; the get, redirect and execute branches work under the
 * identity kept in caller_. finishOutput then points output at the reply, so the transform and the
 * subclass's processResults depend on having run after it.
 */
#include "compound/zwbmtrq.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "compound/zwbemail.h"
#include "compound/zwbexprt.h"
#include "compound/zwbexreq.h"
#include "compound/zwbroreq.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbfdir.h"
#include "foundation/zwbst.h"
#include "http/zwbhttp.h"
#include "parse/zwbprs.h"
#include "xml/zwbxmlxp.h"

WSQL_MetaRequest::WSQL_MetaRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_Request(hub, context), document(doc) {}

// Copies the tag into a writable local array for the lookup. The array holds 31 characters and the
// terminator, so a longer tag would be cut and looked up under its shortened name. A failed lookup
// gives null, which the callers use as "not named".
char* WSQL_MetaRequest::elementText(ZWB_XML* doc, const char* tag) {
  char name[32];
  std::snprintf(name, sizeof name, "%s", tag);
  char* value = nullptr;
  unsigned length = 0;
  return doc->getElementValue(name, &value, &length) == 0 ? value : nullptr;
}

// Frees the texts allocated for this object: the two that readFile made and the adopted transform
// result. Any of them may still be null, which free accepts. output is not freed, since it is an
// alias of the reply buffer or of transformOutput.
WSQL_MetaRequest::~WSQL_MetaRequest() {
  std::free(prefixText);
  std::free(suffixText);
  std::free(transformOutput);
}

// Clears the whole record first, so that fields not copied here, such as the hub, stay empty. The
// element bits are cut down to the two credential bits because inheritCaller ORs them into an
// embedded record; any other bit would mark an element as present that the record does not hold.
void WSQL_MetaRequest::setCaller(WSQL_Request_t const& caller) {
  caller_ = WSQL_Request_t{};
  std::memcpy(caller_.userid, caller.userid, sizeof caller_.userid);
  std::memcpy(caller_.password, caller.password, sizeof caller_.password);
  std::memcpy(caller_.clientAddr, caller.clientAddr, sizeof caller_.clientAddr);
  caller_.elements = caller.elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD);
  caller_.methods = caller.methods;
  caller_.options = caller.options;
}

void WSQL_MetaRequest::inheritCaller(WSQL_Request_t* record) const {
  std::memcpy(record->clientAddr, caller_.clientAddr, sizeof record->clientAddr);
  // User id and password are inherited as a pair. A record that names just a user id keeps its own
  // empty password, since filling it in would join the caller's password to another user's id. The
  // client address is copied before this test and so applies in both cases.
  if (record->elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD)) return;
  std::memcpy(record->userid, caller_.userid, sizeof record->userid);
  std::memcpy(record->password, caller_.password, sizeof record->password);
  record->elements |= caller_.elements;
}

// admit checks caller_, so setCaller has to come before this call; without it an empty record is
// checked. The base retrieveData returns 0 even when an embedded request failed. Such a failure is
// carried by the error set on the server, and the later steps still run.
int WSQL_MetaRequest::processRequest() {
  ZWB_TRACE_FUNC("zwbmtrq");
  int status = admit(&caller_, false);
  if (status == 0) status = parseCommonParms();
  if (status == 0) status = parseXML();
  if (status == 0) status = setupOutput();
  if (status == 0) status = retrieveData();
  if (status == 0) status = finishOutput();
  if (status == 0) status = transformResults();
  if (status == 0) status = processResults();
  return status;
}

int WSQL_MetaRequest::parseXML() { return 0; }

int WSQL_MetaRequest::insertRequestData() { return 0; }

int WSQL_MetaRequest::parseCommonParms() {
  ZWB_TRACE_FUNC("zwbmtrq");
  stylesheet = elementText(document, "stylesheet");
  prefix = elementText(document, "prefix");
  suffix = elementText(document, "suffix");
  // A prefix or suffix file that cannot be read is simply absent.
  if (readFile(prefix, &prefixText, &prefixLength) != 0) prefixText = nullptr;
  // An unnamed file makes readFile return 0 and leaves the text at its initial null. Unnamed and
  // unreadable files thus end alike, and finishOutput has nothing to append.
  if (readFile(suffix, &suffixText, &suffixLength) != 0) suffixText = nullptr;
  return 0;
}

// Makes all checks on the name and the file before allocating, and sets text and length just on
// success, so a caller has nothing to free after a 1. The length is that of the C string: a file
// with a zero byte inside counts up to that byte.
int WSQL_MetaRequest::readFile(char* name, char** text, uint32_t* length) {
  ZWB_TRACE_FUNC("zwbmtrq");
  if (name == nullptr) return 0;
  char path[WSQL_META_PATH_AREA];
  // The hub list file and its copies never go into a reply: they name the hubs' users.
  if (WSQL_FileDirectoryPath(name, path, sizeof path) != 0 || WSQL_IsHubListPath(path)) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open \"%s\"", name);
    return 1;
  }
  ZWB_TRACE(TRX1_STATE, "Opening \"%s\"", path);
  struct stat info;
  // Directories, pipes and devices are turned away before the open; opening a pipe without a
  // writer would block the service thread, and its size would say nothing about its content.
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open \"%s\"", path);
    return 1;
  }
  ZWB_TRACE(TRX1_STATE, "File size = %d", static_cast<int>(info.st_size));
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open \"%s\"", path);
    return 1;
  }
  std::size_t size = static_cast<std::size_t>(info.st_size);
  // The extra byte is for the terminator. An empty file therefore gives a valid one-byte buffer
  // with the text "" and length 0, not a null pointer.
  char* buffer = static_cast<char*>(std::malloc(size + 1));
  if (buffer == nullptr) {
    std::fclose(file);
    return 1;
  }
  std::size_t read = std::fread(buffer, 1, size, file);
  std::fclose(file);
  // The terminator goes after the bytes really read, not at size. If the file shrank after stat,
  // say from 100 bytes to 60, the text ends at 60 and the unset rest of the buffer is not used.
  buffer[read] = '\0';
  *text = buffer;
  *length = static_cast<uint32_t>(std::strlen(buffer));
  return 0;
}

int WSQL_MetaRequest::setupOutput() {
  if (prefixText != nullptr) server->append(prefixText);
  return 0;
}

// Handles the "request" elements in document order. The return value is 0 on each path, so one
// failed element does not keep the following ones from running; the exception is an element
// without a usable child, which ends the loop.
int WSQL_MetaRequest::retrieveData() {
  ZWB_TRACE_FUNC("zwbmtrq");
  unsigned count = 0;
  char requestTag[] = "request";
  if (document->getArray(requestTag, &count) != 0) return 0;
  do {
    // Cleared for each element, because the frame is written just when an id is present. Without
    // this, an element that has no id would be framed with the id of the one before it.
    requestId = nullptr;
    char idName[] = "id";
    document->getAttribute(idName, &requestId);
    ZWB_DOMNode* element = document->getCurrentNode();
    ZWB_XML* fragment = nullptr;
    if (element != nullptr && element->getFirstChild() != nullptr) {
      fragment = document->createChildFragment();
    }
    char* tag = fragment != nullptr ? fragment->getRootName() : nullptr;
    // Covers an element with no child, a fragment that could not be made and a root without a
    // name. The loop ends before the header is written, so no frame is left open in the reply.
    if (tag == nullptr || *tag == '\0') {
      server->setRequestError(false, "Internal error processing sub-request", nullptr, 0);
      break;
    }
    // The frame is written before the tag is examined, so an element with an unknown tag and an id
    // yields an empty frame.
    insertXMLTagHeader();
    if (std::strcmp(tag, "QX_Get") == 0) {
      getRequest(fragment);
    } else if (std::strcmp(tag, "QX_Redirect") == 0) {
      WSQL_RouteRequest* route = new (std::nothrow) WSQL_RouteRequest(reqHub, server, fragment);
      if (route == nullptr) {
        ZWB_TRACE(TRX1_ERROR, "Unable to create WSQL_RouteRequest");
      } else {
        route->setCaller(caller_);
        // routeRequest reads its "endpoint" attribute from the document's current node, so the
        // fragment is put back to its start and moved to the QX_Redirect element first. Calling
        // routeRequest directly, not processRequest, leaves out the prefix, suffix and transform
        // steps for the embedded request.
        fragment->resetCurrentNode();
        fragment->testElement(tag);
        route->routeRequest();
        delete route;
      }
    } else if (std::strcmp(tag, "attach") == 0) {
      attachRequest(fragment);
    } else if (std::strcmp(tag, "insert") == 0) {
      insertRequest(fragment);
    } else if (std::strcmp(tag, "execute") == 0) {
      WSQL_ExecuteRequest* execute =
          new (std::nothrow) WSQL_ExecuteRequest(reqHub, server, fragment);
      if (execute == nullptr) {
        ZWB_TRACE(TRX1_ERROR, "Unable to create WSQL_ExecuteRequest");
      } else {
        execute->setCaller(caller_);
        fragment->resetCurrentNode();
        fragment->testElement(tag);
        execute->executeRequest();
        delete execute;
      }
    }
    insertXMLTagTrailer();
  } while (document->nextNode() == 0);
  return 0;
}

// Fills getRecord, action and getHub, which getRequest then runs with. The caller's credentials
// can be merged in just after the parse, because the parse sets the element bits that tell whether
// the record names its own.
int WSQL_MetaRequest::parseGetRequest(ZWB_XML* fragment) {
  ZWB_TRACE_FUNC("zwbmtrq");
  fragment->resetCurrentNode();
  action = nullptr;
  int status = WSQL_ParseSoapRequest(server, reqHub, nullptr, 0, &getRecord, &action, fragment);
  if (status == 0) inheritCaller(&getRecord);
  if (status == 0) status = WSQL_SetupGetMethod(server, &getRecord);
  if (status != 0) return status;
  // The compound request's own hub is the default; an alias in the embedded request replaces it
  // for this one fetch.
  getHub = reqHub;
  if (getRecord.hub != nullptr) {
    getHub = WSQL_GetParseHooks().searchHub(getRecord.hub);
    if (getHub == nullptr) {
      server->setRequestError(true, "Invalid Hub Alias.", nullptr, 0);
      return 1;
    }
  }
  return 0;
}

int WSQL_MetaRequest::getRequest(ZWB_XML* fragment) {
  ZWB_TRACE_FUNC("zwbmtrq");
  // One getRecord serves all the embedded gets in turn. Clearing it keeps a hub, a user id or
  // element bits of the previous get from being taken over by the next.
  std::memset(&getRecord, 0, sizeof getRecord);
  int status = parseGetRequest(fragment);
  if (status == 0) status = insertRequestData();
  if (status == 0) {
    // A resumed part stays its owner's even when this fetch fails.
    WSQL_RunOptions options;
    options.resume = true;
    options.keepFailedResume = true;
    status = WSQL_Request::RunOrResume(getHub, server, &getRecord, action, options,
                                       [this](WSQL_Request* request, bool) {
                                         int rc = request->Fetch(action, false);
                                         if (rc == 0) rc = request->Process(action);
                                         return rc;
                                       });
  }
  // A sub-request that failed without a message still makes the reply a fault, so that a
  // client never takes missing rows for an empty answer.
  if (status != 0 && !server->isRequestErrorSet()) {
    char text[64];
    // The text needs at most 38 bytes: 25 characters up to the bracket, 11 for the longest int,
    // the closing bracket and the terminator.
    std::snprintf(text, sizeof text, "Unable to start request (%d)", status);
    ZWB_TRACE(TRX1_ERROR, "%s", text);
    server->setRequestError(false, text, nullptr, 0);
  }
  return status;
}

// Takes the file name from the root element's own text. An empty name adds nothing, while a file
// that cannot be read leaves an error element in the reply; both return 0, so the compound request
// goes on.
int WSQL_MetaRequest::attachRequest(ZWB_XML* fragment) {
  ZWB_TRACE_FUNC("zwbmtrq");
  ZWB_DOMNode* root = fragment->getRoot();
  char* name = root != nullptr ? root->getValue() : nullptr;
  if (name == nullptr || *name == '\0') return 0;
  char* text = nullptr;
  uint32_t length = 0;
  if (readFile(name, &text, &length) == 0 && text != nullptr) {
    server->append(text);
    std::free(text);
  } else {
    server->append("\n<error>Unable to attach file</error>\n");
  }
  return 0;
}

// Looks at the first child of the root alone; further children are not copied into the reply.
int WSQL_MetaRequest::insertRequest(ZWB_XML* fragment) {
  ZWB_DOMNode* root = fragment->getRoot();
  ZWB_DOMNode* child = root != nullptr ? root->getFirstChild() : nullptr;
  if (child == nullptr) return 0;
  char* text = nullptr;
  unsigned length = 0;
  if (fragment->extractMessage(child, &text, &length) == 0 && text != nullptr) {
    server->append(text);
  }
  return 0;
}

void WSQL_MetaRequest::insertXMLTagHeader() {
  if (requestId == nullptr) return;
  // The id is the client's text: escaped so that it cannot end the attribute or the tag.
  // Left to the implementer: an id of any length is written whole (no cut to the work area).
  std::string header = "<XML ID=\"" + WSQL_EscapeXML(requestId) + "\">";
  server->append(header.c_str());
}

// Tests the same requestId as the header, so the two stay paired as long as the field is left
// alone between them; retrieveData changes it just at the top of its loop.
void WSQL_MetaRequest::insertXMLTagTrailer() {
  if (requestId != nullptr) server->append("</XML>");
}

int WSQL_MetaRequest::finishOutput() {
  if (suffixText != nullptr) server->append(suffixText);
  // Fetched after the suffix is appended, since an append may move the buffer and changes its
  // length. Without a buffer, output is null and outputLength 0.
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  output = buffer != nullptr ? buffer->getBuffer() : nullptr;
  outputLength = output != nullptr ? static_cast<uint32_t>(buffer->getLength()) : 0;
  outputInReply_ = output != nullptr;
  return 0;
}

int WSQL_MetaRequest::transformResults() {
  ZWB_TRACE_FUNC("zwbmtrq");
  if (stylesheet == nullptr) return 0;
  char* result = nullptr;
  unsigned long length = 0;
  transformStatus = xslt.transformObject(output, outputLength, stylesheet, &result, &length);
  if (transformStatus == 0) {
    std::free(transformOutput);
    transformOutput = result;
    transformLength = static_cast<uint32_t>(length);
    output = transformOutput;
    outputLength = transformLength;
    outputInReply_ = false;
  } else {
    // A failed transform is not a failed request: processResults still gets the untransformed
    // output. outputLength is left as it was, so the note lies in the reply but outside the
    // output.
    server->append("<transform>FAILED</transform>");
    // The note may have moved the reply buffer; the output is the same bytes at its start.
    if (outputInReply_) output = server->getBuffer()->getBuffer();
  }
  return 0;
}

int WSQL_RunCompoundRequest(WSQL_HttpServer* server, WSQL_Hub* hub, ZWB_XML* document,
                            uint32_t method, WSQL_Request_t* caller) {
  ZWB_TRACE_FUNC("zwbmtrq");
  WSQL_MetaRequest* request = nullptr;
  // The bits are tested in this order and the first match wins: a method with both the e-mail and
  // the export bit is run as an e-mail request.
  if (method & WSQL_QX_EMAIL) {
    request = new (std::nothrow) WSQL_EMailRequest(hub, server, document);
  } else if (method & WSQL_QX_EXPORT) {
    request = new (std::nothrow) WSQL_ExportRequest(hub, server, document);
  } else if (method & WSQL_QX_REDIRECT) {
    request = new (std::nothrow) WSQL_RouteRequest(hub, server, document);
  } else if (method & WSQL_QX_EXECUTE) {
    request = new (std::nothrow) WSQL_ExecuteRequest(hub, server, document);
  } else {
    return WSQL_REFUSED;
  }
  if (request == nullptr) return WSQL_NO_ROOM;
  if (caller != nullptr) request->setCaller(*caller);
  int status = request->processRequest();
  delete request;
  return status;
}
