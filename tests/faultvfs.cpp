// The "faulty" VFS: a shim over the engine's "unix" layer (see faultvfs.hpp).
//
// Each file opened through it is a FaultFile followed, in the same block, by
// the real layer's file object; every I/O method forwards to the real file
// after the counting and the fault check.
#include "tests/faultvfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace faultvfs {
namespace {

// Passes SQLite file calls through to the "unix" VFS and makes chosen ones fail. Register looks up
// that VFS and fills gVfs; the engine then opens files through vOpen, which attaches kMethods, so
// that reads, writes, syncs and lock requests go through Fail before they reach the real file.
// Arm, Disarm, Count and Injected work on the single gState, so the numbers cover the whole
// process and not one file or connection. Register has to succeed first, because the forwarding
// functions use gReal without a check.
struct State {
  // Indexed by the integer value of Op, so the size must follow the number of enumerators.
  std::atomic<std::int64_t> count[4] = {};
  std::atomic<std::int64_t> injected{0};
  // The integer value of the Op to fail, or -1 for none; enumerators start at 0, so -1 matches no
  // call.
  std::atomic<int> armedOp{-1};
  std::atomic<std::int64_t> nth{0};
  std::atomic<bool> persistent{false};
};

State gState;
sqlite3_vfs* gReal = nullptr;
// Needs static storage: SQLite keeps the pointer it is given at registration instead of copying
// the struct.
sqlite3_vfs gVfs;

// `base` must stay the first member, since the engine's sqlite3_file pointer is cast to this
// struct and back.
struct FaultFile {
  sqlite3_file base;   // pMethods: the shim's table, or null when the open failed
  sqlite3_file* real;  // the real layer's file, right behind this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

// Counts one call of `op`; true when this call is to fail.
bool Fail(Op op) {
  const int i = static_cast<int>(op);
  // fetch_add returns the old value, so k is the 1-based number of this call. Counting comes
  // before the checks, so calls made with no fault armed are counted too.
  const std::int64_t k = gState.count[i].fetch_add(1) + 1;
  if (gState.armedOp.load() != i) return false;
  const std::int64_t n = gState.nth.load();
  if (n <= 0) return false;
  // With n = 3, a one-shot fault fails call 3 alone; a persistent one fails calls 3, 4, 5 and so
  // on.
  if (k == n || (gState.persistent.load() && k > n)) {
    gState.injected.fetch_add(1);
    return true;
  }
  return false;
}

int xClose(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  if (Fail(Op::kRead)) return SQLITE_IOERR_READ;
  sqlite3_file* r = Real(f);
  return r->pMethods->xRead(r, buf, amt, off);
}
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  // The fault returns before the real file is reached, so a failed write leaves its content as it
  // was.
  if (Fail(Op::kWrite)) return SQLITE_IOERR_WRITE;
  sqlite3_file* r = Real(f);
  return r->pMethods->xWrite(r, buf, amt, off);
}
// Truncation has no Op of its own: it is neither counted nor failed.
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xTruncate(r, size);
}
int xSync(sqlite3_file* f, int flags) {
  if (Fail(Op::kSync)) return SQLITE_IOERR_FSYNC;
  sqlite3_file* r = Real(f);
  return r->pMethods->xSync(r, flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xFileSize(r, size);
}
int xLock(sqlite3_file* f, int level) {
  if (Fail(Op::kLock)) return SQLITE_IOERR_LOCK;
  sqlite3_file* r = Real(f);
  return r->pMethods->xLock(r, level);
}
// Unlocking bypasses Fail, so an armed lock fault does not stop a lock from being released.
int xUnlock(sqlite3_file* f, int level) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xUnlock(r, level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int xSectorSize(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xSectorSize(r);
}
int xDeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int xShmMap(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** pp) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xShmMap(r, pg, pgsz, extend, pp);
}
// WAL-mode locks arrive here and not in xLock, so they are not part of the kLock count.
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  r->pMethods->xShmBarrier(r);
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* r = Real(f);
  return r->pMethods->xShmUnmap(r, deleteFlag);
}
// Memory-mapped reads would bypass xRead: refuse them, so that the engine
// always reads through the counted path.
int xFetch(sqlite3_file*, sqlite3_int64, int, void** pp) {
  *pp = nullptr;
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Filled by position, in the order sqlite3_io_methods declares. The leading 3 is the interface
// version, which tells the engine that the shared-memory and fetch entries are present.
const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  // Zeroing makes pMethods null beforehand, so the test below gives a defined answer even if the
  // real open fails before setting it.
  std::memset(ff->real, 0, static_cast<std::size_t>(gReal->szOsFile));
  int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
  // The engine calls xClose only when pMethods is set; the real layer sets
  // its own on success (and sometimes on failure).
  f->pMethods = ff->real->pMethods ? &kMethods : nullptr;
  return rc;
}
// The functions from here on replace the VFS argument with gReal, so that the real layer receives
// its own object. None of them is counted.
int vDelete(sqlite3_vfs*, const char* name, int syncDir) { return gReal->xDelete(gReal, name, syncDir); }
int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return gReal->xAccess(gReal, name, flags, out); }
int vFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return gReal->xFullPathname(gReal, name, n, out);
}
void* vDlOpen(sqlite3_vfs*, const char* name) { return gReal->xDlOpen(gReal, name); }
void vDlError(sqlite3_vfs*, int n, char* msg) { gReal->xDlError(gReal, n, msg); }
void (*vDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return gReal->xDlSym(gReal, h, sym); }
void vDlClose(sqlite3_vfs*, void* h) { gReal->xDlClose(gReal, h); }
int vRandomness(sqlite3_vfs*, int n, char* out) { return gReal->xRandomness(gReal, n, out); }
int vSleep(sqlite3_vfs*, int us) { return gReal->xSleep(gReal, us); }
int vCurrentTime(sqlite3_vfs*, double* t) { return gReal->xCurrentTime(gReal, t); }
int vGetLastError(sqlite3_vfs*, int n, char* msg) { return gReal->xGetLastError(gReal, n, msg); }
int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return gReal->xCurrentTimeInt64(gReal, t); }

}  // namespace

bool Register() {
  // A repeated call stops here, so gVfs is not wiped while the engine has it in use.
  if (sqlite3_vfs_find(kName) != nullptr) return true;
  gReal = sqlite3_vfs_find("unix");
  if (gReal == nullptr) return false;
  std::memset(&gVfs, 0, sizeof gVfs);
  // Version 2 is the one that adds xCurrentTimeInt64; the system-call entries of version 3 are not
  // offered.
  gVfs.iVersion = 2;
  // The engine allocates this many bytes per file. With 8-byte pointers FaultFile takes 16, and
  // the real file object starts right after them.
  gVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gReal->szOsFile;
  gVfs.mxPathname = gReal->mxPathname;
  gVfs.zName = kName;
  gVfs.xOpen = vOpen;
  gVfs.xDelete = vDelete;
  gVfs.xAccess = vAccess;
  gVfs.xFullPathname = vFullPathname;
  gVfs.xDlOpen = vDlOpen;
  gVfs.xDlError = vDlError;
  gVfs.xDlSym = vDlSym;
  gVfs.xDlClose = vDlClose;
  gVfs.xRandomness = vRandomness;
  gVfs.xSleep = vSleep;
  gVfs.xCurrentTime = vCurrentTime;
  gVfs.xGetLastError = vGetLastError;
  gVfs.xCurrentTimeInt64 = vCurrentTimeInt64;
  return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
}

void Arm(Op op, std::int64_t n, bool persistent) {
  // Disarming first and arming last means that a call starting in between does not meet a
  // half-updated fault.
  gState.armedOp.store(-1);
  for (auto& c : gState.count) c.store(0);
  gState.injected.store(0);
  gState.nth.store(n);
  gState.persistent.store(persistent);
  gState.armedOp.store(static_cast<int>(op));
}

void Disarm() { gState.armedOp.store(-1); }

std::int64_t Count(Op op) { return gState.count[static_cast<int>(op)].load(); }

std::int64_t Injected() { return gState.injected.load(); }

// Must name the same codes that xRead, xWrite, xSync and xLock return when Fail says so.
int CodeFor(Op op) {
  switch (op) {
    case Op::kRead: return SQLITE_IOERR_READ;
    case Op::kWrite: return SQLITE_IOERR_WRITE;
    case Op::kSync: return SQLITE_IOERR_FSYNC;
    case Op::kLock: return SQLITE_IOERR_LOCK;
  }
  return SQLITE_IOERR;
}

const char* Name(Op op) {
  switch (op) {
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
    case Op::kSync: return "sync";
    case Op::kLock: return "lock";
  }
  return "?";
}

}  // namespace faultvfs
