#include "graph/traversal_scratch.hpp"

namespace zorvanedb {

namespace {

std::vector<std::unique_ptr<TraversalScratch>>& free_list() {
  thread_local std::vector<std::unique_ptr<TraversalScratch>> list;
  return list;
}

}  // namespace

ScratchLease::ScratchLease() {
  auto& list = free_list();
  if (list.empty()) {
    scratch_ = std::make_unique<TraversalScratch>();
  } else {
    scratch_ = std::move(list.back());
    list.pop_back();
  }
}

ScratchLease::~ScratchLease() {
  try {
    free_list().push_back(std::move(scratch_));
  } catch (...) {
    // No room to keep it: the scratch is simply freed.
  }
}

}  // namespace zorvanedb
