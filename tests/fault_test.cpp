// Engine faults under the driver: a small workload (open, create, two
// transactions, a query, a backup) runs on file databases reached through the
// "faulty" VFS (tests/faultvfs.hpp), once for every read, write, sync and
// lock call it makes, with that call failing (once, or from there on).
//
// Every operation must either succeed or fail with an engine Error carrying
// the engine's code; nothing may crash or leak (descriptors, engine memory,
// open engine objects); once the fault is lifted the database passes the
// integrity check, and each transaction is all or nothing: a committed one is
// there whole, a failed one whole or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sqlbridge/backup.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/faultvfs.hpp"
#include "tests/reliability.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using reliability::CodeOf;
using sql::driver::Value;

// The database states the workload can leave behind, as "rows:sum of ids".
constexpr const char* kEmpty = "0:";           // nothing committed (or no table)
constexpr const char* kFirst = "40:820";       // the first transaction: ids 1..40
constexpr const char* kSecond = "30:855";      // the second after the first: even ids gone, 41..50 added
constexpr const char* kSecondOnly = "10:455";  // the second after a first that failed

// The states that are all-or-nothing outcomes of what the workload reported:
// a committed transaction is there; a failed one is there whole or not at all.
std::vector<std::string> AllowedStates(bool firstCommitted, bool secondCommitted) {
  std::vector<std::string> before = {kFirst};
  if (!firstCommitted) before.push_back(kEmpty);
  std::vector<std::string> after;
  for (const std::string& s : before) {
    after.push_back(s == kFirst ? kSecond : kSecondOnly);
    if (!secondCommitted) after.push_back(s);
  }
  return after;
}

struct Outcome {
  bool firstCommitted = false;
  bool secondCommitted = false;
  bool backupDone = false;
  std::vector<std::string> bad;    // failures that are no engine Error
  std::map<long long, int> codes;  // engine codes seen, with counts
};

class Workload {
 public:
  explicit Workload(const reliability::TempDir& dir) : src_(dir.File("src.db")), copy_(dir.File("copy.db")) {}

  const std::string& src() const { return src_; }
  const std::string& copy() const { return copy_; }

  void RemoveFiles() const {
    for (const std::string& f : {src_, src_ + "-journal", copy_, copy_ + "-journal"}) std::remove(f.c_str());
  }

  Outcome Run() const {
    Outcome out;
    sqlite::SQLiteDriver drv;
    auto note = [&out](const base::error& e) {
      long long code = CodeOf(e);
      if (code <= 0) {
        out.bad.push_back(e.text());
      } else {
        ++out.codes[code];
      }
    };
    auto open = [&](const std::string& path) -> std::shared_ptr<sqlite::SQLiteConn> {
      auto c = drv.Open("file:" + path + "?vfs=" + faultvfs::kName);
      if (!c) {
        note(c.error());
        return nullptr;
      }
      return std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c);
    };

    auto a = open(src_);
    if (a == nullptr) return out;
    // A tiny page cache makes the transactions spill pages to the file before
    // they commit and makes the query read them back: more paths meet faults.
    if (auto r = a->Exec("pragma cache_size = 4", {}); !r) note(r.error());
    if (auto r = a->Exec("create table t (id integer primary key, v blob)", {}); !r) note(r.error());

    out.firstCommitted = Transaction(*a, note, [&](sqlite::SQLiteStmt& ins) {
      for (std::int64_t id = 1; id <= 40; ++id) {
        Value args[] = {id, Blob(id)};
        if (auto r = ins.Exec(args); !r) return r.error();
      }
      return base::error();
    });
    out.secondCommitted = Transaction(*a, note, [&](sqlite::SQLiteStmt& ins) {
      if (auto r = a->Exec("delete from t where id % 2 = 0", {}); !r) return r.error();
      for (std::int64_t id = 41; id <= 50; ++id) {
        Value args[] = {id, Blob(id)};
        if (auto r = ins.Exec(args); !r) return r.error();
      }
      return base::error();
    });

    if (auto rows = a->Query("select count(*), sum(length(v)) from t", {}); !rows) {
      note(rows.error());
    } else {
      std::vector<Value> dest((*rows)->Columns().size());
      if (auto st = (*rows)->Next(dest); !st && !(st.error() == sql::driver::EndOfData)) note(st.error());
      if (auto st = (*rows)->Close(); !st) note(st.error());
    }

    if (auto b = open(copy_)) {
      if (auto bk = b->Backup("main", *a, "main"); !bk) {
        note(bk.error());
      } else {
        // One page per step, so that faults land between steps too.
        bool done = false;
        for (int i = 0; i < 1000 && !done; ++i) {
          auto st = (*bk)->Step(1);
          if (!st) {
            note(st.error());
            break;
          }
          done = *st;
        }
        auto cl = (*bk)->Close();
        if (!cl) note(cl.error());
        out.backupDone = done && cl.has_value();
      }
      if (auto st = b->Close(); !st) note(st.error());
    }
    if (auto st = a->Close(); !st) note(st.error());
    return out;
  }

 private:
  static Value Blob(std::int64_t id) {
    // 700 bytes: a few rows per page, so the transactions touch many pages.
    return sql::driver::Bytes(700, static_cast<std::uint8_t>(id));
  }

  // Runs `body` with a prepared insert inside a transaction; commits when it
  // succeeded, else rolls back. True when the commit succeeded.
  template <class Note, class Body>
  static bool Transaction(sqlite::SQLiteConn& c, Note& note, Body body) {
    auto tx = c.Begin();
    if (!tx) {
      note(tx.error());
      return false;
    }
    base::error failed;
    if (auto ins = c.Prepare("insert into t (id, v) values (?, ?)"); !ins) {
      failed = ins.error();
    } else {
      failed = body(static_cast<sqlite::SQLiteStmt&>(**ins));
      if (auto st = (*ins)->Close(); !st) note(st.error());
    }
    if (!failed) {
      auto st = (*tx)->Commit();
      if (st) return true;
      failed = st.error();
    }
    note(failed);
    // The engine may have ended the transaction itself; a second failure
    // ("no transaction is active") is then an engine Error too.
    if (auto st = (*tx)->Rollback(); !st) note(st.error());
    return false;
  }

  std::string src_;
  std::string copy_;
};

std::string State(const std::string& path) {
  std::string s = reliability::QueryFile(path, "select count(*) || ':' || ifnull(sum(id), '') from t");
  return s.starts_with("error: no such table") ? kEmpty : s;
}

struct Tally {
  int runs = 0;
  int injected = 0;
  std::map<long long, int> codes;
};

// Runs the workload once per fault point of `op` and checks every outcome.
void Sweep(faultvfs::Op op, bool persistent, Tally& tally) {
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Workload w(dir);

  // A clean run counts the calls; its outcome is the reference.
  w.RemoveFiles();
  faultvfs::Arm(op, 0, false);
  Outcome clean = w.Run();
  const std::int64_t calls = faultvfs::Count(op);
  ASSERT_TRUE(clean.firstCommitted && clean.secondCommitted && clean.backupDone);
  ASSERT_TRUE(clean.codes.empty() && clean.bad.empty());
  ASSERT_GT(calls, 0) << faultvfs::Name(op);
  const int fds = reliability::OpenFds();
  const sqlite3_int64 memory = sqlite3_memory_used();

  for (std::int64_t n = 1; n <= calls + 1; ++n) {
    SCOPED_TRACE(std::string(faultvfs::Name(op)) + (persistent ? " from call " : " call ") + std::to_string(n) +
                 " of " + std::to_string(calls));
    w.RemoveFiles();
    faultvfs::Arm(op, n, persistent);
    Outcome o = w.Run();
    faultvfs::Disarm();
    ++tally.runs;
    tally.injected += faultvfs::Injected() > 0 ? 1 : 0;
    for (auto [code, k] : o.codes) tally.codes[code] += k;

    EXPECT_TRUE(o.bad.empty()) << "a failure without an engine code: " << o.bad.front();
    EXPECT_EQ(reliability::OpenFds(), fds) << "descriptors left open";
    EXPECT_EQ(sqlite3_memory_used(), memory) << "engine memory left allocated";

    // The source database after the fault, opened afresh (a hot journal is
    // rolled back then).
    EXPECT_EQ(reliability::QueryFile(w.src(), "pragma integrity_check"), "ok");
    const std::string state = State(w.src());
    EXPECT_THAT(AllowedStates(o.firstCommitted, o.secondCommitted), ::testing::Contains(state))
        << "first " << (o.firstCommitted ? "committed" : "failed") << ", second "
        << (o.secondCommitted ? "committed" : "failed");
    // A completed copy holds what the source held when it was made: its
    // final state, since nothing writes after the copy.
    if (o.backupDone) {
      EXPECT_EQ(reliability::QueryFile(w.copy(), "pragma integrity_check"), "ok");
      EXPECT_EQ(State(w.copy()), state);
    }
    if (::testing::Test::HasFailure()) break;  // one fault point's report is enough
  }
}

// " code xN" for each engine code the callers saw.
std::string Codes(const Tally& t) {
  std::string s;
  for (auto [code, k] : t.codes) s += " " + std::to_string(code) + " x" + std::to_string(k);
  return s.empty() ? " no failures" : " codes" + s;
}

class Fault : public ::testing::TestWithParam<faultvfs::Op> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(faultvfs::Register()); }
};

TEST_P(Fault, EveryCallFailingOnceLeavesConsistentDatabase) {
  Tally tally;
  Sweep(GetParam(), false, tally);
  std::printf("[ fault    ] %s once: %d fault points, %d injected;%s\n", faultvfs::Name(GetParam()), tally.runs,
              tally.injected, Codes(tally).c_str());
  EXPECT_GT(tally.injected, 0);
}

TEST_P(Fault, EveryCallFailingFromThenOnLeavesConsistentDatabase) {
  Tally tally;
  Sweep(GetParam(), true, tally);
  std::printf("[ fault    ] %s from then on: %d fault points, %d injected;%s\n", faultvfs::Name(GetParam()), tally.runs,
              tally.injected, Codes(tally).c_str());
  EXPECT_GT(tally.injected, 0);
}

// The injected code reaches the caller unchanged: a failed read at the
// query answers the engine's read error, with its extended code.
TEST(FaultCodes, InjectedReadErrorReachesCallerWithItsCodes) {
  ASSERT_TRUE(faultvfs::Register());
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  sqlite::SQLiteDriver drv;
  auto c = drv.Open("file:" + dir.File("r.db") + "?vfs=faulty");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  auto conn = std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c);
  ASSERT_TRUE(conn->Exec("create table t (x); insert into t values (1)", {}).has_value());
  // A fresh connection has an empty page cache, so its query must read.
  ASSERT_TRUE(conn->Close().has_value());
  c = drv.Open("file:" + dir.File("r.db") + "?vfs=faulty");
  ASSERT_TRUE(c.has_value());
  conn = std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c);

  faultvfs::Arm(faultvfs::Op::kRead, 1, true);
  auto r = conn->Exec("select * from t", {});
  faultvfs::Disarm();
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().as<sqlite::Error>();
  ASSERT_NE(e, nullptr) << r.error().text();
  EXPECT_EQ(e->Code, sqlite::ErrIoErr);
  EXPECT_EQ(e->ExtendedCode, sqlite::ErrIoErrRead);
  EXPECT_EQ(r.error().text(), "disk I/O error");
  EXPECT_TRUE(conn->Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Ops, Fault, ::testing::ValuesIn(faultvfs::kAllOps),
                         [](const ::testing::TestParamInfo<faultvfs::Op>& info) {
                           std::string n = faultvfs::Name(info.param);
                           n[0] = static_cast<char>(n[0] - 'a' + 'A');
                           return n;
                         });

}  // namespace
