#include "http/zwbfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbfdir.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"

namespace {

struct MediaEntry {
  const char* extension;
  VWP1_media_t media;
};

constexpr MediaEntry kMediaMap[] = {
    {"htm", VWP1_MEDIA_HTML},  {"html", VWP1_MEDIA_HTML}, {"txt", VWP1_MEDIA_TEXT},
    {"kpl", VWP1_MEDIA_TEXT},  {"xml", VWP1_MEDIA_XML},   {"xsl", VWP1_MEDIA_XML},
    {"xul", VWP1_MEDIA_XML},   {"wsdl", VWP1_MEDIA_XML},  {"css", VWP1_MEDIA_CSS},
    {"pdf", VWP1_MEDIA_PDF},
};

// What identifies one version of a file: a write, a replacement or a rename over it changes
// at least one of these.
struct FileVersion {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;

  explicit FileVersion(const struct stat& info)
      : device(info.st_dev),
        inode(info.st_ino),
        size(info.st_size),
        modified(info.st_mtim),
        changed(info.st_ctim) {}
  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// Bodies of small files by full path. Entries are immutable and shared: a reader keeps its
// body alive while it writes it, even when the entry is replaced meanwhile.
class BodyCache {
 public:
  using Body = std::shared_ptr<const std::string>;
  using File = std::shared_ptr<const VWP1_KeptFile>;

  // With `quickOnly`, only an entry kept as servable to anyone (see keep) is found.
  // `file` gets the entry's open file, if it keeps one.
  Body find(const std::string& path, const FileVersion& version, File* file,
            bool quickOnly = false) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    if (quickOnly && !it->second.quick) return nullptr;
    if (!(it->second.version == version)) {
      drop(it);
      return nullptr;
    }
    *file = it->second.file;
    return it->second.body;
  }

  // Files changed within the last two seconds are not kept: file times are coarse, so a second
  // write of the same size could leave every field of the version as it was. `quick`: the
  // body may be served to any client whose path names it (not a gated file).
  void keep(const std::string& path, const FileVersion& version, Body body, bool quick, File file) {
    if (body->size() > WSQL_FileServer::kCacheEntryBytes) return;
    time_t now = clock_.load()();
    if (version.changed.tv_sec + 2 > now || version.modified.tv_sec + 2 > now) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = entries_.find(path); it != entries_.end()) drop(it);
    while (!order_.empty() && total_ + body->size() > WSQL_FileServer::kCacheTotalBytes)
      drop(entries_.find(order_.front()));
    if (total_ + body->size() > WSQL_FileServer::kCacheTotalBytes) return;
    order_.push_back(path);
    total_ += body->size();
    entries_.emplace(
        path, Entry{version, std::move(body), std::prev(order_.end()), quick, std::move(file)});
  }

  size_t bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return total_;
  }

  void setClock(time_t (*clock)()) { clock_ = clock ? clock : &wallClock; }

 private:
  struct Entry {
    FileVersion version;
    Body body;
    std::list<std::string>::iterator place;
    bool quick;
    File file;  // the body's file, for bodies of kKeptFileBytes or more
  };

  void drop(std::unordered_map<std::string, Entry>::iterator it) {
    total_ -= it->second.body->size();
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  static time_t wallClock() { return std::time(nullptr); }

  std::atomic<time_t (*)()> clock_{&wallClock};
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest first
  size_t total_ = 0;
};

BodyCache& bodyCache() {
  static BodyCache* cache = new BodyCache;  // never destroyed: request threads may outlive exit
  return *cache;
}

// The file's Last-Modified header text into `modified`; returns its length.
uint32_t lastModified(const struct stat& info, char* modified, size_t size) {
  struct tm utc;
  time_t seconds = info.st_mtime;
  gmtime_r(&seconds, &utc);
  return static_cast<uint32_t>(std::strftime(modified, size, "%a, %d %b %Y %H:%M:%S GMT", &utc));
}

// Sends a whole body: the HTTP service library takes the shared text as it is (it is never
// changed once read); other servers copy it.
void sendBody(WSQL_HttpServer* server, const std::shared_ptr<const std::string>& body,
              BodyCache::File file = nullptr) {
  if (auto* vwp = dynamic_cast<WSQL_VWPServer*>(server)) {
    VWP1_PutShared(vwp->getRequest()->handle, body, std::move(file));
    return;
  }
  unsigned long length = body->size();
  server->writeClient(const_cast<char*>(body->data()), &length);
}

// Sends the open file through the context's response buffer, in pieces of its capacity.
void sendFile(WSQL_HttpServer* server, FILE* file, const std::string& name) {
  ZWB_TRACE_BLOCK("zwbfile");
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  char fallback[4096];
  char* piece = buffer ? buffer->getBuffer() : fallback;
  unsigned long capacity = buffer ? buffer->getMaxLength() : sizeof(fallback);
  if (!piece || capacity == 0) {
    piece = fallback;
    capacity = sizeof(fallback);
  }
  for (;;) {
    unsigned long count = std::fread(piece, 1, capacity, file);
    if (count == capacity) {
      server->writeClient(piece, &count);
      ZWB_TRACE(TRX1_DETAIL, "file: %s Sent %d bytes", name.c_str(), static_cast<int>(count));
      continue;
    }
    if (count != 0) {
      server->writeClient(piece, &count);
      ZWB_TRACE(TRX1_DETAIL, "finished file: %s Sent %d bytes", name.c_str(),
                static_cast<int>(count));
    }
    break;
  }
  if (buffer) buffer->clear();
}

// A missing file answers 404: the not-found page or document is the body.
void sendNotFound(WSQL_HttpServer* server, const std::string& name) {
  server->parseQueryString();
  const char* xsl = server->getQueryValue("xsl");
  // The name and the style sheet come from the request: they are escaped (encoded for the
  // style-sheet reference) so that they never become markup.
  if (!xsl) {
    std::string shown = WSQL_EscapeXML(name.c_str());
    server->writeHeaders(VWP1_MISSING, VWP1_MEDIA_HTML, 0, 0, nullptr);
    server->append("<HTML><HEAD><TITLE>File ");
    server->append(shown.c_str());
    server->append(" not found</TITLE></HEAD><BODY><H3>File <EM>");
    server->append(shown.c_str());
    server->append("</EM> not found</H3> </BODY></HTML>");
  } else {
    std::string href = WSQL_EncodeHref(xsl);
    server->writeHeaders(VWP1_MISSING, VWP1_MEDIA_XML, 0, 0, nullptr);
    server->append(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"");
    server->append(href.c_str());
    server->append(
        "\" ?>\n<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>");
  }
  server->writeClientBuffer();
}

// The service address of `hub` as the client reached it: scheme of the listener, the Host
// header when it has a host's form (else the listener's address), the hub's service name.
std::string soapAddress(WSQL_HttpServer* server, WSQL_Hub* hub) {
  std::string scheme = "http";
  std::string host = "127.0.0.1:8181";
  if (auto* vwp = dynamic_cast<WSQL_VWPServer*>(server)) {
    if (const char* value = vwp->getHeaderValue(VWP1_HDR_SCHEME); value && *value) scheme = value;
    std::string given = VWP1_GetRequestHeader(vwp->getRequest(), "Host");
    const char* listener = vwp->getHeaderValue(VWP1_HDR_LISTENER);
    if (WSQL_FileServer::isHostForm(given))
      host = given;
    else if (listener && *listener)
      host = listener;
  }
  const char* service = hub && hub->getServiceName() ? hub->getServiceName() : "";
  return scheme + "://" + host + "/" + service + "/soap";
}

// The WSDL names the address it was fetched from, so a toolkit built from it calls the same
// server and hub. Returns false when the file cannot be read.
bool sendWsdl(WSQL_HttpServer* server, WSQL_Hub* hub, const std::string& path) {
  ZWB_TRACE_BLOCK("zwbfile");
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  static const char kAddress[] = "<soap:address location=\"";
  size_t at = text.find(kAddress);
  size_t end = at == std::string::npos ? at : text.find('"', at + sizeof(kAddress) - 1);
  if (end != std::string::npos) {
    at += sizeof(kAddress) - 1;
    text.replace(at, end - at, WSQL_EscapeXML(soapAddress(server, hub).c_str()));
  }
  ZWB_TRACE(TRX1_STATE, "Serving file: %s, size=%d, media=%d", path.c_str(),
            static_cast<int>(text.size()), static_cast<int>(VWP1_MEDIA_XML));
  server->writeHeaders(VWP1_OK, VWP1_MEDIA_XML, static_cast<unsigned>(text.size()), 0, nullptr);
  unsigned long length = text.size();
  server->writeClient(text.data(), &length);
  return true;
}

// The name within the service directory that the request's path names (the file after the
// service name's segment, ZWB_DEFAULTFILE when there is none, default.htm for an empty one).
// `hubListPath` gets the path of the hub list file when the name is ZWB_HUB_FILE's own path.
// False when no name is given.
bool requestedName(const char* pathInfo, WSQL_Hub* hub, std::string* name,
                   std::string* hubListPath) {
  // Lower-cased in a copy: the path belongs to the request record.
  std::string path = pathInfo;
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string candidate;
  const char* serviceName = hub ? hub->getServiceName() : "";
  size_t at = path.find(serviceName ? serviceName : "");
  if (at != std::string::npos) {
    size_t slash = path.find('/', at);
    if (slash != std::string::npos) candidate = path.substr(slash);
  }
  if (candidate.empty()) candidate = PLT1_GetEnv("ZWB_DEFAULTFILE", "/zwbhsoap.htm");
  if (candidate.empty()) return false;

  *name = candidate.substr(1);
  if (*name == "zwbxhubs.xml") *name = PLT1_GetEnv("ZWB_HUB_FILE", "zwbxhubs.xml");
  // A hub list file named by a path of its own (the state directory) is served from there.
  if (name->find('/') != std::string::npos && *name == PLT1_GetEnv("ZWB_HUB_FILE", "")) {
    *hubListPath = WSQL_HubFilePath();
    *name = name->substr(name->rfind('/') + 1);
  }
  if (name->empty()) *name = "default.htm";
  return true;
}

}  // namespace

bool WSQL_FileServer::isHostForm(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  size_t end = 0;
  if (host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos || end == 1) return false;
    for (size_t i = 1; i < end; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.')
        return false;
    ++end;
  } else {
    while (end < host.size() && (std::isalnum(static_cast<unsigned char>(host[end])) ||
                                 host[end] == '.' || host[end] == '-'))
      ++end;
    if (end == 0) return false;
  }
  if (end == host.size()) return true;
  if (host[end] != ':' || host.size() - end - 1 == 0 || host.size() - end - 1 > 5) return false;
  for (size_t i = end + 1; i < host.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(host[i]))) return false;
  return true;
}

VWP1_media_t WSQL_FileServer::determineMediaType(char const* name) {
  const char* dot = std::strchr(name, '.');
  if (!dot) return VWP1_MEDIA_TEXT;
  const char* extension = dot + 1;
  size_t length = std::strlen(extension);
  for (const MediaEntry& entry : kMediaMap) {
    if (std::strlen(entry.extension) == length &&
        PLT1_Match(extension, entry.extension, length) == 0)
      return entry.media;
  }
  return VWP1_MEDIA_BINARY;
}

int WSQL_FileServer::serveFile(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_HubListGate gate) {
  ZWB_TRACE_FUNC("zwbfile");
  const char* pathInfo = server->getPathInfo();
  ZWB_TRACE(TRX1_DETAIL, "Serving file with path info = %s", pathInfo);
  // Files are only read: other methods than GET and HEAD (POST never comes here) are refused.
  const char* method = server->getRequestMethod();
  if (method && *method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    static const char kAllow[] = "Allow: GET, HEAD, POST";
    VWP1_sendhdr_struct allow{VWP1_HDR_RAW, sizeof(kAllow) - 1, kAllow};
    server->writeHeaders(VWP1_BAD_METHOD, VWP1_MEDIA_HTML, 0, 1, &allow);
    server->append(
        "<HTML><HEAD><TITLE>Method not allowed</TITLE></HEAD><BODY><H3>Method "
        "not allowed</H3> </BODY></HTML>");
    server->writeClientBuffer();
    return 0;
  }
  std::string name;
  std::string hubListPath;
  if (!requestedName(pathInfo, hub, &name, &hubListPath))
    return server->returnError(VWP1_BAD_REQUEST, "No file was specified.", 0);
  // The one path rule of the service directory: no "..", no hidden or empty component, no
  // absolute name, no symbolic link leading out of the directory.
  std::string full;
  try {
    full.assign(std::strlen(WSQL_GetFileDirectory()) + name.size() + 2, '\0');
  } catch (const std::bad_alloc&) {
    return server->returnError(0x5C4C8002, "Unable to allocate memory for filename.", 0);
  }
  if (!hubListPath.empty()) {
    full = hubListPath;
  } else {
    if (WSQL_FileDirectoryPath(name.c_str(), full.data(), full.size()) != 0)
      return server->returnError(VWP1_BAD_REQUEST, "Illegal filename specified", 0);
    full.resize(std::strlen(full.c_str()));
  }
  // The hub list file and its copies name the hubs' users: only a client the gate admits
  // (a hub administrator) gets them. To everyone else they are not there.
  bool gated = WSQL_IsHubListPath(full.c_str());
  if (gated) {
    if (gate == nullptr) {
      ZWB_TRACE(TRX1_STATE, "Hub list file %s withheld", full.c_str());
      sendNotFound(server, name);
      return 0;
    }
    if (!gate(server, hub)) {
      ZWB_TRACE(TRX1_STATE, "Hub list file %s withheld", full.c_str());
      return 0;
    }
  }

  if (name == "zwbsoap.wsdl" && sendWsdl(server, hub, full)) return 0;

  VWP1_media_t media = determineMediaType(name.c_str());
  char modified[64] = {};
  VWP1_sendhdr_struct header{VWP1_HDR_LAST_MODIFIED, 0, modified};
  struct stat info;
  if (::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    BodyCache::File file;
    if (BodyCache::Body body = bodyCache().find(full, FileVersion(info), &file)) {
      header.length = lastModified(info, modified, sizeof(modified));
      ZWB_TRACE(TRX1_STATE, "Serving file: %s, size=%d, media=%d", full.c_str(),
                static_cast<int>(body->size()), static_cast<int>(media));
      server->writeHeaders(VWP1_OK, media, static_cast<unsigned>(body->size()), 1, &header);
      sendBody(server, body, std::move(file));
      return 0;
    }
  }

  FILE* file = std::fopen(full.c_str(), "rb");
  bool examined = file && fstat(fileno(file), &info) == 0;
  // A directory opens like a file but cannot be read: it is answered as not found.
  if (examined && !S_ISREG(info.st_mode)) {
    std::fclose(file);
    file = nullptr;
  }
  if (!file) {
    ZWB_TRACE(TRX1_STATE, "No such file: %s", full.c_str());
    sendNotFound(server, name);
    return 0;
  }

  int size = 0;
  unsigned announced = 0;
  unsigned headerCount = 0;
  if (examined) {
    size = static_cast<int>(info.st_size);
    // Files of 4 GiB or more do not fit the 32-bit length: they are sent with an open length.
    if (static_cast<unsigned long long>(info.st_size) <= 0xFFFFFFFFull)
      announced = static_cast<unsigned>(info.st_size);
    header.length = lastModified(info, modified, sizeof(modified));
    headerCount = 1;
  }
  ZWB_TRACE(TRX1_STATE, "Serving file: %s, size=%d, media=%d", full.c_str(), size,
            static_cast<int>(media));
  // A small file is read whole (one byte more shows that it grew meanwhile) and kept.
  if (examined && static_cast<unsigned long long>(info.st_size) <= kCacheEntryBytes) {
    auto text = std::make_shared<std::string>();
    try {
      text->resize(static_cast<size_t>(info.st_size) + 1);
    } catch (const std::bad_alloc&) {
      std::fclose(file);
      return server->returnError(0x5C4C8002, "Unable to allocate memory for file.", 0);
    }
    size_t count = std::fread(text->data(), 1, text->size(), file);
    bool whole = count == static_cast<size_t>(info.st_size) && !std::ferror(file);
    BodyCache::File kept;
    if (whole && count >= kKeptFileBytes) {
      int fd = ::fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) kept = std::make_shared<const VWP1_KeptFile>(fd);
    }
    std::fclose(file);
    text->resize(count);
    server->writeHeaders(VWP1_OK, media, whole ? announced : 0, headerCount, &header);
    if (count) sendBody(server, text);
    if (whole) bodyCache().keep(full, FileVersion(info), std::move(text), !gated, std::move(kept));
    return 0;
  }
  server->writeHeaders(VWP1_OK, media, announced, headerCount, headerCount ? &header : nullptr);
  // A large file goes from its descriptor: to a plain connection the kernel copies it.
  auto* vwp = dynamic_cast<WSQL_VWPServer*>(server);
  if (vwp && examined) {
    VWP1_PutFile(vwp->getRequest()->handle, fileno(file), 0, static_cast<uint64_t>(info.st_size));
  } else {
    sendFile(server, file, name);
  }
  std::fclose(file);
  return 0;
}

// The kept body stands for the path rule and the hub list check that it passed when it was
// read: an entry is used only while the path leads to the very file version it was read from,
// and a link or rename that could change what the path reaches changes that version.
bool WSQL_FileServer::serveKnownFile(VWP1_request_struct* request, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbfile");
  const char* method = VWP1_GetHeaderValue(request, VWP1_HDR_METHOD);
  bool get = std::strcmp(method, "GET") == 0;
  if (!get && std::strcmp(method, "HEAD") != 0) return false;
  std::string name;
  std::string hubListPath;
  if (!requestedName(VWP1_GetHeaderValue(request, VWP1_HDR_PATH_INFO), hub, &name, &hubListPath) ||
      !hubListPath.empty() || name == "zwbsoap.wsdl" || WSQL_CheckRelativeName(name.c_str()) != 0)
    return false;
  const char* directory = WSQL_GetFileDirectory();
  std::string full;
  if (*directory) {
    full = directory;
    full += '/';
  }
  full += name;
  struct stat info;
  if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  BodyCache::File file;
  BodyCache::Body body = bodyCache().find(full, FileVersion(info), &file, /*quickOnly=*/true);
  if (!body) return false;
  VWP1_media_t media = determineMediaType(name.c_str());
  char modified[64];
  VWP1_sendhdr_struct header{VWP1_HDR_LAST_MODIFIED, lastModified(info, modified, sizeof(modified)),
                             modified};
  ZWB_TRACE(TRX1_STATE, "Serving file: %s, size=%d, media=%d", full.c_str(),
            static_cast<int>(body->size()), static_cast<int>(media));
  VWP1_rqh_t handle = request->handle;
  VWP1_Response(handle, VWP1_OK, 1, &header);
  if (get) {
    uint32_t options = 0;
    VWP1_ActivityOptions(handle, 4, nullptr, &options);
    options |= 0x2;
    VWP1_ActivityOptions(handle, 4, &options, nullptr);
  }
  VWP1_CreateEntity(handle, media, static_cast<uint32_t>(body->size()));
  VWP1_PutShared(handle, std::move(body), std::move(file));
  return true;
}

size_t WSQL_FileServer::cachedBytes() { return bodyCache().bytes(); }

void WSQL_FileServer::setCacheClock(time_t (*clock)()) { bodyCache().setClock(clock); }

// ---------------------------------------------------------------------------------------
// WSQL_File

WSQL_File::WSQL_File(char const* name, WSQL_File_Open_Mode mode)
    : mode_(mode), name_(WSQL_Strdup(name, 0)) {
  ZWB_TRACE_BLOCK("zwbfile");
  ZWB_TRACE(TRX1_STATE, "Filename: \"%s\"", name_ ? name_ : "");
}

WSQL_File::~WSQL_File() { std::free(name_); }

int WSQL_File::buildPath() {
  ZWB_TRACE_BLOCK("zwbfile");
  if (path_[0] != '\0' || !name_) return 0;
  std::string path;
  if (std::strchr(name_, '/')) {
    path = name_;
  } else {
    path = WSQL_GetFileDirectory();
    if (path.empty() || path.back() != '/') path += '/';
    path += name_;
  }
  // Longer paths are refused rather than cut, so a file is never opened under a wrong name.
  if (path.size() > static_cast<size_t>(kMaxPath)) {
    ZWB_TRACE(TRX1_ERROR, "Path of \"%s\" is longer than %d characters", name_, kMaxPath);
    return WSQL_NO_ROOM;
  }
  std::memcpy(path_, path.c_str(), path.size() + 1);
  return 0;
}

int WSQL_File::open(WSQL_HttpServer* server) {
  ZWB_TRACE_BLOCK("zwbfile");
  bytesWritten_ = 0;
  const char* how = nullptr;
  if (mode_ == WSQL_FILE_READ)
    how = "r";
  else if (mode_ == WSQL_FILE_WRITE)
    how = "w";
  else
    return WSQL_REFUSED;
  int built = buildPath();
  stream_ = built == 0 && path_[0] != '\0' ? std::fopen(path_, how) : nullptr;
  if (!stream_) {
    int error = built != 0 ? ENAMETOOLONG : errno;
    const char* name = name_ ? name_ : "";
    TRX1_Printf(&zwb_trace_block_, __LINE__, "File Export check \"%s\" - %d", name, error);
    if (ZWB_TRACE_ON(TRX1_STATE)) {
      TRX1_Printf(&zwb_trace_block_, __LINE__, "Unable to open \"%s\" - %d", name, error);
      TRX1_Printf(&zwb_trace_block_, __LINE__, "File Export check \"%s\" - %d", name, error);
    }
    if (server) server->setRequestError(true, "Unable to open file.", name, 0);
    return WSQL_NOT_FOUND;
  }
  return 0;
}

int WSQL_File::write(void* data, unsigned length, WSQL_HttpServer* server) {
  ZWB_TRACE_BLOCK("zwbfile");
  if (!stream_) return 0;
  size_t written = std::fwrite(data, 1, length, stream_);
  bytesWritten_ += static_cast<uint32_t>(written);
  const char* name = name_ ? name_ : "";
  if (written == length) {
    ZWB_TRACE(TRX1_STATE, "%d bytes written to \"%s\"", static_cast<int>(bytesWritten_), name);
    return 0;
  }
  ZWB_TRACE(TRX1_STATE, "Error writing to \"%s\" - \"%s\"", name, std::strerror(errno));
  if (server) server->setRequestError(false, "Error writing to file.", name, 0);
  return WSQL_FAULT;
}

void WSQL_File::close() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
}

int WSQL_File::read(void* buffer, unsigned* size, WSQL_HttpServer*) {
  ZWB_TRACE_BLOCK("zwbfile");
  if (!stream_) return WSQL_FAULT;
  size_t count = std::fread(buffer, 1, *size, stream_);
  if (count > 0) {
    *size = static_cast<unsigned>(count);
    return 0;
  }
  if (std::feof(stream_)) return WSQL_NOT_FOUND;
  ZWB_TRACE(TRX1_STATE, "Error reading %s - %d - %s", name_ ? name_ : "", errno,
            std::strerror(errno));
  return WSQL_FAULT;
}

int WSQL_File::read(WSQL_ResponseBuffer** result, unsigned* size, WSQL_HttpServer* server) {
  WSQL_ResponseBuffer* buffer = new (std::nothrow) WSQL_ResponseBuffer(getFileSize());
  if (!buffer || !buffer->getBuffer()) {
    delete buffer;
    if (server) server->setRequestMemoryError();
    return WSQL_NO_ROOM;
  }
  int rc = 0;
  while (rc == 0) {
    unsigned room = static_cast<unsigned>(buffer->freeSpace());
    char* end = *buffer;
    unsigned count = room;
    rc = read(end, &count, server);
    if (rc != 0) break;
    end[count] = '\0';  // within the buffer: it holds one byte more than its maximum length
    buffer->recalc();
    if (buffer->freeSpace() == 0 && buffer->reallocBuffer(0) != 0) {
      if (server) server->setRequestMemoryError();
      rc = WSQL_NO_ROOM;
    }
  }
  if (size) *size = static_cast<unsigned>(buffer->getLength());
  *result = buffer;
  return rc;
}

int WSQL_File::readRecord(void* buffer, unsigned size, WSQL_HttpServer*) {
  ZWB_TRACE_BLOCK("zwbfile");
  if (!stream_ || size == 0) return WSQL_FAULT;
  if (std::fgets(static_cast<char*>(buffer), static_cast<int>(size), stream_)) return 0;
  if (std::feof(stream_)) return WSQL_NOT_FOUND;
  ZWB_TRACE(TRX1_STATE, "Error reading %s - %d - %s", name_ ? name_ : "", errno,
            std::strerror(errno));
  return WSQL_FAULT;
}

int WSQL_File::getFileSize() {
  ZWB_TRACE_BLOCK("zwbfile");
  if (buildPath() != 0) return 0;
  struct stat info;
  if (stat(path_, &info) != 0) return 0;
  int size = static_cast<int>(info.st_size) + 1;
  ZWB_TRACE(TRX1_STATE, "File size = %d", size);
  return size;
}
