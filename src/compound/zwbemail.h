// QX_EMail (also QX_Email): runs the sub-requests like every compound request, then mails the
// finished output as an attachment through the request's mail server.
//
// The mail fields point into the request document. Threading as WSQL_MetaRequest.
#ifndef ZWB_COMPOUND_ZWBEMAIL_H_
#define ZWB_COMPOUND_ZWBEMAIL_H_

#include "compound/zwbmtrq.h"

class WSQL_EMailRequest : public WSQL_MetaRequest {
 public:
  WSQL_EMailRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_EMailRequest() override = default;

  // "server", "sender", "receiver" (required: 6 with the client error of the first missing),
  // "subject", "message", "attachmenttitle".
  int parseXML() override;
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
};

#endif  // ZWB_COMPOUND_ZWBEMAIL_H_
