/*
 * Resolves where the hub list and its companion copies lie, and tests whether a given path leads
 * to one of them. The names are derived from the environment setting on each call, while the
 * service directory is a string held here without a lock and used when the setting has no "/".
 * WSQL_IsHubListPath and WSQL_HubFilePath both combine these two sources, so they must keep
 * choosing the directory the same way.
 */
#include "foundation/zwbfdir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/platform/plt1.h"
#include "foundation/zwbutil.h"

namespace {

std::string fileDirectory = "HTML";
constexpr size_t kPathSize = 1024;

}  // namespace

const char* WSQL_HubFileSetting() { return PLT1_GetEnv("ZWB_HUB_FILE", "zwbxhubs.xml"); }

const char* WSQL_HubFileName() {
  const char* setting = WSQL_HubFileSetting();
  const char* slash = std::strrchr(setting, '/');
  return slash ? slash + 1 : setting;
}

std::string WSQL_HubDirectory() {
  const char* setting = WSQL_HubFileSetting();
  const char* slash = std::strrchr(setting, '/');
  if (!slash) return "";
  // For "/hubs.xml" the text before the slash is empty, which callers would read as no directory,
  // so the root is returned by name; "/srv/hubs.xml" gives "/srv".
  return slash == setting ? std::string("/") : std::string(setting, slash);
}

std::string WSQL_HubWorkName() { return std::string("_") + WSQL_HubFileName(); }
std::string WSQL_HubBackupName() { return WSQL_HubWorkName() + "~"; }

// The pointer leads into the shared string, so a later WSQL_SetFileDirectory may invalidate it.
char* WSQL_GetFileDirectory() { return fileDirectory.data(); }

void WSQL_SetFileDirectory(char const* directory) { fileDirectory = directory ? directory : ""; }

int WSQL_FileDirectoryPath(char const* name, char* path, size_t size) {
  return WSQL_DirectoryPath(WSQL_GetFileDirectory(), name, path, size);
}

bool WSQL_IsHubListPath(char const* path) {
  std::string const names[] = {WSQL_HubFileName(), WSQL_HubWorkName(), WSQL_HubBackupName()};
  struct stat given;
  bool exists = ::stat(path, &given) == 0;
  for (std::string const& name : names) {
    char protectedPath[kPathSize];
    std::string hubs = WSQL_HubDirectory();
    char const* directory = hubs.empty() ? WSQL_GetFileDirectory() : hubs.c_str();
    int n = *directory ? std::snprintf(protectedPath, sizeof protectedPath, "%s/%s", directory,
                                       name.c_str())
                       : std::snprintf(protectedPath, sizeof protectedPath, "%s", name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof protectedPath) continue;
    struct stat info;
    if (::stat(protectedPath, &info) == 0) {
      // The same file under any name (a link to it) is the same file.
      if (exists && info.st_dev == given.st_dev && info.st_ino == given.st_ino) return true;
      continue;
    }
    // The given path exists while this protected one does not, so they cannot be the same file.
    if (exists) continue;
    // Neither exists yet: the same name in the same directory would become that file.
    std::string a = path;
    std::string b = protectedPath;
    size_t slashA = a.find_last_of('/');
    size_t slashB = b.find_last_of('/');
    std::string baseA = slashA == std::string::npos ? a : a.substr(slashA + 1);
    std::string baseB = slashB == std::string::npos ? b : b.substr(slashB + 1);
    if (baseA != baseB) continue;
    std::string dirA = slashA == std::string::npos ? "." : slashA == 0 ? "/" : a.substr(0, slashA);
    std::string dirB = slashB == std::string::npos ? "." : slashB == 0 ? "/" : b.substr(0, slashB);
    struct stat infoA;
    struct stat infoB;
    // Comparing device and inode lets different spellings match, such as "HTML" and "./HTML".
    if (::stat(dirA.c_str(), &infoA) == 0 && ::stat(dirB.c_str(), &infoB) == 0 &&
        infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino)
      return true;
  }
  return false;
}

// With the setting "/srv/hubs.xml" the result is that same path; with "hubs.xml" and the directory
// "HTML" it is "HTML/hubs.xml".
std::string WSQL_HubFilePath() {
  std::string directory = WSQL_HubDirectory();
  if (!directory.empty()) return directory + "/" + WSQL_HubFileName();
  char path[kPathSize];
  return WSQL_FileDirectoryPath(WSQL_HubFileName(), path, sizeof path) == 0
             ? std::string(path)
             : std::string(WSQL_GetFileDirectory()) + "/" + WSQL_HubFileName();
}
