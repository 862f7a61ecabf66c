// Returning the free pages of the heap to the operating system.
//
// The allocator keeps memory a large operation freed (an index build's sort
// buffers, a flush's encoded sidecar) in its free lists, so the process stays
// as large as at the operation's peak. release_free_heap() hands whole free
// pages back; the heap's contents are untouched, and a later allocation
// simply maps pages again.
//
// Contract
// - Call after an operation that allocates and frees large temporary
//   buffers, not on hot paths: it walks the allocator's free lists (a few
//   milliseconds beside multi-gigabyte heaps).
// - Never fails; without the GNU allocator it does nothing.
// - Thread-safe: the allocator takes its own locks.
#pragma once

namespace zorvanedb {

void release_free_heap();

}  // namespace zorvanedb
