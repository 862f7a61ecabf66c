// Exclusive borrow of one thread's search scratch.
//
// A ScratchBorrow marks the scratch busy for its lifetime and clears the mark
// on every return path. Borrowing a busy scratch means a second search began
// on the same thread while the first still holds it (a nested call), which
// is a programming error: it stops the process with `what`.
//
// Threading: for thread_local scratch only; the flag belongs to the thread.
#pragma once

#include "common/check.hpp"

namespace zorvanedb {

class ScratchBorrow {
 public:
  ScratchBorrow(bool& busy, const char* what) : busy_(busy) {
    ZV_CHECK(!busy_, what);
    busy_ = true;
  }
  ~ScratchBorrow() { busy_ = false; }
  ScratchBorrow(const ScratchBorrow&) = delete;
  ScratchBorrow& operator=(const ScratchBorrow&) = delete;

 private:
  bool& busy_;
};

}  // namespace zorvanedb
