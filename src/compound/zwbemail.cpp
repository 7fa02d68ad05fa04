/*
 * Vets a mail request before any work is done for it, and mails the finished output at the end.
 * parseXML reads the mail fields and, when the required ones are present, has checkMail resolve
 * and admit the server into target_. processResults later connects through target_, so it relies
 * on checkMail having returned 0.
 */
#include "compound/zwbemail.h"

#include <string>

#include "compound/zwbtarget.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/whx1.h"
#include "foundation/zwbst.h"
#include "http/zwbhttp.h"
#include "xml/zwbxmlxp.h"

namespace {

const char kUnableToEmail[] = "Unable to email data.";

}  // namespace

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
    status = WSQL_REFUSED;
  }
  // The tests do not return early, so a request lacking both sender and receiver calls
  // setRequestError twice and still ends with one WSQL_REFUSED.
  if (sender == nullptr) {
    server->setRequestError(true, "Email sender name missing.", nullptr, 0);
    status = WSQL_REFUSED;
  }
  if (receiver == nullptr) {
    server->setRequestError(true, "Email receiver name missing.", nullptr, 0);
    status = WSQL_REFUSED;
  }
  // checkMail needs a server name to resolve, so it runs only once the three required fields are
  // known to be non-null.
  if (status == 0) status = checkMail();
  return status;
}

int WSQL_EMailRequest::checkMail() {
  ZWB_TRACE_FUNC("zwbemail");
  // A line break in a text that goes into a header or an SMTP command would add headers,
  // recipients or commands of the client's choosing.
  for (const char* field : {mailServer, sender, receiver, subject, attachmentTitle}) {
    // The subject and attachment title are optional and may be null here. The message is not
    // tested, since it is body text where line breaks are ordinary.
    if (WHX_HoldsLineBreak(field)) {
      ZWB_TRACE(TRX1_ERROR, "Mail refused: a header field holds a line break");
      server->setRequestError(true, kUnableToEmail, "A mail header field holds a line break.", 0);
      return WSQL_REFUSED;
    }
  }
  std::string host;
  int port = 0;
  const char* why = nullptr;
  // The order matters: host and port feed the resolving, which fills target_ for the two tests
  // after it. The first failure sets the reason and skips the rest.
  if (WHX_MailServerHostPort(mailServer, &host, &port) != 0) {
    why = "not a usable mail server name";
  } else if (WSQL_ResolveTarget(host, port, &target_) != 0) {
    why = "it has no address";
  } else if (!WSQL_TargetAllowed(PLT1_GetEnv("ZWB_MAIL_SERVERS", nullptr), target_)) {
    why = "not admitted by ZWB_MAIL_SERVERS";
  } else if (WSQL_TargetIsOwnListener(target_)) {
    why = "it is this server's own listener";
  }
  if (why != nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Mail server \"%s\" refused: %s", mailServer, why);
    // The client learns only which server was refused; the reason stays in the trace.
    server->setRequestError(true, kUnableToEmail, mailServer, 0);
    return WSQL_REFUSED;
  }
  return 0;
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
  // The connection goes only to the addresses that were checked.
  int rc = WHX_SendMailTo(target_.addresses, 0, mailServer, receiver, sender, subject, message,
                          attachmentTitle, output, outputLength);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "WHX_SendMail failed - %d", rc);
    server->setRequestError(true, kUnableToEmail, nullptr, 0);
    return WSQL_REFUSED;
  }
  return 0;
}
