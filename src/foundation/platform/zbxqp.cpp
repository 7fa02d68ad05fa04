/*
 * Builds the whole listing when it is opened: the text is split into directories, each is read and
 * sorted, and the names go into one vector. zbxqprdd then only moves a position through that
 * vector, so files created or deleted later do not change what it returns. Each entry points back
 * to its directory's text inside the same listing, which zbxqpqdr copies out; closing the listing
 * ends both.
 */
#include "foundation/platform/zbxqp.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"

struct ZBXQP_Entry {
  const std::string* directory = nullptr;
  std::string name;
};

struct ZBXQP_Listing {
  std::vector<std::string> directories;
  std::vector<ZBXQP_Entry> entries;
  std::size_t position = 0;
};

namespace {

bool isRegularFile(const std::string& directory, const dirent* de) {
  if (de->d_type == DT_REG) return true;
  // Some file systems report no type, and a link says nothing about its target, so both need stat,
  // which follows links. A dangling link fails there and is left out.
  if (de->d_type != DT_LNK && de->d_type != DT_UNKNOWN) return false;
  struct stat st;
  std::string path = directory + "/" + de->d_name;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads one directory's file names, sorted. Returns 0 or errno.
int readDirectory(const std::string& directory, std::vector<std::string>* names) {
  DIR* d = ::opendir(directory.c_str());
  if (!d) return errno ? errno : ENOENT;
  while (dirent* de = ::readdir(d)) {
    // This limit is what lets zbxqprdd copy a name and its NUL into the caller's buffer without a
    // size argument.
    if (std::strlen(de->d_name) > ZBXQP_NAME_MAX) continue;
    if (isRegularFile(directory, de)) names->emplace_back(de->d_name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return 0;
}

}  // namespace

int zbxqpopd(const char* name, char mode, ZBXQP_Listing** listing) {
  ZWB_TRACE_BLOCK("zbxqp");
  if (!listing) return 6;
  *listing = nullptr;
  if (!name || !*name || mode != 'R') return 6;
  const char* value = PLT1_GetEnv(name, nullptr);
  std::string text = value && *value ? value : name;

  auto* result = new ZBXQP_Listing;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    // Empty pieces are skipped: "/a::/b" gives "/a" (0 to 2), nothing at 3, then "/b" (4 to 6),
    // and start becomes 7, which ends the loop.
    if (end > start) result->directories.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  // Directories are read up front; entries point at their directory's text, so the
  // directory vector must not change after this loop.
  bool anyRead = false;
  for (const std::string& directory : result->directories) {
    std::vector<std::string> names;
    int rc = readDirectory(directory, &names);
    if (rc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Unable to list directory %s, errno=%d", directory.c_str(), rc);
      continue;
    }
    anyRead = true;
    for (std::string& n : names) result->entries.push_back(ZBXQP_Entry{&directory, std::move(n)});
  }
  // One readable directory is enough, even an empty one. A text of colons only names no directory
  // and also ends here.
  if (!anyRead) {
    delete result;
    return 8;
  }
  *listing = result;
  return 0;
}

int zbxqprdd(ZBXQP_Listing* listing, char* entryName, ZBXQP_Entry** entry) {
  if (entry) *entry = nullptr;
  if (entryName) entryName[0] = '\0';
  if (!listing || listing->position >= listing->entries.size()) return 5;
  ZBXQP_Entry& e = listing->entries[listing->position++];
  if (entryName) std::memcpy(entryName, e.name.c_str(), e.name.size() + 1);
  if (entry) *entry = &e;
  return 0;
}

int zbxqpqdr(ZBXQP_Entry* entry, char* directory, std::size_t size) {
  if (!entry || !directory || size == 0 || !entry->directory) return 5;
  std::size_t n = std::min(entry->directory->size(), size - 1);
  std::memcpy(directory, entry->directory->data(), n);
  directory[n] = '\0';
  return 0;
}

int zbxqpcld(ZBXQP_Listing* listing) {
  if (!listing) return 2;
  delete listing;
  return 0;
}
