// The parsed request record that every client request becomes before the SQL request engine
// runs it: its limits, the method, action, element and option bits, and the record itself.
// The parsing entries fill it; the engine and the compound requests read it.
//
// The record is a plain structure that owns nothing: its texts point into the request's
// query string, the parsed SOAP document, the entry's scratch buffer or constants, so it is
// valid only while the request it describes is being handled.
#ifndef ZWB_REQUEST_ZWBREQREC_H_
#define ZWB_REQUEST_ZWBREQREC_H_

#include <cstdint>

class WSQL_Table;

// Limits of the record's arrays; every writer checks the count before it stores.
inline constexpr int WSQL_MAX_PARMA = 10;
inline constexpr int WSQL_MAX_FILTERS = 20;
inline constexpr int WSQL_MAX_DATA_ITEMS = 10;
inline constexpr int WSQL_MAX_COLUMNS = 200;
// userid, password and clientAddr: a value of exactly this length has no terminator, so
// every reader bounds its read to it.
inline constexpr int WSQL_ID_LENGTH = 16;

// Method code bits of `methods`.
inline constexpr uint32_t WSQL_QX_ALERT = 0x80000000;
inline constexpr uint32_t WSQL_QX_ACKNOWLEDGE = 0x40000000;
inline constexpr uint32_t WSQL_QX_RESET = 0x20000000;
inline constexpr uint32_t WSQL_QX_RESURFACE = 0x10000000;
inline constexpr uint32_t WSQL_QX_GET = 0x08000000;
inline constexpr uint32_t WSQL_QX_SQL = 0x04000000;
inline constexpr uint32_t WSQL_QX_WTO = 0x02000000;
inline constexpr uint32_t WSQL_QX_ACTION = 0x01000000;  // also: an "action" element was given
inline constexpr uint32_t WSQL_QX_ACTIVATE = 0x00800000;
inline constexpr uint32_t WSQL_QX_DEACTIVATE = 0x00400000;
inline constexpr uint32_t WSQL_QX_THRESHOLDS = 0x00200000;
inline constexpr uint32_t WSQL_QX_LOGIN = 0x00100000;
inline constexpr uint32_t WSQL_QX_EMAIL = 0x00080000;
inline constexpr uint32_t WSQL_QX_EXPORT = 0x00040000;
inline constexpr uint32_t WSQL_QX_REDIRECT = 0x00020000;
inline constexpr uint32_t WSQL_QX_EXECUTE = 0x00010000;

// Method groups.
inline constexpr uint32_t WSQL_QX_STATUS_METHODS = 0xF0000000;
inline constexpr uint32_t WSQL_QX_ACTIVATION_METHODS = 0x00C00000;
inline constexpr uint32_t WSQL_QX_COMPOUND_METHODS = 0x000F0000;
inline constexpr uint32_t WSQL_QX_ALL_BUT_LOGIN = 0xFFEF0000;

// Action bits (low bits of `methods`).
inline constexpr uint32_t WSQL_ACTION_UPDATE = 0x01;
inline constexpr uint32_t WSQL_ACTION_DELETE = 0x02;
inline constexpr uint32_t WSQL_ACTION_INSERT = 0x04;
inline constexpr uint32_t WSQL_ACTION_START = 0x08;
inline constexpr uint32_t WSQL_ACTION_EVENTS = 0x10;

// Element bits of `elements`: one for each SOAP element that was present.
inline constexpr uint32_t WSQL_ELEM_USERID = 0x00000001;
inline constexpr uint32_t WSQL_ELEM_PASSWORD = 0x00000002;
inline constexpr uint32_t WSQL_ELEM_TIMESTAMP = 0x00000008;
inline constexpr uint32_t WSQL_ELEM_ROW = 0x00000010;
inline constexpr uint32_t WSQL_ELEM_DATA = 0x00000020;
inline constexpr uint32_t WSQL_ELEM_RESULTS = 0x00000040;
inline constexpr uint32_t WSQL_ELEM_TYPE = 0x00000080;
inline constexpr uint32_t WSQL_ELEM_ITEM = 0x00000100;
inline constexpr uint32_t WSQL_ELEM_SEVERITY = 0x00000200;
inline constexpr uint32_t WSQL_ELEM_CATEGORY = 0x00000400;
inline constexpr uint32_t WSQL_ELEM_TARGET = 0x00001000;  // "target" or "targets"
inline constexpr uint32_t WSQL_ELEM_OBJECT = 0x00002000;  // `table` holds an object name
inline constexpr uint32_t WSQL_ELEM_SOURCE = 0x00004000;
inline constexpr uint32_t WSQL_ELEM_NAME = 0x00008000;
inline constexpr uint32_t WSQL_ELEM_PERSIST = 0x00010000;
inline constexpr uint32_t WSQL_ELEM_THRESHOLDDEFAULT = 0x00020000;
inline constexpr uint32_t WSQL_ELEM_THRESHOLDVALUE = 0x00040000;
inline constexpr uint32_t WSQL_ELEM_THRESHOLDNAME = 0x00080000;
inline constexpr uint32_t WSQL_ELEM_KEYVALUE = 0x00200000;
inline constexpr uint32_t WSQL_ELEM_KEYNAME = 0x00400000;
inline constexpr uint32_t WSQL_ELEM_OVERRIDES = 0x00800000;

// Options bits set on the parsing side (the engine adds its own bits in the same word).
inline constexpr uint32_t WSQL_OPT_SOAP = 0x80000000;         // came as a SOAP method
inline constexpr uint32_t WSQL_OPT_ALL_TARGETS = 0x20000000;  // QX_Get whose target is "*ALL"
inline constexpr uint32_t WSQL_OPT_SUBSQL = 0x10000000;       // run `subSql` beside the main one
inline constexpr uint32_t WSQL_OPT_MARKERS = 0x00800000;      // bind values as parameter markers

// One parameter setting, turned into a SYSTEM.PARMA condition by the engine.
struct WSQL_Parma_t {
  char* name;
  char* value;
};

// A filter condition, or a name/value item of a structured "data" element, or an item of
// method data (QX_WTO, QX_Thresholds: `attribute` holds the element's tag, `oper` is null).
struct WSQL_Filter_t {
  char* attribute;  // column name, or catalog attribute name when isAttribute is 1
  char* oper;       // comparison operator as written; "=" for data items
  char* value;
  uint8_t isAttribute;  // came from "afilter"; the engine resolves and clears it
};

// The parsed request record. Every creator clears it (value-initialise or memset to 0), so
// absent texts are null and absent flags 0. Field order is fixed.
struct WSQL_Request_t {
  char* table;  // table name, or object name when elements has WSQL_ELEM_OBJECT
  int32_t interval;
  char* target;
  int32_t filterJoin;  // 0 joins filters with AND, else OR; no parser sets it
  int32_t parmaCount;
  WSQL_Parma_t parma[WSQL_MAX_PARMA];
  int32_t filterCount;
  WSQL_Filter_t filters[WSQL_MAX_FILTERS];
  WSQL_Filter_t dataItems[WSQL_MAX_DATA_ITEMS];
  uint8_t parseResults;
  uint16_t history;
  uint32_t options;   // initial type word of the engine's request object
  uint32_t methods;   // method code bits and action bits
  uint32_t elements;  // element bits
  uint32_t columnCount;
  char* columns[WSQL_MAX_COLUMNS];
  int32_t rowCount;  // 1 after a "row" element was taken
  int32_t valueCount;
  int32_t dataItemCount;
  char* values[WSQL_MAX_COLUMNS];  // values[i] belongs to columns[i] for inserts/updates
  char userid[WSQL_ID_LENGTH];
  char password[WSQL_ID_LENGTH];
  char clientAddr[WSQL_ID_LENGTH];
  char* sql;             // complete statement from the client, run unchanged
  uint8_t rawTableName;  // set by the engine
  uint8_t attrNames;     // 1: columns are catalog attribute names
  char* thrunode;
  char* subSql;  // secondary SELECT of the method defaults (with WSQL_OPT_SUBSQL)
  char* handle;  // decimal handle of a persisted request to resume
  char* hub;     // hub alias; null means the hub the request arrived on
  char* sitname;
  char* expire;
  // The catalog's table that the get-method setup found for `table` (borrowed from the
  // catalog), which the engine takes instead of looking the name up again; null when the
  // setup did not look or found none.
  WSQL_Table* catalogTable;
};

#endif  // ZWB_REQUEST_ZWBREQREC_H_
