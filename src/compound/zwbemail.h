// QX_EMail (also QX_Email): runs the sub-requests like every compound request, then mails the
// finished output as an attachment through the request's mail server.
//
// The mail server is confined before any sub-request runs: with ZWB_MAIL_SERVERS set, only
// the servers it admits (zwbtarget.h); never one of this server's own listeners; and the
// connection goes only to the addresses that were checked. The texts that go into headers or
// SMTP commands may not hold a line break. The mail fields point into the request document.
// Threading as WSQL_MetaRequest.
#ifndef ZWB_COMPOUND_ZWBEMAIL_H_
#define ZWB_COMPOUND_ZWBEMAIL_H_

#include "compound/zwbmtrq.h"
#include "compound/zwbtarget.h"

class WSQL_EMailRequest : public WSQL_MetaRequest {
 public:
  WSQL_EMailRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_EMailRequest() override = default;

  // "server", "sender", "receiver" (required: 6 with the client error of the first missing),
  // "subject", "message", "attachmenttitle"; then checkMail.
  int parseXML() override;
  // Refuses (6, client error "Unable to email data.") a line break in the server, sender,
  // receiver, subject or attachment title, and a mail server that WSQL_ResolveTarget cannot
  // resolve, that ZWB_MAIL_SERVERS does not admit or that is an own listener. Returns 0 when
  // the mail may go.
  int checkMail();
  // Adds "<MESSAGE>...</MESSAGE>" before the rows of each embedded get. Returns 0.
  int insertRequestData() override;
  // Sends the mail: 0, or 6 with the client error "Unable to email data.".
  int processResults() override;

 private:
  char* mailServer = nullptr;
  char* sender = nullptr;
  char* receiver = nullptr;
  char* subject = nullptr;
  char* message = nullptr;
  char* attachmentTitle = nullptr;
  WSQL_Target target_;  // the mail server, resolved by checkMail
};

#endif  // ZWB_COMPOUND_ZWBEMAIL_H_
