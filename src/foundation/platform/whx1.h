// Mail and history-export calls of the compound requests: WHX_SendMail sends one MIME mail
// through an SMTP server (libcurl), WHX_ExportHistory appends a snapshot record to the history
// table SNAPSHOT of a hub store through the SQL client.
//
// Thread-safety: both calls are safe from any thread; each uses its own connection. Callers
// that share the snapshot files serialise their writes themselves.
#ifndef ZWB_FOUNDATION_PLATFORM_WHX1_H_
#define ZWB_FOUNDATION_PLATFORM_WHX1_H_

#include <cstdint>
#include <string>
#include <vector>

// Statuses besides 0.
inline constexpr int WHX_REFUSED = 6;  // missing or unusable argument (CR/LF in a header
                                       // field, bad server name, no recipient)
inline constexpr int WHX_NO_MEMORY = 7;
inline constexpr int WHX_TRANSPORT = 8;  // connection, TLS, protocol or store failure

// Default attachment name and SMTP port.
inline constexpr const char* WHX_DEFAULT_ATTACHMENT = "results.xml";
inline constexpr int WHX_DEFAULT_SMTP_PORT = 25;

// Sends one mail through `mailServer` ("host", "host:port" or "[v6]:port"; port 25 by
// default), upgrading to TLS with STARTTLS when the server offers it (the peer is verified).
// `receiver` may list several addresses separated by "," or ";". The body is `message` (may
// be null) as text/plain; `data` (`length` bytes) is attached as "application/xml" named
// `attachmentTitle` (null: "results.xml"). Date, Message-ID, From, To and Subject headers
// are written. A CR or LF in any header field, or a server name with other characters than
// letters, digits, ".", "-", "_", ":", "[" and "]", is refused (6) before anything is sent.
// Time limits: ZWB_MAIL_TIMEOUT seconds (default 30) for the connection and the whole
// exchange. `flags` is reserved (0).
[[nodiscard]] int WHX_SendMail(uint32_t flags, const char* mailServer, const char* receiver,
                               const char* sender, const char* subject, const char* message,
                               const char* attachmentTitle, const char* data, unsigned long length);

// WHX_SendMail whose connection may go only to the numeric `addresses` of the mail server
// (the name is not looked up again, any other peer is refused: 8); empty means no bound.
[[nodiscard]] int WHX_SendMailTo(const std::vector<std::string>& addresses, uint32_t flags,
                                 const char* mailServer, const char* receiver, const char* sender,
                                 const char* subject, const char* message,
                                 const char* attachmentTitle, const char* data,
                                 unsigned long length);

// The host (an IPv6 literal without brackets, letters in lower case) and port (25 when none
// is written) that a mail server text names, by the rules of WHX_SendMail. Returns 0, or 6
// when WHX_SendMail would refuse the text.
[[nodiscard]] int WHX_MailServerHostPort(const char* mailServer, std::string* host, int* port);

// True when a text taken into a mail header or an SMTP command holds a CR or LF (it would
// start a header, the body or a command of the client's choosing).
bool WHX_HoldsLineBreak(const char* text);

// Flags word of WHX_ExportHistory.
inline constexpr uint32_t WHX_EXPORT_FLAGS = 0x80000000;

// Takes the record file `stem` and its metafile `stem`.hdr (tab-separated fields
// "[TABLE.]COLUMN(char,offset,length)") and appends the record as one row of the table the
// metafile's qualified fields name (SNAPSHOT). Text fields end at their first NUL and lose
// trailing blanks. The store is the one of the first name of `trvNames` (NUL-separated, ended
// by an empty name) or, when the list is empty or null, the hosting process's own store.
// `nodeName` is the local hub's node name, used only in trace lines. The reserved arguments
// are ignored. Returns 0, 5 (files missing or malformed), 6, 7 or 8 (store failure, traced).
[[nodiscard]] int WHX_ExportHistory(uint32_t flags, const char* stem, void* r1, void* r2, void* r3,
                                    void* r4, void* r5, void* r6, const char* nodeName, void* r7,
                                    void* r8, void* r9, const char* trvNames, void* r10, void* r11);

#endif  // ZWB_FOUNDATION_PLATFORM_WHX1_H_
