// Static files from the service directory: the file server that answers every request that is
// neither a POST nor an action, and WSQL_File, the small file wrapper the export request
// writes through.
#ifndef ZWB_HTTP_ZWBFILE_H_
#define ZWB_HTTP_ZWBFILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/platform/vwp1.h"

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_ResponseBuffer;

// Safe from any thread: each call uses only its request's context and the process's body
// cache, which is guarded by its own lock.
class WSQL_FileServer {
 public:
  // Bodies of regular files up to kCacheEntryBytes are kept in memory, kCacheTotalBytes in all
  // (the oldest go first), and sent in one write. An entry is used only while the file's device,
  // inode, size, modification and change times are those it was read with. serveFile judges
  // the path rule on every request all the same; serveKnownFile lets a kept entry stand for
  // the checks it passed when it was read.
  static constexpr size_t kCacheEntryBytes = 256 * 1024;
  static constexpr size_t kCacheTotalBytes = 8 * 1024 * 1024;
  // An entry of this many bytes or more also keeps its file open (at most
  // kCacheTotalBytes / kKeptFileBytes descriptors), so that a plain connection gets the body
  // from the file's pages without a copy.
  static constexpr size_t kKeptFileBytes = 32 * 1024;

  // Says whether the client may have the hub list file, its backup and its work copy (hub
  // administrators); when it refuses, it has answered the client.
  using WSQL_HubListGate = bool (*)(WSQL_HttpServer* server, WSQL_Hub* hub);

  // Serves the file that the request's path names; every failure is answered to the client.
  // Names are judged by WSQL_FileDirectoryPath ("Illegal filename specified"). The hub list
  // file and its copies are served only when `gate` admits the client; without a gate they
  // are answered as not found. Returns 0.
  static int serveFile(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_HubListGate gate = nullptr);
  // Answers a GET or HEAD of a file whose body is kept, as serveFile would, without waiting
  // on anything but one stat of the file (a service library quick routine, see
  // VWP1_SetQuickRoutine). False, with nothing answered, for every other request.
  static bool serveKnownFile(VWP1_request_struct* request, WSQL_Hub* hub);
  // Media code of a file name: the whole text after its first "." picks it.
  static VWP1_media_t determineMediaType(char const* name);
  // True for a Host header value of the form "host[:port]" (a DNS name or IPv4 address) or
  // "[v6]:port", at most 255 characters: only such a value is written into the served WSDL.
  static bool isHostForm(const std::string& host);
  // Bytes of file bodies the cache holds now.
  static size_t cachedBytes();
  // The clock that tells how old a file's times are (the wall clock when null); for tests.
  static void setCacheClock(time_t (*clock)());
};

enum WSQL_File_Open_Mode : int32_t { WSQL_FILE_READ = 1, WSQL_FILE_WRITE = 2 };

// One file of one request (one thread at a time). Owns its name copy; the destructor does
// not close the stream.
class WSQL_File {
 public:
  static constexpr int kMaxPath = 259;

  WSQL_File(char const* name, WSQL_File_Open_Mode mode);
  virtual ~WSQL_File();
  WSQL_File(const WSQL_File&) = delete;
  WSQL_File& operator=(const WSQL_File&) = delete;

  // The name itself when it holds a "/", else the service directory and the name. Returns 0,
  // or 7 when the path would exceed kMaxPath characters (the path stays empty).
  int buildPath();
  // Returns 0, 5 (cannot open; a client error is set on `server` when given) or 6 (bad mode).
  int open(WSQL_HttpServer* server);
  // Returns 0 (also without an open stream) or 8 (server error set when given).
  int write(void* data, unsigned length, WSQL_HttpServer* server);
  void close();
  // Up to `*size` bytes: 0 when anything was read (`*size` is then the count read), 5 at end
  // of file, 8 on a read error.
  int read(void* buffer, unsigned* size, WSQL_HttpServer* server);
  // The whole file as text into a new buffer the caller deletes: 5 once the end is reached,
  // 7 when the buffer cannot be made, 8 on a read error.
  int read(WSQL_ResponseBuffer** result, unsigned* size, WSQL_HttpServer* server);
  // One line of at most size - 1 characters: 0, 5 at end of file, 8 on a read error.
  int readRecord(void* buffer, unsigned size, WSQL_HttpServer* server);
  // The file's size plus one, or 0 when it cannot be examined.
  int getFileSize();

  char const* getPath() const { return path_; }
  unsigned getBytesWritten() const { return bytesWritten_; }

 private:
  WSQL_File_Open_Mode mode_;
  uint32_t bytesWritten_ = 0;
  char* name_;
  char path_[kMaxPath + 1] = {};
  FILE* stream_ = nullptr;
};

#endif  // ZWB_HTTP_ZWBFILE_H_
