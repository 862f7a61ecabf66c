// Keyed hash for hash maps keyed by node id.
//
// Node ids are chosen by callers, so an identity hash (std::hash<uint64_t>)
// would let one caller line up long probe chains. `NodeIdHash` mixes the id
// with a 128-bit key through two rounds of a bijective 64-bit finaliser. The
// key is process-wide and drawn from the system's random source at first
// use; tests replace it (`ScopedNodeIdHashKey`) to check that no output
// depends on the iteration order it induces.
//
// Threading: reading the key is lock-free; replacing it is for tests and must
// not race with maps being built (a map keeps the key it was constructed with).
#pragma once

#include "common/element.hpp"

#include <cstddef>
#include <cstdint>

namespace zorvanedb {

struct NodeIdHashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The process-wide key (random, fixed at first use unless a test replaced it).
NodeIdHashKey node_id_hash_key();
// Replaces the process-wide key; returns the previous one.
NodeIdHashKey set_node_id_hash_key(NodeIdHashKey key);

struct NodeIdHash {
  NodeIdHashKey key = node_id_hash_key();

  static constexpr uint64_t fmix64(uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
  }
  size_t operator()(NodeId id) const noexcept {
    return static_cast<size_t>(fmix64(fmix64(id ^ key.k0) + key.k1));
  }
};

// Sets the process-wide key for its lifetime (tests).
class ScopedNodeIdHashKey {
 public:
  explicit ScopedNodeIdHashKey(NodeIdHashKey key) : previous_(set_node_id_hash_key(key)) {}
  ~ScopedNodeIdHashKey() { set_node_id_hash_key(previous_); }
  ScopedNodeIdHashKey(const ScopedNodeIdHashKey&) = delete;
  ScopedNodeIdHashKey& operator=(const ScopedNodeIdHashKey&) = delete;

 private:
  NodeIdHashKey previous_;
};

}  // namespace zorvanedb
