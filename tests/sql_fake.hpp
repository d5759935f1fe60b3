// A tiny scriptable driver for the access layer's own tests: it counts every
// call, can fail on demand (ErrBadConn, ErrSkip, open and step failures) and
// detects a connection used by two callers at once.
//
// Statement texts it understands (for Query; anything runs for Exec):
//   "select N"  N rows of (a int64 i, b double i+0.5, c 16 bytes "row-<12 digits>")
//   "fail N"    N such rows, then Next fails with "fake: step failed"
//   "badnext"   Next fails with ErrBadConn at once
//   "echo"      one row whose columns c0, c1, ... are the arguments
//   "preparefail" / "queryfail" / "execfail"   fail with "fake: <what> failed"
// A statement's parameter count is the number of '?' in its text ("echo":
// unknown, -1). An Exec's
// result answers LastInsertId = the connection's id, RowsAffected = number of args.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/registry.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace fake {

using sql::driver::Bytes;
using sql::driver::RawBytes;
using sql::driver::Value;

struct Counters {
  std::atomic<int> opens{0}, connCloses{0}, prepares{0}, stmtCloses{0}, directExecs{0}, directQueries{0}, stmtExecs{0},
      stmtQueries{0}, columnsCalls{0}, nexts{0}, rowsCloses{0}, begins{0}, commits{0}, rollbacks{0}, violations{0},
      rawViews{0}, destMoved{0}, prevLost{0};
  std::atomic<int> live{0}, maxLive{0};  // connections open now, and at most
  // The next this many operations (direct Exec/Query, Prepare, Begin) answer ErrBadConn.
  std::atomic<int> badConnLeft{0};
  std::atomic<bool> skipDirect{false};  // direct Exec/Query answer ErrSkip
  std::atomic<bool> direct{true};       // new connections offer Execer/Queryer
  base::error openErr;                  // set before use: Open fails with it
  // Set before use: a transaction's Commit / Rollback fails with it and leaves
  // the transaction open, as a busy engine does.
  base::error commitErr, rollbackErr;
  std::mutex mu;
  std::vector<int> closedIds;         // connection ids in the order they were closed
  std::vector<const void*> echoData;  // the last "echo": each argument's text or bytes, as received
};

class FakeConn;

// Marks a driver call on a connection; two overlapping calls, or a call from
// another thread while the connection is held by a Rows or Tx, are violations.
class Guard {
 public:
  explicit Guard(FakeConn& c);
  ~Guard();

 private:
  FakeConn& c_;
};

class FakeConn : public sql::driver::Conn, public std::enable_shared_from_this<FakeConn> {
 public:
  FakeConn(int id, Counters& k) : id(id), k(k) {}
  const int id;
  Counters& k;
  std::atomic<int> active{0};
  std::atomic<std::thread::id> owner{};  // set while a Rows or a Tx holds the connection
  bool closed = false;
  bool inTx = false;  // a transaction begun and not yet ended

  std::expected<std::unique_ptr<sql::driver::Tx>, base::error> Begin() override;
  base::Status Close() override {
    Guard g(*this);
    if (!closed) {
      closed = true;
      ++k.connCloses;
      --k.live;
      std::lock_guard lock(k.mu);
      k.closedIds.push_back(id);
    }
    return {};
  }
  std::expected<std::shared_ptr<sql::driver::Stmt>, base::error> Prepare(std::string_view query) override;

  bool takeBadConn() {
    int n = k.badConnLeft.load();
    while (n > 0) {
      if (k.badConnLeft.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
};

inline Guard::Guard(FakeConn& c) : c_(c) {
  if (c.active.fetch_add(1) != 0) ++c.k.violations;
  std::thread::id o = c.owner.load();
  if (o != std::thread::id() && o != std::this_thread::get_id()) ++c.k.violations;
  if (c.closed) ++c.k.violations;  // nothing may run on a closed connection
  std::this_thread::yield();       // widen the window in which overlap shows
}
inline Guard::~Guard() { c_.active.fetch_sub(1); }

class FakeRows : public sql::driver::Rows {
 public:
  enum Kind { kSelect, kFail, kBadNext, kEcho };
  FakeRows(FakeConn& c, Kind kind, long n, std::span<const Value> args, bool holdConn)
      : keep_(c.shared_from_this()), c_(c), kind_(kind), n_(n), holdConn_(holdConn) {
    // The arguments' text and bytes are views that end with the call: keep copies.
    echo_.resize(args.size());
    std::vector<const void*> data(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (auto* t = std::get_if<std::string_view>(&args[i])) {
        echo_[i] = std::string(*t);
        data[i] = t->data();
      } else if (auto* b = std::get_if<RawBytes>(&args[i])) {
        echo_[i] = Bytes(b->begin(), b->end());
        data[i] = b->data();
      } else {
        echo_[i] = args[i];
      }
    }
    if (kind == kEcho) {
      std::lock_guard lock(c.k.mu);
      c.k.echoData = std::move(data);
    }
    if (kind == kEcho) {
      for (std::size_t i = 0; i < echo_.size(); ++i) cols_.push_back("c" + std::to_string(i));
    } else {
      cols_ = {"a", "b", "c"};
    }
  }
  base::Status Close() override {
    Guard g(c_);
    if (!closed_) {
      closed_ = true;
      ++c_.k.rowsCloses;
      if (holdConn_) c_.owner.store(std::thread::id());
    }
    return {};
  }
  const std::vector<std::string>& Columns() override {
    ++c_.k.columnsCalls;
    return cols_;
  }
  base::Status Next(std::span<Value> dest) override {
    Guard g(c_);
    ++c_.k.nexts;
    if (closed_) ++c_.k.violations;
    if (lastDest_ != nullptr && dest.data() != lastDest_) ++c_.k.destMoved;
    lastDest_ = dest.data();
    if (kind_ == kBadNext) return base::Fail(sql::driver::ErrBadConn);
    if (kind_ == kEcho) {
      if (i_++ > 0) return base::Fail(sql::driver::EndOfData);
      for (std::size_t j = 0; j < dest.size(); ++j) dest[j] = echo_[j];
      return {};
    }
    if (i_ >= n_) {
      if (kind_ == kFail) return base::Fail(base::New("fake: step failed"));
      return base::Fail(sql::driver::EndOfData);
    }
    // The slots still hold the previous row.
    if (i_ > 0) {
      auto* prev = std::get_if<std::int64_t>(&dest[0]);
      if (prev == nullptr || *prev != i_ - 1) ++c_.k.prevLost;
    }
    dest[0].emplace<std::int64_t>(i_);
    dest[1].emplace<double>(static_cast<double>(i_) + 0.5);
    std::snprintf(text_, sizeof text_, "row-%012ld", i_);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text_), 16);
    if (std::holds_alternative<RawBytes>(dest[2])) {
      dest[2] = RawBytes(bytes);
      ++c_.k.rawViews;
    } else if (auto* b = std::get_if<Bytes>(&dest[2])) {
      b->assign(bytes.begin(), bytes.end());  // reuse the slot's buffer, as a good driver does
    } else {
      dest[2].emplace<Bytes>(bytes.begin(), bytes.end());
    }
    ++i_;
    return {};
  }

 private:
  std::shared_ptr<FakeConn> keep_;  // so that a layer fault shows as a violation, not a crash
  FakeConn& c_;
  Kind kind_;
  long n_;
  long i_ = 0;
  std::vector<Value> echo_;
  std::vector<std::string> cols_;
  bool holdConn_;
  bool closed_ = false;
  Value* lastDest_ = nullptr;
  char text_[32] = {};
};

// Runs `query` as this fake understands it.
inline std::expected<std::unique_ptr<sql::driver::Rows>, base::error> runQuery(FakeConn& c, std::string_view q,
                                                                               std::span<const Value> args) {
  if (q == "queryfail") return base::Fail(base::New("fake: query failed"));
  FakeRows::Kind kind = FakeRows::kSelect;
  long n = 0;
  if (q.starts_with("select ")) {
    n = std::stol(std::string(q.substr(7)));
  } else if (q.starts_with("fail ")) {
    kind = FakeRows::kFail;
    n = std::stol(std::string(q.substr(5)));
  } else if (q == "badnext") {
    kind = FakeRows::kBadNext;
  } else if (q == "echo") {
    kind = FakeRows::kEcho;
  }
  c.owner.store(std::this_thread::get_id());
  return std::make_unique<FakeRows>(c, kind, n, args, true);
}

inline std::expected<sql::driver::Result, base::error> runExec(FakeConn& c, std::string_view q,
                                                               std::span<const Value> args) {
  if (q == "execfail") return base::Fail(base::New("fake: exec failed"));
  return sql::driver::Result(c.id, static_cast<std::int64_t>(args.size()));
}

class FakeStmt : public sql::driver::Stmt {
 public:
  FakeStmt(std::shared_ptr<FakeConn> c, std::string q) : c_(std::move(c)), q_(std::move(q)) {
    for (char ch : q_) nin_ += ch == '?';
    if (q_ == "echo") nin_ = -1;  // takes any number of arguments
  }
  base::Status Close() override {
    Guard g(*c_);
    if (!closed_) {
      closed_ = true;
      ++c_->k.stmtCloses;
    }
    return {};
  }
  std::expected<sql::driver::Result, base::error> Exec(std::span<const Value> args) override {
    Guard g(*c_);
    ++c_->k.stmtExecs;
    if (closed_) ++c_->k.violations;
    if (c_->takeBadConn()) return base::Fail(sql::driver::ErrBadConn);
    return runExec(*c_, q_, args);
  }
  std::int64_t NumInput() override { return nin_; }
  std::expected<std::unique_ptr<sql::driver::Rows>, base::error> Query(std::span<const Value> args) override {
    Guard g(*c_);
    ++c_->k.stmtQueries;
    if (closed_) ++c_->k.violations;
    if (c_->takeBadConn()) return base::Fail(sql::driver::ErrBadConn);
    return runQuery(*c_, q_, args);
  }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<FakeConn> c_;
  std::string q_;
  std::int64_t nin_ = 0;
  bool closed_ = false;
};

class FakeTx : public sql::driver::Tx {
 public:
  explicit FakeTx(FakeConn& c) : keep_(c.shared_from_this()), c_(c) {}
  base::Status Commit() override {
    Guard g(c_);
    ++c_.k.commits;
    if (c_.k.commitErr) return base::Fail(c_.k.commitErr);
    c_.inTx = false;
    c_.owner.store(std::thread::id());
    return {};
  }
  base::Status Rollback() override {
    Guard g(c_);
    ++c_.k.rollbacks;
    if (c_.k.rollbackErr) return base::Fail(c_.k.rollbackErr);
    c_.inTx = false;
    c_.owner.store(std::thread::id());
    return {};
  }

 private:
  std::shared_ptr<FakeConn> keep_;
  FakeConn& c_;
};

inline std::expected<std::unique_ptr<sql::driver::Tx>, base::error> FakeConn::Begin() {
  Guard g(*this);
  ++k.begins;
  if (takeBadConn()) return base::Fail(sql::driver::ErrBadConn);
  if (inTx) ++k.violations;  // a caller would find itself inside someone else's transaction
  inTx = true;
  owner.store(std::this_thread::get_id());
  return std::make_unique<FakeTx>(*this);
}

// A connection with the direct Execer and Queryer capabilities.
class FakeDirectConn final : public FakeConn, public sql::driver::Execer, public sql::driver::Queryer {
 public:
  using FakeConn::FakeConn;
  std::expected<sql::driver::Result, base::error> Exec(std::string_view q, std::span<const Value> args) override {
    Guard g(*this);
    ++k.directExecs;
    if (takeBadConn()) return base::Fail(sql::driver::ErrBadConn);
    if (k.skipDirect) return base::Fail(sql::driver::ErrSkip);
    return runExec(*this, q, args);
  }
  std::expected<std::unique_ptr<sql::driver::Rows>, base::error> Query(std::string_view q,
                                                                       std::span<const Value> args) override {
    Guard g(*this);
    ++k.directQueries;
    if (takeBadConn()) return base::Fail(sql::driver::ErrBadConn);
    if (k.skipDirect) return base::Fail(sql::driver::ErrSkip);
    return runQuery(*this, q, args);
  }
};

// Only the required operations: the layer must prepare everything itself.
class FakePlainConn final : public FakeConn {
 public:
  using FakeConn::FakeConn;
};

class FakeDriver final : public sql::driver::Driver {
 public:
  // The driver keeps its counters alive: the registry holds drivers forever.
  explicit FakeDriver(std::shared_ptr<Counters> k) : keep_(std::move(k)), k_(*keep_) {}
  std::expected<std::shared_ptr<sql::driver::Conn>, base::error> Open(std::string_view) override {
    int id = ++k_.opens;
    if (k_.openErr) return base::Fail(k_.openErr);
    int live = ++k_.live;
    for (int m = k_.maxLive.load(); live > m && !k_.maxLive.compare_exchange_weak(m, live);) {
    }
    if (k_.direct) return std::make_shared<FakeDirectConn>(id, k_);
    return std::make_shared<FakePlainConn>(id, k_);
  }

 private:
  std::shared_ptr<Counters> keep_;
  Counters& k_;
};

inline std::expected<std::shared_ptr<sql::driver::Stmt>, base::error> FakeConn::Prepare(std::string_view query) {
  Guard g(*this);
  ++k.prepares;
  if (takeBadConn()) return base::Fail(sql::driver::ErrBadConn);
  if (query == "preparefail") return base::Fail(base::New("fake: prepare failed"));
  // A statement keeps its connection alive, as the contract asks.
  return std::make_shared<FakeStmt>(shared_from_this(), std::string(query));
}

// Registers a fake driver over `k` under a name not used before; returns the name.
inline std::string RegisterFresh(const std::shared_ptr<Counters>& k) {
  static std::atomic<int> counter{0};
  std::string name = "fake" + std::to_string(++counter);
  sql::Register(name, std::make_shared<FakeDriver>(k));
  return name;
}

}  // namespace fake
