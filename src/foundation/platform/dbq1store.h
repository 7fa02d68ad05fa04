// Administration of embedded hub stores: where they live, making a new one from the
// schema and seed files of data/hubstore, and keeping its users. Used by the host program
// (websql hub) and by a server that makes its demo hub on first run.
//
// Every function is safe from any thread. Passwords are hashed with crypt(3) (yescrypt,
// else sha512-crypt); no clear password is stored or traced.
#ifndef ZWB_FOUNDATION_PLATFORM_DBQ1STORE_H_
#define ZWB_FOUNDATION_PLATFORM_DBQ1STORE_H_

#include <string>

// The directory holding the stores: ZWB_HUB_STORES, else data/hubs of the installed data.
std::string DBQ1_StoreDirectory();

// The directory holding schema.sql, seed.sql and demo.sql: ZWB_HUBSTORE_DATA, else
// data/hubstore of the installed data.
std::string DBQ1_StoreDataDirectory();

// The store file of a hub name in `directory` (null: DBQ1_StoreDirectory()). A leading
// "protocol:" and a trailing "[port]" are dropped. Returns 0, or 5 for a name that cannot
// name a store (empty, or other characters than letters, digits, "_", "-" and "."; or a
// leading ".").
int DBQ1_StoreFile(const char* directory, const char* hubName, std::string* file);

// The PostgreSQL store a hub name maps to: the setting ZWB_HUB_STORE_<NAME> (NAME: the store
// name of DBQ1_StoreFile, upper-cased, "-" and "." written "_") when it holds a URL beginning
// "postgresql://" or "postgres://". True with *url (and *storeName when asked) set; false when
// the hub's store is the embedded file.
bool DBQ1_ServerStoreUrl(const char* hubName, std::string* url, std::string* storeName = nullptr);

struct DBQ1_StoreOptions {
  bool demo = false;      // load the demo data
  bool validate = false;  // the hub checks every logon against its users
  std::string nodeName;   // default: "HUB_" and the upper-cased store name
  int version = 630;      // hub version, build and server level reported to paths
  int build = 1;
  int serverLevel = 630;
  int lang1 = 1;  // language-support indicators; 0 makes a hub that is not NLS
  int lang2 = 1;
};

// Whether a store's place is a PostgreSQL URL rather than a file.
bool DBQ1_IsServerUrl(const std::string& text);

// Makes a new store file `file` for hub `name` (a PostgreSQL URL: DBQ1_CreateServerStore).
// Refuses (status 6) when the file exists.
// Returns 0, 5 (bad name), 6, 8 (schema files unreadable or the store cannot be written);
// `message` says why.
int DBQ1_CreateStore(const std::string& file, const std::string& name,
                     const DBQ1_StoreOptions& options, std::string* message);

// Adds the user or replaces its password (`file` may be a PostgreSQL URL). Names hold 1 to 16
// characters without blanks; passwords 1 to 16 characters (the logon identity's fields). Returns 0,
// 5, 6 or 8.
int DBQ1_SetUser(const std::string& file, const std::string& user, const std::string& password,
                 std::string* message);

// The same two on a PostgreSQL store at `url` (libpq connection URL). DBQ1_CreateServerStore
// refuses (6) a database that holds a hub store already; it makes the tables of schema.sql with
// the server's own types, then runs pg/schema.sql of the data directory (views, the
// activation trigger), the seed and the demo data, all in one transaction.
int DBQ1_CreateServerStore(const std::string& url, const std::string& name,
                           const DBQ1_StoreOptions& options, std::string* message);
int DBQ1_SetServerUser(const std::string& url, const std::string& user, const std::string& password,
                       std::string* message);

#endif  // ZWB_FOUNDATION_PLATFORM_DBQ1STORE_H_
