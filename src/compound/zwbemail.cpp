#include "compound/zwbemail.h"

#include <string>

#include "foundation/platform/trx1.h"
#include "foundation/platform/whx1.h"
#include "http/zwbhttp.h"
#include "xml/zwbxmlxp.h"

WSQL_EMailRequest::WSQL_EMailRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_MetaRequest(hub, context, doc) {}

int WSQL_EMailRequest::parseXML() {
  ZWB_TRACE_FUNC("zwbemail");
  mailServer = elementText(document, "server");
  sender = elementText(document, "sender");
  receiver = elementText(document, "receiver");
  subject = elementText(document, "subject");
  message = elementText(document, "message");
  attachmentTitle = elementText(document, "attachmenttitle");
  int status = 0;
  if (mailServer == nullptr) {
    server->setRequestError(true, "Email server name/address missing.", nullptr, 0);
    status = 6;
  }
  if (sender == nullptr) {
    server->setRequestError(true, "Email sender name missing.", nullptr, 0);
    status = 6;
  }
  if (receiver == nullptr) {
    server->setRequestError(true, "Email receiver name missing.", nullptr, 0);
    status = 6;
  }
  return status;
}

int WSQL_EMailRequest::insertRequestData() {
  if (message == nullptr) return 0;
  // The message is the client's text; in the reply it stays text.
  std::string note = "<MESSAGE>" + WSQL_EscapeXML(message) + "</MESSAGE>\n";
  server->append(note.c_str());
  return 0;
}

int WSQL_EMailRequest::processResults() {
  ZWB_TRACE_FUNC("zwbemail");
  int rc = WHX_SendMail(0, mailServer, receiver, sender, subject, message, attachmentTitle, output,
                        outputLength);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "WHX_SendMail failed - %d", rc);
    server->setRequestError(true, "Unable to email data.", nullptr, 0);
    return 6;
  }
  return 0;
}
