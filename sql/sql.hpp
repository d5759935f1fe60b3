// The generic SQL access layer: a database handle over a registered driver,
// with a connection pool, result sets, prepared statements and transactions.
// This header includes the whole layer; each handle has a header of its own
// (sql/db.hpp, rows.hpp, stmt.hpp, tx.hpp).
//
//   auto db = sql::Open("sqlite3", "file:app.db");           // finds the driver; no connection yet
//   if (!db) return db.error();                              // *db is the sql::DB handle
//
//   auto res = db->Exec("insert into t (id, name) values (?, ?)", 42, "pear");
//   if (!res) return res.error();
//   std::int64_t id = *res->LastInsertId();
//
//   auto rows = db->Query("select id, name from t where id > ?", 10);
//   if (!rows) return rows.error();
//   std::int64_t k;
//   std::string name;                                        // reused row after row
//   while (rows->Next()) {
//     if (auto st = rows->Scan(&k, &name); !st) return st.error();
//   }
//   if (base::error err = rows->Err()) return err;           // end of data is no error
//
//   std::int64_t n = 0;
//   if (auto st = db->QueryRow("select count(*) from t").Scan(&n); !st) return st.error();
//
//   auto tx = db->Begin();                                   // holds one connection
//   if (!tx) return tx.error();
//   auto ins = tx->Prepare("insert into t (id) values (?)");
//   for (int i = 0; i < 100 && ins; ++i) (void)ins->Exec(i);
//   if (auto st = tx->Commit(); !st) return st.error();
//
// Errors: every fallible call returns std::expected / base::Status; nothing
// throws, and an allocation failure comes back as ErrNoMemory. Driver errors
// reach the caller unchanged; the layer's own errors are plain errors whose
// texts begin with "sql: ".
//
// Arguments are not copied on their way to the driver: text and bytes reach it
// as views of the caller's values, which live for the call.
//
// Threads: a DB may be used from any number of threads at once. Rows, Row,
// Stmt and Tx belong to one thread at a time (they may be handed on, not
// shared). A connection serves one caller at a time: it leaves the pool for
// one Exec, or until its Rows is closed (or its Row scanned), or until its Tx
// ends.
//
// Pool: connections are opened lazily, through Driver::Open on the caller's
// thread, when no idle one is free; idle ones are reused first in, first out;
// at most kMaxIdleConns stay idle and one given back beyond that is closed.
// An operation whose connection answers driver::ErrBadConn closes that
// connection and runs again, up to kMaxBadConnAttempts attempts in all.
//
// Prepared statements: DB::Prepare gives a Stmt that is prepared again on each
// connection it runs on (once per connection, kept until the Stmt or the
// connection is closed), so it takes no connection out of the pool between
// executions. Tx::Prepare gives a Stmt bound to the transaction's connection,
// closed when the transaction ends.
#pragma once

#include <sqlbridge/sql/access.hpp>
#include <sqlbridge/sql/db.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/registry.hpp>
#include <sqlbridge/sql/rows.hpp>
#include <sqlbridge/sql/stmt.hpp>
#include <sqlbridge/sql/tx.hpp>
