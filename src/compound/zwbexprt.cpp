#include "compound/zwbexprt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/dbq1store.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/whx1.h"
#include "foundation/zwbfdir.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "xml/zwbxmlxp.h"

const char WSQL_SnapshotMetadata[] =
    "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";

namespace {

// The snapshot files have fixed names: one warehouse export at a time writes and hands
// them over.
std::mutex gWarehouseMutex;
// Serialises the reading and writing of the export records, and so the decision whether an
// existing file may be replaced with the renaming that replaces it.
std::mutex gRecordMutex;

// The record of the files exports wrote, one name (relative to the export directory) a line.
// Its name is hidden, so no export and no file request can name it.
constexpr const char* kRecordFile = ".zwbexports";

// ZWB_EXPORT_DIRECTORY, else "exports" beside the hub store directory (its sibling): a folder
// of its own, never the file directory that the server serves from.
std::string exportDirectory() {
  const char* directory = PLT1_GetEnv("ZWB_EXPORT_DIRECTORY", nullptr);
  if (directory != nullptr && *directory != '\0') return directory;
  std::string stores = DBQ1_StoreDirectory();
  while (stores.size() > 1 && stores.back() == '/') stores.pop_back();
  std::size_t slash = stores.find_last_of('/');
  if (slash == std::string::npos) return "exports";
  return stores.substr(0, slash + 1) + "exports";
}

// The names in the record with their owners: one line a file, "name" or "name<TAB>owner".
std::vector<std::pair<std::string, std::string>> readRecord(int directory) {
  std::vector<std::pair<std::string, std::string>> entries;
  int fd = openat(directory, kRecordFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return entries;
  std::string text;
  char piece[4096];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<std::size_t>(n));
  close(fd);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      entries.emplace_back(std::move(line), std::string());
    } else {
      entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    at = end + 1;
  }
  return entries;
}

bool recorded(int directory, const std::string& name) {
  for (const auto& entry : readRecord(directory)) {
    if (entry.first == name) return true;
  }
  return false;
}

int exportLimit(const char* name, int fallback) {
  const char* value = PLT1_GetEnv(name, nullptr);
  return value != nullptr && *value != '\0' ? std::max(1, std::atoi(value)) : fallback;
}

// Whether one more file may be recorded for `owner`: the export directory holds at most
// ZWB_EXPORT_MAX_FILES files written by exports, and one client (its user id, else its
// address) at most ZWB_EXPORT_MAX_FILES_PER_CLIENT of them, so that no client fills the disk.
// A name already recorded (a replacement) is always allowed. Called under gRecordMutex;
// exports running at once may each pass the last check, so the bound can be passed by at
// most their number.
bool mayRecord(int directory, const std::string& name, const std::string& owner) {
  ZWB_TRACE_BLOCK("zwbexprt");
  std::size_t total = 0;
  std::size_t own = 0;
  for (const auto& entry : readRecord(directory)) {
    if (entry.first == name) return true;
    ++total;
    if (entry.second == owner) ++own;
  }
  std::size_t maxFiles = static_cast<std::size_t>(exportLimit("ZWB_EXPORT_MAX_FILES", 10000));
  std::size_t maxOwn =
      static_cast<std::size_t>(exportLimit("ZWB_EXPORT_MAX_FILES_PER_CLIENT", 1000));
  if (total < maxFiles && own < maxOwn) return true;
  ZWB_TRACE(TRX1_ERROR,
            "Export of %s refused: %zu export files in all (limit %zu), %zu of %s "
            "(limit %zu)",
            name.c_str(), total, maxFiles, own, owner.c_str(), maxOwn);
  return false;
}

// Adds `name` of `owner` to the record (once). Returns false when it cannot be written.
bool record(int directory, const std::string& name, const std::string& owner) {
  if (recorded(directory, name)) return true;
  int fd =
      openat(directory, kRecordFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string line = name + "\t" + owner + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return close(fd) == 0 && ok;
}

// Opens `relative` for writing below `base`, never leaving it: the name follows the path rule
// of the service directory (no absolute name, no "..", no hidden or empty component), and no
// symbolic link is followed on the way. Subdirectories must exist; the base itself is made
// when it is missing. The target is never the hub list file or one of its copies, and an
// existing target must be a file that an export wrote (it is in the record): files that the
// server serves or keeps are never replaced. Returns the descriptor of a new work file, with
// the directory left open in `out`, or -1 with errno set.
int openConfined(const std::string& base, const std::string& relative, const std::string& owner,
                 WSQL_ExportTarget* out) {
  ZWB_TRACE_BLOCK("zwbexprt");
  if (WSQL_CheckRelativeName(relative.c_str()) != 0) {
    errno = EACCES;
    return -1;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  const std::string& last = parts.back();
  if (mkdir(base.c_str(), 0750) == 0)
    ZWB_TRACE(TRX1_STATE, "Export directory %s made", base.c_str());
  int directory = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(directory, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    close(directory);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    directory = next;
  }
  std::string full = base + "/" + relative;
  if (WSQL_IsHubListPath(full.c_str())) {
    ZWB_TRACE(TRX1_ERROR, "Export to the hub list file %s refused", full.c_str());
    close(directory);
    errno = EACCES;
    return -1;
  }
  // A target that is a symbolic link or not a plain file is refused, as opening it would be.
  struct stat existing;
  if (fstatat(directory, last.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    int refusal = 0;
    if (!S_ISREG(existing.st_mode)) {
      refusal = S_ISLNK(existing.st_mode) ? ELOOP : EISDIR;
    } else {
      std::lock_guard<std::mutex> guard(gRecordMutex);
      int root = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root < 0 || !recorded(root, relative)) refusal = EEXIST;
      if (root >= 0) close(root);
    }
    if (refusal != 0) {
      if (refusal == EEXIST)
        ZWB_TRACE(TRX1_ERROR, "Export to %s refused: the file was not written by an export",
                  full.c_str());
      close(directory);
      errno = refusal;
      return -1;
    }
  }
  {
    std::lock_guard<std::mutex> guard(gRecordMutex);
    int root = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool allowed = root >= 0 && mayRecord(root, relative, owner);
    if (root >= 0) close(root);
    if (!allowed) {
      close(directory);
      errno = EDQUOT;
      return -1;
    }
  }
  // The export is written into a new work file beside the target, which replaces the target
  // only once it is complete (exportFile): a failed write (disk full, file size limit) leaves
  // the previous file.
  static std::atomic<unsigned> serial{0};
  std::string work = "." + last + "." + std::to_string(getpid()) + "." +
                     std::to_string(serial.fetch_add(1)) + ".part";
  int fd =
      openat(directory, work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    int saved = errno;
    close(directory);
    errno = saved;
    return fd;
  }
  out->directory = directory;
  out->work = work;
  out->target = last;
  out->base = base;
  out->relative = relative;
  return fd;
}

// True when the metafile already holds exactly the layout and could be written again. It is
// then left as it is: truncating and rewriting a file makes the file system flush it, which
// held every service start up by up to several milliseconds.
bool metafileCurrent() {
  if (access(WSQL_SNAPSHOT_METAFILE, W_OK) != 0) return false;
  int fd = open(WSQL_SNAPSHOT_METAFILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[sizeof WSQL_SnapshotMetadata];
  ssize_t n = pread(fd, text, sizeof text, 0);
  close(fd);
  std::size_t length = sizeof WSQL_SnapshotMetadata - 1;
  return n == static_cast<ssize_t>(length) &&
         std::memcmp(text, WSQL_SnapshotMetadata, length) == 0;
}

bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WSQL_ExportRequest::WSQL_ExportRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_MetaRequest(hub, context, doc) {
  dateTime.varStart = -1;
}

WSQL_ExportRequest::~WSQL_ExportRequest() {
  if (fileDescriptor >= 0) close(fileDescriptor);
  // A work file that never became the export (the request failed first) is removed.
  if (target.directory >= 0) {
    if (!target.work.empty()) unlinkat(target.directory, target.work.c_str(), 0);
    close(target.directory);
  }
  delete[] path;
}

int WSQL_ExportRequest::initOnce() {
  // The transformer is loaded and prepared by the first transform, not at service start:
  // a server that never transforms never maps libxslt and libxml2.
  return writeHistoryMetafile();
}

int WSQL_ExportRequest::parseXML() {
  ZWB_TRACE_FUNC("zwbexprt");
  char warehouseTag[] = "warehouse";
  if (document->testElement(warehouseTag) == 0) {
    warehouse = 1;
    return 0;
  }
  char filenameTag[] = "filename";
  char* value = nullptr;
  unsigned length = 0;
  if (document->getElementValue(filenameTag, &value, &length) != 0) return 0;
  filename = value;
  filenameLength = length;
  if (parseDateTimeVariable(filename, &dateTime) == WSQL_REFUSED) {
    server->setRequestError(true, "Invalid export filename date/time stamp variable.", filename, 0);
    return WSQL_REFUSED;
  }
  return 0;
}

int WSQL_ExportRequest::constructFilename() {
  ZWB_TRACE_FUNC("zwbexprt");
  path = new (std::nothrow) char[WSQL_EXPORT_PATH_SIZE + 1];
  if (path == nullptr) return WSQL_NO_ROOM;
  std::memset(path, 0, WSQL_EXPORT_PATH_SIZE + 1);
  std::string expanded(std::strlen(filename) + 1, '\0');
  insertDateTimeValue(filename, expanded.data(), &dateTime, expanded.size());
  expanded.resize(std::strlen(expanded.c_str()));
  // A name shorter than 2 characters names no file: nothing is opened or written.
  if (expanded.size() < 2) {
    std::memcpy(path, expanded.c_str(), expanded.size() + 1);
    ZWB_TRACE(TRX1_STATE, "QX_Export filename \"%s\"", path);
    filename = path;
    return 0;
  }
  // Every other name, with or without "/", lies in the export directory.
  std::string base = exportDirectory();
  std::string full = base;
  if (full.back() != '/') full += '/';
  full += expanded;
  if (full.size() > static_cast<std::size_t>(WSQL_EXPORT_PATH_SIZE)) {
    // Left to the implementer: a longer path is refused rather than cut to another name.
    ZWB_TRACE(TRX1_ERROR, "QX_Export path of \"%s\" is longer than %d characters", filename,
              WSQL_EXPORT_PATH_SIZE);
    server->setRequestError(true, "Unable to open file.", filename, 0);
    return WSQL_NOT_FOUND;
  }
  std::memcpy(path, full.c_str(), full.size() + 1);
  ZWB_TRACE(TRX1_STATE, "QX_Export filename \"%s\"", path);
  int fd = openConfined(base, expanded, owner(), &target);
  if (fd < 0) {
    int error = errno;
    ZWB_TRACE(TRX1_ERROR, "Unable to open \"%s\" - %d\"%s\"", path, error, std::strerror(error));
    server->setRequestError(true, "Unable to open file.", filename, 0);
    return WSQL_NOT_FOUND;
  }
  fileDescriptor = fd;
  filename = path;
  return 0;
}

std::string WSQL_ExportRequest::owner() const {
  const char* id = caller_.userid[0] != '\0' ? caller_.userid : caller_.clientAddr;
  return std::string(id, strnlen(id, sizeof caller_.userid));
}

int WSQL_ExportRequest::setupOutput() {
  ZWB_TRACE_FUNC("zwbexprt");
  exportStatus = 0;
  int status = WSQL_MetaRequest::setupOutput();
  if (status == 0 && filename != nullptr) status = constructFilename();
  return status;
}

int WSQL_ExportRequest::processResults() {
  ZWB_TRACE_FUNC("zwbexprt");
  if (filename != nullptr) {
    if (std::strlen(filename) < 2) return 0;
    exportStatus = exportFile();
    return exportStatus;
  }
  if (warehouse) return exportTable();
  return WSQL_REFUSED;
}

int WSQL_ExportRequest::exportFile() {
  ZWB_TRACE_FUNC("zwbexprt");
  if (fileDescriptor < 0) return 0;
  bool ok = writeAll(fileDescriptor, output != nullptr ? output : "", outputLength) &&
            fsync(fileDescriptor) == 0;
  int error = errno;
  if (close(fileDescriptor) != 0 && ok) {
    ok = false;
    error = errno;
  }
  fileDescriptor = -1;
  if (ok) {
    std::lock_guard<std::mutex> guard(gRecordMutex);
    // The name is recorded before the file takes it: a file in place is always one that a
    // later export may replace.
    int root = open(target.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* work = target.work.c_str();
    if (root < 0 || !record(root, target.relative, owner()) ||
        renameat(target.directory, work, target.directory, target.target.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (root >= 0) close(root);
  }
  if (ok) target.work.clear();
  if (!ok) {
    ZWB_TRACE(TRX1_ERROR, "Error writing \"%s\" - %d\"%s\"", filename, error, std::strerror(error));
    server->setRequestError(false, "Error writing to file.", filename, 0);
    return WSQL_FAULT;
  }
  ZWB_TRACE(TRX1_STATE, "%u bytes written to \"%s\"", outputLength, filename);
  return 0;
}

void WSQL_ExportRequest::buildHistoryRecord(const char userid[16], const char* data,
                                            uint32_t length, char* record) {
  std::memset(record, ' ', WSQL_SNAPSHOT_SIZE);
  std::memcpy(record, userid, 16);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%03d%02d%02d%02d%02d%02d%03d", local.tm_year % 1000,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0);
  // 16 characters and the terminator, which lands on offset 32 and is overwritten by the
  // data, if any.
  std::memcpy(record + 16, stamp, 17);
  uint32_t n = length < static_cast<uint32_t>(WSQL_SNAPSHOT_DATA) ? length : WSQL_SNAPSHOT_DATA;
  if (n > 0 && data != nullptr) std::memcpy(record + 32, data, n);
}

int WSQL_ExportRequest::writeHistoryData() {
  ZWB_TRACE_FUNC("zwbexprt");
  char* record = new (std::nothrow) char[WSQL_SNAPSHOT_SIZE];
  if (record == nullptr) return WSQL_NO_ROOM;
  buildHistoryRecord(getRecord.userid, output, outputLength, record);
  int status = 0;
  std::FILE* file = std::fopen(WSQL_SNAPSHOT_FILE, "wb");
  if (file == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open \"%s\" - %d\"%s\"", WSQL_SNAPSHOT_FILE, errno,
              std::strerror(errno));
    status = WSQL_FAULT;
  } else {
    std::size_t written = std::fwrite(record, 1, WSQL_SNAPSHOT_SIZE, file);
    if (std::fclose(file) != 0 || written < static_cast<std::size_t>(WSQL_SNAPSHOT_SIZE)) {
      ZWB_TRACE(TRX1_ERROR, "Error writing \"%s\" - %d\"%s\"", WSQL_SNAPSHOT_FILE, errno,
                std::strerror(errno));
      status = WSQL_FAULT;
    }
  }
  delete[] record;
  return status;
}

int WSQL_ExportRequest::writeHistoryMetafile() {
  ZWB_TRACE_FUNC("zwbexprt");
  if (metafileCurrent()) return 0;
  std::FILE* file = std::fopen(WSQL_SNAPSHOT_METAFILE, "wb");
  if (file == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open \"%s\" - %d\"%s\"", WSQL_SNAPSHOT_METAFILE, errno,
              std::strerror(errno));
    return WSQL_FAULT;
  }
  std::size_t length = std::strlen(WSQL_SnapshotMetadata);
  std::size_t written = std::fwrite(WSQL_SnapshotMetadata, 1, length, file);
  if (std::fclose(file) != 0 || written == 0) {
    ZWB_TRACE(TRX1_ERROR, "Error writing \"%s\" - %d\"%s\"", WSQL_SNAPSHOT_METAFILE, errno,
              std::strerror(errno));
    return WSQL_FAULT;
  }
  return 0;
}

int WSQL_ExportRequest::exportTable() {
  ZWB_TRACE_FUNC("zwbexprt");
  std::lock_guard<std::mutex> serialise(gWarehouseMutex);
  int status = writeHistoryData();
  if (status != 0) return status;
  // The TRV names of the local-hub record. Left to the implementer: without a local-hub
  // record (stand-alone mode) the hub of the request stands in, so that its store receives
  // the row.
  std::vector<std::string> names;
  const char* node = nullptr;
  if (reqHub != nullptr && reqHub->localHub().present) {
    const WSQL_LocalHub& local = reqHub->localHub();
    node = local.nodeName ? local.nodeName->c_str() : nullptr;
    names = local.trvNames;
  } else if (reqHub != nullptr && reqHub->getTRVName() != nullptr) {
    node = reqHub->getNodeID();
    names.emplace_back(reqHub->getTRVName());
  }
  // Each name with its terminator, then the empty name that ends the list.
  std::size_t size = 1;
  for (const std::string& name : names) size += name.size() + 1;
  char* list = static_cast<char*>(std::calloc(size, 1));
  if (list == nullptr) return WSQL_NO_ROOM;
  char* at = list;
  for (const std::string& name : names) {
    std::memcpy(at, name.c_str(), name.size() + 1);
    at += name.size() + 1;
  }
  int rc =
      WHX_ExportHistory(WHX_EXPORT_FLAGS, WSQL_SNAPSHOT_FILE, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, node, nullptr, nullptr, nullptr, list, nullptr, nullptr);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "WHX_ExportHistory failed - %d", rc);
    server->setRequestError(false, "Error attempting to export to Data Warehouse.", nullptr, 0);
  }
  std::free(list);
  return 0;
}
