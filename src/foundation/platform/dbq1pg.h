// The hub store on a PostgreSQL server, reached with libpq: the DBQ1_ServerStore and
// DBQ1_ServerStatement of dbq1int.h, and the making of such a store (dbq1store.h).
//
// Connections: each store (one per URL in the process) keeps a pool of at most
// kMaxServerConnections connections, half-duplex: a statement holds one while it runs, and
// its rows come one at a time as they are read (single-row mode), so the client holds no more
// than a row of a result; a statement closed before its last row is cancelled and its rest
// drained before the connection goes back to the pool. Statements that the translation does not
// tell as changes run on connections whose transactions are read-only
// (default_transaction_read_only), so that the server refuses any write they would make
// (a function, a data-changing WITH): the rights a statement is checked for follow what it
// does. Statements are prepared once per connection under a name of the store's.
//
// Statement time limit: the client's (DBQ1_SetStatementTimeout), as statement_timeout on the
// connection a statement runs on; past it the statement ends with 1030, as on the embedded
// store. A running statement is cancelled with PQcancel: by Interrupt (it then ends with
// 1009), and by the run's check, made every 20 ms while a result or a row is awaited (the
// stop mark: 1031; the instance's interrupt and watch: 1009).
//
// libpq is loaded on the first connection (ZWB_LIBPQ, plt1lib.h).
//
// Statuses: 151 the server cannot be reached or libpq cannot be loaded, 152 the connection was
// lost, 153 the database holds no hub store; 300 + n as for the embedded store (301 error, 305
// no connection free, 308 a write on a read-only statement, 319 constraint).
//
// Thread-safety: every function and method is safe from any thread; a statement is used by
// one thread at a time (Interrupt excepted).
#ifndef ZWB_FOUNDATION_PLATFORM_DBQ1PG_H_
#define ZWB_FOUNDATION_PLATFORM_DBQ1PG_H_

#include <memory>
#include <string>

#include "foundation/platform/dbq1int.h"

inline constexpr int kMaxServerConnections = 16;  // per store, both kinds together

// The store at `url` for store name `name` (shared while any path holds it).
int DBQ1_OpenPgStore(const std::string& url, const std::string& name,
                     std::shared_ptr<DBQ1_ServerStore>* store, std::string* message);

#endif  // ZWB_FOUNDATION_PLATFORM_DBQ1PG_H_
