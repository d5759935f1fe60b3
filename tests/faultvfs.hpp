// A test-only engine file-system layer that fails on request.
//
// faultvfs::Register() adds the VFS "faulty" to the engine: it wraps the
// default "unix" layer and forwards every call to it, counting the reads,
// writes, syncs and lock requests made on its files. When armed, the Nth call
// of one kind (counted from the arming) fails with the engine's I/O error
// code for that kind instead of reaching the file, and, in the persistent
// mode, so does every later call of that kind until Disarm(). A database
// reaches it through a URI name: "file:/path/db?vfs=faulty".
//
// Not thread-safe in its arming (arm, run, disarm from one test thread); the
// counters themselves are atomic, so engine calls from other threads are safe.
#pragma once

#include <cstdint>

namespace faultvfs {

enum class Op { kRead, kWrite, kSync, kLock };
inline constexpr Op kAllOps[] = {Op::kRead, Op::kWrite, Op::kSync, Op::kLock};

// The VFS name to put into a URI ("vfs=faulty").
inline constexpr const char* kName = "faulty";

// Registers the VFS (not as the default); repeatable. False when the engine
// refused it.
bool Register();

// Resets every counter and arms a fault: the `n`th call (1-based) of `op`
// fails, and with `persistent` every later one too. n = 0 arms nothing and
// only counts.
void Arm(Op op, std::int64_t n, bool persistent);

// Lifts any fault; the counters keep counting.
void Disarm();

// Calls of `op` since the last Arm (failed ones included).
std::int64_t Count(Op op);

// How many calls have been failed since the last Arm.
std::int64_t Injected();

// The engine's extended code that a failed call of `op` answers.
int CodeFor(Op op);

const char* Name(Op op);

}  // namespace faultvfs
