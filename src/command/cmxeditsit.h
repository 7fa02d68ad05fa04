// The editsit command: edits one situation on the hub, statement by statement, as its host
// drives it, or rewrites a local situation definition file in one call.
//
// Calling protocol. The host calls editsit again and again with the same argument vector. Each
// call receives the hub's reply to the statement of the previous call and writes into the host's
// buffer either the next statement to send or, once *endFlag is 'Y', the message descriptor of
// the outcome (empty when the user declined at the prompt). *callCount is 0 on the first call of
// a command; a first call always starts from fresh state, so one process can run several
// commands one after the other.
//
// Threading: the conversation state is process-wide and unguarded; one thread at a time.
#ifndef ZWB_COMMAND_CMXEDITSIT_H_
#define ZWB_COMMAND_CMXEDITSIT_H_

// The host's statement buffer holds at least this many bytes. It is large enough for the
// longest statement the command forms from valid input; every write into it is bounded by it.
inline constexpr int CMX_SQL_BUFFER_SIZE = 131072;

// The message catalogue the descriptors and prompts refer to.
inline constexpr const char* CMX_MESSAGE_CATALOG = "cmxeditsitErr.xml";

// The record handed to the module registration by cnt1entd.
struct ZBX_ModuleRecord {
  const char* name;         // "editsit"
  const char* description;  // one line on what the module does
  int version;
};

extern "C" {

// One step of the conversation; the parameters are the host's (see above). Returns 0 while all
// goes well, otherwise the failure's code (1 options or properties, 2 not authorised, 4 failed
// exchange, 6/8/9 local file or hub reply, 7 statement refused by the hub).
int editsit(int argc, char** argv, char** sqlBuffer, char* response, int responseStatus,
            int* callCount, char* endFlag, char* sendFlag);

// The message number of the outcome of the last command (0 success on the hub, 8 local file
// updated, otherwise the number of the error message).
extern int errCode;

// Registers the module record naming "editsit" with zbxcnmnt(record, 0); returns its result.
int cnt1entd(void);

// ---- Defined by the host (tests define their own) ----

// Shows message `id` of `catalog` with `insertCount` inserts (inserts is null when there are
// none). The command always passes kind 1 and flags 0.
int displayMsg(const char* id, char** inserts, const char* catalog, int kind, int insertCount,
               int flags);
// Non-zero when the user may change situations on the hub.
int getUserAuthorization(void);
// *value is a malloc'd text owned by the caller; the host escapes the double quotes in it for
// a double-quoted literal of the hub's dialect, and may free it and store a new malloc'd text.
void escapeDoubleQuotes(char** value, int flags);
// Removes leading and trailing blanks in place; *value may be moved forward within the same
// text, so the caller keeps the original pointer to free it.
void trimTheString(char** value);
// Module registration of the base library.
int zbxcnmnt(const ZBX_ModuleRecord* record, int flags);

}  // extern "C"

#endif  // ZWB_COMMAND_CMXEDITSIT_H_
