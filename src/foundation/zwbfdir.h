// The served file directory and the names of the hub list file, for every layer that judges
// a path: the file server, compound requests, style sheets and the service's hub list.
// The directory is set at each service start (before requests run) and read afterwards; the
// hub list names follow ZWB_HUB_FILE.
#ifndef ZWB_FOUNDATION_ZWBFDIR_H_
#define ZWB_FOUNDATION_ZWBFDIR_H_

#include <cstddef>
#include <string>

// The service directory, read from ZWB_DIRECTORY at each start (default "HTML").
char* WSQL_GetFileDirectory();
// Sets the service directory (start, tests).
void WSQL_SetFileDirectory(char const* directory);
// The path of file `name` of the service directory under the one path rule of the service
// (WSQL_DirectoryPath of zwbutil.h): returns 0, 6 or 7 as it does.
int WSQL_FileDirectoryPath(char const* name, char* path, size_t size);

// ZWB_HUB_FILE names the hub list file in the service directory or, when it holds a "/", is
// a path of its own (state kept apart from the served files); the work ("_F") and backup
// ("_F~") copies lie beside the file.
const char* WSQL_HubFileSetting();
const char* WSQL_HubFileName();
std::string WSQL_HubWorkName();
std::string WSQL_HubBackupName();
// The directory of a hub list file named by a path, or "" for one in the service directory.
std::string WSQL_HubDirectory();
// The path of the hub list file: ZWB_HUB_FILE in the service directory, or ZWB_HUB_FILE
// itself when it holds a "/".
std::string WSQL_HubFilePath();
// True when `path` is the hub list file, its backup or its work copy: the same file under any
// name, or, while it does not exist, the same name in the same directory. These files are
// handed out only to hub administrators and are never the target of an export.
bool WSQL_IsHubListPath(char const* path);

#endif  // ZWB_FOUNDATION_ZWBFDIR_H_
