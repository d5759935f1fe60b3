// Helpers shared by the reliability tests (faults, out-of-memory, load,
// lifetimes, throwing host code): a temporary directory that removes itself,
// the process's open file descriptors, and small engine checks made with the
// engine's own interface, so that they do not depend on the code under test.
#pragma once

#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/error.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace reliability {

// A fresh directory, removed with everything in it on destruction. Placed in
// /dev/shm when there is one, so that the syncs of a file database are cheap.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/sqlbridge-test-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The number of entries in the directory.
  int Entries() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  std::string path_;
};

// The number of file descriptors the process has open.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    --n;  // the directory stream's own descriptor
  }
  return n;
}

// The number of the process's file descriptors open on files under `dir`.
inline int FdsUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (!lec && target.starts_with(dir + "/")) ++n;
  }
  return n;
}

// The engine's primary code carried by a failure; -1 for a failure that is
// not an engine Error (or for no failure).
inline long long CodeOf(const base::error& e) {
  const auto* err = e.as<sqlite::Error>();
  return err ? err->Code.value : -1;
}

// Runs `sql` on a raw engine connection and returns the first column of its
// first row as text ("" for none); "error: <message>" on failure.
inline std::string RawQuery(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  } else if (rc != SQLITE_DONE) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

// Opens `path` with the engine alone (any hot journal is rolled back then)
// and answers `sql` as RawQuery does.
inline std::string QueryFile(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  std::string out = rc == SQLITE_OK ? RawQuery(db, sql) : std::string("error: cannot open ") + path;
  sqlite3_close_v2(db);
  return out;
}

}  // namespace reliability
