/*
 * Works out where the program's data and state lie and hands the results on as environment
 * variables. websqlDefaultDataPaths ties the helpers together, and a variable that is already set,
 * even to an empty value, keeps its value. The store directory is set before the data root is
 * looked for, so it gets its default even when no share/websql is found.
 */
#include "paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::string websqlDataRoot() {
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.rfind('/'));
  for (const char* up : {"/..", "/../.."}) {
    std::string candidate = dir + up + "/share/websql";
    char resolved[PATH_MAX];
    if (websqlIsDirectory(candidate + "/www") && realpath(candidate.c_str(), resolved))
      return resolved;
  }
  return "";
}

std::string websqlStateDirectory() {
  const char* setting = getenv("ZWB_STATE_DIRECTORY");
  if (setting && !*setting) return "";
  return websqlAbsolute(setting ? setting : "./websql-state");
}

std::string websqlAbsolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

bool websqlIsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int websqlMakeDirectory(const std::string& dir) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (mkdir(dir.substr(0, i).c_str(), 0750) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

void websqlSetDefault(const char* name, const std::string& value) {
  if (!getenv(name)) setenv(name, value.c_str(), 1);
}

void websqlDefaultDataPaths() {
  std::string state = websqlStateDirectory();
  if (!state.empty()) websqlSetDefault("ZWB_HUB_STORES", state + "/hubs");
  std::string root = websqlDataRoot();
  if (root.empty()) return;
  websqlSetDefault("ZWB_HUBSTORE_DATA", root + "/hubstore");
  websqlSetDefault("QX_ATTRLIB", root + "/attrlib");
  websqlSetDefault("WEBSQL_MESSAGES", root + "/messages");
}
