// Where the host program finds its read-only data and keeps its state when the environment
// does not say: the data in share/websql beside the program (PREFIX/bin/websql of an install,
// BUILD/tools/websql/websql of a build tree, which lays out BUILD/share/websql), the state in
// ZWB_STATE_DIRECTORY (default ./websql-state). Every subcommand uses the same defaults, so
// `websql hub` and `websql editsit` work on what `websql serve` serves.
#ifndef ZWB_TOOLS_WEBSQL_PATHS_H_
#define ZWB_TOOLS_WEBSQL_PATHS_H_

#include <string>

// share/websql beside the program's folder, resolved; empty when there is none.
std::string websqlDataRoot();
// The state directory made absolute against the working directory; empty when
// ZWB_STATE_DIRECTORY is set but empty.
std::string websqlStateDirectory();
std::string websqlAbsolute(const std::string& path);
bool websqlIsDirectory(const std::string& path);
// Makes `dir` and its missing parents (mode 0750). Returns 0 or the errno value.
int websqlMakeDirectory(const std::string& dir);
// Sets the environment variable unless it is set already.
void websqlSetDefault(const char* name, const std::string& value);
// Defaults of the settings the library reads for hub stores and the command's messages:
// ZWB_HUB_STORES (STATE/hubs), ZWB_HUBSTORE_DATA (DATA/hubstore), QX_ATTRLIB (DATA/attrlib),
// WEBSQL_MESSAGES (DATA/messages). A setting without a place to default to stays unset.
void websqlDefaultDataPaths();

#endif  // ZWB_TOOLS_WEBSQL_PATHS_H_
