// Lifetimes of the objects that hold engine resources: connections,
// statements, cursors, transactions and backups, closed (twice) or not and
// destroyed, in every order. Whatever the order, once the last of them is
// gone nothing of the engine is left: no descriptor on the database files,
// no engine memory, and the files can be removed. A failed open leaves
// nothing behind either.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlbridge/backup.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/reliability.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::Value;

// One step of an order: the explicit close (made twice) or the destruction
// of object `obj`.
struct Event {
  int obj;
  bool destroy;
};

// Calls `fn` with every order of the events of `m` objects: each object is
// either closed and then destroyed, or only destroyed; the objects' events
// interleave in every possible way.
void ForEachOrder(int m, const std::function<void(const std::vector<Event>&)>& fn) {
  for (unsigned closedMask = 0; closedMask < (1u << m); ++closedMask) {
    std::vector<int> closedYet(static_cast<std::size_t>(m), 0);
    std::vector<int> left(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) left[static_cast<std::size_t>(i)] = (closedMask >> i & 1) ? 2 : 1;
    std::vector<Event> order;
    std::function<void()> rec = [&] {
      bool any = false;
      for (int i = 0; i < m; ++i) {
        auto k = static_cast<std::size_t>(i);
        if (left[k] == 0) continue;
        any = true;
        const bool destroy = left[k] == 1;
        order.push_back({i, destroy});
        --left[k];
        rec();
        ++left[k];
        order.pop_back();
      }
      if (!any) fn(order);
    };
    rec();
  }
}

// One object of a run: its explicit close (made twice, with what the object
// promises of each call) and its destruction.
struct Handle {
  std::function<void()> closeTwice;
  std::function<void()> destroy;
};

// A Handle owning `p` (a smart pointer): destroying it resets `p`, closing it
// calls `closeTwice(*p)`.
template <class P, class F>
Handle Hold(P p, F closeTwice) {
  auto box = std::make_shared<P>(std::move(p));
  return {[box, closeTwice] { closeTwice(**box); }, [box] { box->reset(); }};
}

// The objects of one run, in the order of the test's names, and what is done
// after their events and before the check that nothing is left.
struct Objects {
  std::vector<Handle> handles;
  std::function<void()> after;
};

std::string Describe(const std::vector<Event>& order, const std::vector<const char*>& names) {
  std::string s;
  for (const Event& e : order) {
    s += std::string(e.destroy ? " ~" : " close ") + names[static_cast<std::size_t>(e.obj)];
  }
  return s;
}

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok() && template_.ok());
    src_ = dir_.File("src.db");
    copy_ = dir_.File("copy.db");
    // A source database of a few pages, so that a backup step of one page
    // leaves the copy unfinished; made once, copied for every run.
    const std::string path = template_.File("template.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    EXPECT_EQ(reliability::RawQuery(db, "create table t (x integer, v blob)"), "");
    EXPECT_EQ(reliability::RawQuery(db,
                                    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20) "
                                    "insert into t select 1, randomblob(1000) from n"),
              "");
    EXPECT_EQ(reliability::RawQuery(db, "select count(*) from t"), "20");
    sqlite3_close_v2(db);
  }

  // The source for the runs of a test; no run commits anything to it.
  void MakeSource() {
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(template_.File("template.db"), src_, ec)) << ec.message();
  }

  // Checks that nothing of the engine is left after one run.
  void ExpectAllReleased(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(reliability::FdsUnder(dir_.path()), 0) << "descriptors left open on the database files";
    EXPECT_EQ(sqlite3_memory_used(), memory_) << "engine memory left allocated";
  }

  // After the last run: the source holds what it was made with (the runs'
  // transactions were all rolled back), and the files can be removed with
  // nothing left beside them.
  void ExpectUnchangedAndRemovable() {
    EXPECT_EQ(reliability::QueryFile(src_, "select count(*) from t"), "20");
    EXPECT_EQ(reliability::QueryFile(src_, "pragma integrity_check"), "ok");
    std::error_code ec;
    for (const std::string& f : {src_, copy_}) {
      if (std::filesystem::exists(f)) {
        EXPECT_TRUE(std::filesystem::remove(f, ec)) << f;
      }
    }
    EXPECT_EQ(dir_.Entries(), 0) << "files left beside the databases";
  }

  // The process's state before the runs; a first connection opened and
  // closed beforehand keeps the engine's one-time set-up out of it.
  void Baseline() {
    if (auto c = sqlite::SQLiteDriver{}.Open(src_)) (void)(*c)->Close();
    fds_ = reliability::OpenFds();
    memory_ = sqlite3_memory_used();
  }

  // For every order of the events of the objects `names`: `make` builds the
  // objects into an Objects (asserting on a failure of the set-up), the events are
  // played in that order, then the run's `after`; then nothing of the engine
  // may be left. Last, the source must be unchanged and removable.
  void InEveryOrder(const char* label, const std::vector<const char*>& names,
                    const std::function<void(Objects&)>& make) {
    int runs = 0;
    MakeSource();
    Baseline();
    ForEachOrder(static_cast<int>(names.size()), [&](const std::vector<Event>& order) {
      if (::testing::Test::HasFailure()) return;
      Objects run;
      make(run);
      if (::testing::Test::HasFailure()) return;
      ASSERT_EQ(run.handles.size(), names.size());
      for (const Event& e : order) {
        Handle& h = run.handles[static_cast<std::size_t>(e.obj)];
        if (e.destroy) {
          h.destroy();
        } else {
          h.closeTwice();
        }
      }
      if (run.after) run.after();
      ExpectAllReleased(Describe(order, names));
      ++runs;
    });
    ExpectUnchangedAndRemovable();
    std::printf("[ lifetime ] %s: %d orders\n", label, runs);
  }

  reliability::TempDir dir_;
  reliability::TempDir template_;
  std::string src_;
  std::string copy_;
  int fds_ = 0;
  sqlite3_int64 memory_ = 0;
};

std::shared_ptr<sqlite::SQLiteConn> OpenConn(const std::string& path) {
  auto c = sqlite::SQLiteDriver{}.Open(path);
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c) : nullptr;
}

// The closes of the driver objects that both driver tests hold.
void CloseConnTwice(sqlite::SQLiteConn& c) {
  EXPECT_TRUE(c.Close().has_value());
  EXPECT_TRUE(c.Close().has_value());
}
void CloseRowsTwice(sql::driver::Rows& r) {
  (void)r.Close();
  (void)r.Close();
}
void CloseBackupTwice(sqlite::SQLiteBackup& b) {
  (void)b.Close();
  EXPECT_TRUE(b.Close().has_value());
}

// Puts into `run` the cursor `r` (standing on its first row by then) and a
// backup of `conn` into a second, in-memory connection with one page copied;
// `after` closes that second connection.
void AddRowsAndBackup(Objects& run, sqlite::SQLiteConn& conn, std::unique_ptr<sql::driver::Rows> r,
                      bool expectUnfinished) {
  std::vector<Value> row(r->Columns().size());
  ASSERT_TRUE(r->Next(row).has_value());
  auto dest = OpenConn(":memory:");  // the copy; only the source has files
  ASSERT_TRUE(dest);
  auto bk = dest->Backup("main", conn, "main");
  ASSERT_TRUE(bk.has_value());
  std::unique_ptr<sqlite::SQLiteBackup> b = std::move(*bk);
  auto step = b->Step(1);
  ASSERT_TRUE(step.has_value());
  if (expectUnfinished) {
    ASSERT_FALSE(*step);
  }
  run.handles.push_back(Hold(std::move(r), CloseRowsTwice));
  run.handles.push_back(Hold(std::move(b), CloseBackupTwice));
  run.after = [dest]() mutable {
    EXPECT_TRUE(dest->Close().has_value());
    dest.reset();
  };
}

// A connection, a prepared statement, a cursor of that statement standing on
// its first row, and a backup out of the connection with one page copied.
TEST_F(Lifetime, ConnectionStatementCursorBackupInEveryOrder) {
  InEveryOrder("driver objects", {"conn", "stmt", "rows", "backup"}, [&](Objects& run) {
    auto conn = OpenConn(src_);
    ASSERT_TRUE(conn);
    auto stmt = conn->Prepare("select x from t");
    ASSERT_TRUE(stmt.has_value());
    std::shared_ptr<sql::driver::Stmt> s = std::move(*stmt);
    auto rows = s->Query({});
    ASSERT_TRUE(rows.has_value());
    sqlite::SQLiteConn& c = *conn;
    run.handles.push_back(Hold(std::move(conn), CloseConnTwice));
    run.handles.push_back(Hold(std::move(s), [](sql::driver::Stmt& st) {
      (void)st.Close();  // fails once the connection is closed; must not crash
      EXPECT_TRUE(st.Close().has_value());
    }));
    AddRowsAndBackup(run, c, std::move(*rows), true);
  });
}

// A transaction and a cursor that owns its statement (the connection's own
// Query), with a backup, in every order.
TEST_F(Lifetime, ConnectionTransactionOwningCursorBackupInEveryOrder) {
  InEveryOrder("driver objects with a transaction", {"conn", "tx", "rows", "backup"}, [&](Objects& run) {
    auto conn = OpenConn(src_);
    ASSERT_TRUE(conn);
    auto tx = conn->Begin();
    ASSERT_TRUE(tx.has_value());
    std::unique_ptr<sql::driver::Tx> t = std::move(*tx);
    ASSERT_TRUE(conn->Exec("insert into t values (2, null)", {}).has_value());
    auto rows = conn->Query("select x from t", {});
    ASSERT_TRUE(rows.has_value());
    sqlite::SQLiteConn& c = *conn;
    run.handles.push_back(Hold(std::move(conn), CloseConnTwice));
    run.handles.push_back(Hold(std::move(t), [](sql::driver::Tx& tr) {
      (void)tr.Rollback();
      (void)tr.Rollback();  // no transaction any more: an engine failure, not a crash
    }));
    AddRowsAndBackup(run, c, std::move(*rows), false);
  });
}

// A backup with one page copied and its two connections. The engine's backup
// reads both connections until it is finished, so closing or dropping either
// of them ends the backup first: from then on the backup holds no engine
// object, its Step fails and its Close does nothing.
TEST_F(Lifetime, BackupAndItsTwoConnectionsInEveryOrder) {
  InEveryOrder("backup and its connections", {"dest", "source", "backup"}, [&](Objects& run) {
    auto dest = OpenConn(copy_);
    auto source = OpenConn(src_);
    ASSERT_TRUE(dest && source);
    auto bk = dest->Backup("main", *source, "main");
    ASSERT_TRUE(bk.has_value());
    std::shared_ptr<sqlite::SQLiteBackup> b = std::move(*bk);
    auto step = b->Step(1);
    ASSERT_TRUE(step.has_value());
    ASSERT_FALSE(*step);

    auto closedItself = std::make_shared<bool>(false);
    std::weak_ptr<sqlite::SQLiteBackup> watched = b;
    auto expectEnded = [watched, closedItself] {
      auto live = watched.lock();
      if (!live || *closedItself) return;
      EXPECT_EQ(live->b, nullptr) << "the backup outlived its connection";
      auto st = live->Step(1);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), "sqlite backup with already closed database connection");
      EXPECT_EQ(live->Remaining(), 0);
    };
    for (auto* c : {&dest, &source}) {
      auto box = std::make_shared<std::shared_ptr<sqlite::SQLiteConn>>(std::move(*c));
      run.handles.push_back({[box, expectEnded] {
                               CloseConnTwice(**box);
                               expectEnded();
                             },
                             [box, expectEnded] {
                               box->reset();
                               expectEnded();
                             }});
    }
    run.handles.push_back(Hold(std::move(b), [closedItself](sqlite::SQLiteBackup& bb) {
      EXPECT_TRUE(bb.Close().has_value());  // a normal step before, or ended with a connection
      EXPECT_TRUE(bb.Close().has_value());
      *closedItself = true;
    }));
  });
}

// The access layer's handles over the driver: the database handle, a result
// set, a prepared statement and a transaction, each holding or having used a
// pooled connection.
TEST_F(Lifetime, AccessLayerHandlesInEveryOrder) {
  InEveryOrder("access-layer handles", {"db", "rows", "stmt", "tx"}, [&](Objects& run) {
    auto opened = sql::Open("sqlite3", src_);
    ASSERT_TRUE(opened.has_value());
    auto db = std::make_shared<sql::DB>(std::move(*opened));
    auto stmt = db->Prepare("select x from t where x > ?");
    ASSERT_TRUE(stmt.has_value());
    auto st = std::make_unique<sql::Stmt>(std::move(*stmt));
    std::int64_t x = 0;
    ASSERT_TRUE(st->QueryRow(0).Scan(&x).has_value());
    auto rows = db->Query("select x from t");
    ASSERT_TRUE(rows.has_value());
    auto r = std::make_unique<sql::Rows>(std::move(*rows));
    ASSERT_TRUE(r->Next());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    auto t = std::make_unique<sql::Tx>(std::move(*tx));
    ASSERT_TRUE(t->Exec("insert into t values (3, null)").has_value());
    run.handles.push_back(Hold(std::move(db), [](sql::DB& d) {
      EXPECT_TRUE(d.Close().has_value());
      EXPECT_TRUE(d.Close().has_value());
    }));
    run.handles.push_back(Hold(std::move(r), [](sql::Rows& rs) {
      (void)rs.Close();
      EXPECT_TRUE(rs.Close().has_value());
    }));
    run.handles.push_back(Hold(std::move(st), [](sql::Stmt& s) {
      (void)s.Close();
      EXPECT_TRUE(s.Close().has_value());
    }));
    run.handles.push_back(Hold(std::move(t), [](sql::Tx& tr) {
      (void)tr.Rollback();
      EXPECT_FALSE(tr.Rollback().has_value());  // the layer's "already ended"
    }));
  });
}

// Once its connection has been closed successfully, a statement or a cursor
// that outlived it must not run SQL on the engine connection that the close
// put off releasing: the close said the connection is gone, so nothing may
// reach the database through it any more.
TEST_F(Lifetime, StatementsOfAClosedConnectionRunNothing) {
  MakeSource();
  auto conn = OpenConn(src_);
  ASSERT_TRUE(conn);
  auto ins = conn->Prepare("insert into t values (9, null)");
  auto sel = conn->Prepare("select x from t");
  ASSERT_TRUE(ins.has_value() && sel.has_value());
  auto rows = (*sel)->Query({});
  ASSERT_TRUE(rows.has_value());
  std::vector<Value> row(1);
  ASSERT_TRUE((*rows)->Next(row).has_value());
  ASSERT_TRUE(conn->Close().has_value());

  EXPECT_FALSE((*ins)->Exec({}).has_value()) << "a statement wrote through a closed connection";
  EXPECT_FALSE((*sel)->Query({}).has_value()) << "a statement queried a closed connection";
  EXPECT_FALSE((*rows)->Next(row).has_value()) << "a cursor read through a closed connection";

  (void)(*rows)->Close();
  (void)(*ins)->Close();
  (void)(*sel)->Close();
  rows->reset();
  EXPECT_EQ(reliability::QueryFile(src_, "select count(*) from t where x = 9"), "0");
  EXPECT_EQ(reliability::FdsUnder(dir_.path()), 0);
}

// A failed open leaves no connection behind, whatever step fails: the
// options, the engine's open, the extensions, the hook (by error or by
// exception).
TEST_F(Lifetime, FailedOpenLeaksNothing) {
  struct Case {
    const char* name;
    std::string dsn;
    std::function<void(sqlite::SQLiteDriver&)> setup;
  };
  const std::vector<Case> cases = {
      {"bad option", src_ + "?_txlock=sometimes", nullptr},
      {"bad escape", src_ + "?_loc=%zz", nullptr},
      {"missing directory", dir_.File("no/such/dir.db"), nullptr},
      {"directory as database", dir_.path(), nullptr},
      {"extension that does not load", src_,
       [this](sqlite::SQLiteDriver& d) { d.Extensions = {dir_.File("no-such-extension.so")}; }},
      {"hook that fails", src_,
       [](sqlite::SQLiteDriver& d) {
         d.ConnectHook = [](sqlite::SQLiteConn& c) -> base::Status {
           (void)c.Exec("create table if not exists h (x)", {});
           return base::Fail(base::New("hook says no"));
         };
       }},
      {"hook that throws", src_,
       [](sqlite::SQLiteDriver& d) {
         d.ConnectHook = [](sqlite::SQLiteConn&) -> base::Status { throw std::runtime_error("hook threw"); };
       }},
  };
  MakeSource();
  Baseline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 100; ++i) {
      sqlite::SQLiteDriver drv;
      if (c.setup) c.setup(drv);
      auto conn = drv.Open(c.dsn);
      ASSERT_FALSE(conn.has_value());
      ASSERT_FALSE(conn.error().text().empty());
    }
    EXPECT_EQ(reliability::OpenFds(), fds_);
    EXPECT_EQ(reliability::FdsUnder(dir_.path()), 0);
    EXPECT_EQ(sqlite3_memory_used(), memory_);
  }
  ExpectUnchangedAndRemovable();
}

}  // namespace
