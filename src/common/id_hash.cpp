/*
 * Keeps one process-wide pair of 64-bit words, drawn from std::random_device on first access and
 * handed out by copy.
 */
#include "common/id_hash.hpp"

#include <atomic>
#include <random>

namespace zorvanedb {
namespace {

struct KeyCell {
  std::atomic<uint64_t> k0;
  std::atomic<uint64_t> k1;
  KeyCell() {
    std::random_device rd;
    const auto draw = [&rd] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    k0.store(draw(), std::memory_order_relaxed);
    k1.store(draw(), std::memory_order_relaxed);
  }
};

KeyCell& cell() {
  static KeyCell c;
  return c;
}

}  // namespace

NodeIdHashKey node_id_hash_key() {
  KeyCell& c = cell();
  return {c.k0.load(std::memory_order_relaxed), c.k1.load(std::memory_order_relaxed)};
}

NodeIdHashKey set_node_id_hash_key(NodeIdHashKey key) {
  KeyCell& c = cell();
  // The halves are swapped in two separate steps, so no other thread may read or replace the key
  // meanwhile.
  NodeIdHashKey previous{c.k0.exchange(key.k0), c.k1.exchange(key.k1)};
  return previous;
}

}  // namespace zorvanedb
