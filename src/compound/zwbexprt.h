// QX_Export: runs the sub-requests like every compound request, then stores the finished
// output in a file (with an optional date/time variable in its name) or hands it to the
// history warehouse as one snapshot row.
//
// Export files are confined to the export directory: ZWB_EXPORT_DIRECTORY, else the folder
// "exports" beside the hub store directory (ZWB_HUB_STORES, so data/exports by default), made
// on first use. A name is taken relative to it, follows the path rule of the service directory
// (WSQL_CheckRelativeName) and may name existing subdirectories; a symbolic link on the way
// is refused. Even when the export directory is (or holds) the file directory, an export never
// writes the hub list file, its backup or its work copy, and it replaces an existing file only
// when an export wrote it: each file written is recorded in the hidden file ".zwbexports" of
// the export directory, and any other existing target is refused ("Unable to open file.").
// The output goes to a hidden work file that replaces the target only once it is written
// whole: a failed write reports "Error writing to file.", removes the work file and keeps the
// old target. The export directory holds at most ZWB_EXPORT_MAX_FILES files written by exports,
// ZWB_EXPORT_MAX_FILES_PER_CLIENT of them for one client; a new name beyond that is refused
// ("Unable to open file."), a replacement never is. Warehouse exports of all requests are
// serialised, since the snapshot files have fixed names. Ownership and threading as
// WSQL_MetaRequest; the request owns its path and file.
#ifndef ZWB_COMPOUND_ZWBEXPRT_H_
#define ZWB_COMPOUND_ZWBEXPRT_H_

#include <cstdint>
#include <string>

#include "compound/zwbmtrq.h"
#include "foundation/zwbutil.h"

// The snapshot record and its metafile, in the process's working directory.
inline constexpr const char* WSQL_SNAPSHOT_FILE = "zwbsnap";
inline constexpr const char* WSQL_SNAPSHOT_METAFILE = "zwbsnap.hdr";
inline constexpr int WSQL_SNAPSHOT_SIZE = 32032;
inline constexpr int WSQL_SNAPSHOT_DATA = 32000;
// The metafile's 80 characters.
extern const char WSQL_SnapshotMetadata[];
// Capacity of the constructed path (without its terminator).
inline constexpr int WSQL_EXPORT_PATH_SIZE = 260;

// Where an export file is being written: the open directory of the target, the work file in
// it and the name the work file takes once it is written whole; the export directory and the
// target's name relative to it (as recorded).
struct WSQL_ExportTarget {
  int directory = -1;
  std::string work;
  std::string target;
  std::string base;
  std::string relative;
};

class WSQL_ExportRequest : public WSQL_MetaRequest {
 public:
  WSQL_ExportRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_ExportRequest() override;

  // Writes the metafile at service start. Returns its status (0 or 8).
  static int initOnce();

  // "warehouse", else "filename" with its date/time variable checked (6 on a bad one).
  int parseXML() override;
  // Appends the prefix and opens the export file: 0, 5 ("Unable to open file.") or 7.
  int setupOutput() override;
  // Writes the file or the warehouse row: 0, 8 (write failure), 6 (neither was asked for).
  int processResults() override;

  int constructFilename();
  int exportFile();
  int exportTable();
  static int writeHistoryMetafile();
  // Builds the snapshot record of `data` into `record` (WSQL_SNAPSHOT_SIZE bytes).
  static void buildHistoryRecord(const char userid[16], const char* data, uint32_t length,
                                 char* record);
  int writeHistoryData();

 private:
  // Whom a file written by this export is recorded for: the caller's user id, else address.
  std::string owner() const;

  char* filename = nullptr;
  uint32_t filenameLength = 0;
  char* path = nullptr;
  int fileDescriptor = -1;  // the open work file of the export
  WSQL_ExportTarget target;
  int32_t exportStatus = 0;
  uint8_t warehouse = 0;
  dateTimeVariableParms dateTime{};
};

#endif  // ZWB_COMPOUND_ZWBEXPRT_H_
