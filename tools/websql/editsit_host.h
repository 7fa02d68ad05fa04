// The editsit host's pieces: the hub transport (QX_SQL over SOAP), the message catalogue, and
// the credentials. One thread; the state is the process's.
#ifndef ZWB_TOOLS_WEBSQL_EDITSIT_HOST_H_
#define ZWB_TOOLS_WEBSQL_EDITSIT_HOST_H_

#include <string>

// The result of sending one statement.
struct EditsitExchange {
  int status = 0;      // 0, or non-zero for a failed exchange (transport failure or SOAP fault)
  std::string reply;   // the answer body, whole
  std::string reason;  // the fault text or the transport failure, when status is not 0
};

// The statement the authorisation step sends: a change of no row, so that the hub judges it
// by the same rights check as the command's own changes.
inline constexpr const char* kEditsitProbe =
    "UPDATE Q9SRV.TSITDESC SET SITNAME = SITNAME WHERE 1 = 0";

// The hub's service: WEBSQL_URL, or the default hub's service on this host.
std::string editsitEndpoint();
// The table a statement targets (after FROM, UPDATE or INTO), or empty.
std::string editsitTargetTable(const std::string& statement);
// The QX_SQL envelope for a statement; user and password are left out when the user is empty.
std::string editsitSoapRequest(const std::string& user, const std::string& password,
                               const std::string& statement);
// Sends a statement with the credentials of WEBSQL_USER and WEBSQL_PASSWORD.
EditsitExchange editsitSend(const std::string& statement);
// True when a fault text says that the logon or the user's rights were refused.
bool editsitIsLogonFault(const std::string& reason);
// True when the statement may change the hub: anything but a select.
bool editsitChanges(const std::string& statement);

// The failure of the authorisation step when it was not a refusal (the hub did not answer,
// or answered with another fault); taken once. The host reports it for the first statement
// instead of sending that too.
bool editsitTakeProbeFailure(EditsitExchange* failure);

// Prints the text of a final message descriptor and returns the exit code: 0 for an
// information message, 1 otherwise.
int editsitReport(const char* descriptor);

#endif  // ZWB_TOOLS_WEBSQL_EDITSIT_HOST_H_
