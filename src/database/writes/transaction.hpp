// The transaction buffer (TxBuilder) and WAL replay at open.
//
// A TxBuilder is the buffer of one atomic write: TxOp records appended in
// order, exactly as their filler asked, without any checking. The whole
// buffer is handed by value to Database<T>::commit_tx, which judges every
// record against the store and the records before it, logs the buffer as
// one transaction and applies it; it consumes the buffer on every outcome.
// A record owns its vector, texts and JSON values; payloads stay values
// until the commit writes them as JSON text.
//
// replay_wal_entry applies one recovered log entry to a store that is being
// opened (not yet shared, so no lock is taken). It is lenient and never
// fails: an entry naming a missing node, an insert of id 0 or of the wrong
// length, and every error of a store operation are skipped without a
// message; an insert of an existing node emits one DEBUG event on target
// "zorvanedb::database::transaction"; a payload or metadata text that does
// not parse becomes JSON null.
//
// Threading: a TxBuilder has one owner who serialises appends and the
// hand-over; it takes no lock.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/wal/wal_format.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvanedb {

namespace tx {
// The commit assigns the id (the store's next id at that point).
template <typename T>
struct Insert {
  std::vector<T> vector;
  Json payload;
};
template <typename T>
struct InsertWithId {
  NodeId id = 0;
  std::vector<T> vector;
  Json payload;
};
struct Link {
  NodeId src = 0;
  NodeId dst = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;  // null when the edge has none
};
struct Delete {
  NodeId id = 0;
};
// Every edge src -> dst, whatever its label.
struct Unlink {
  NodeId src = 0;
  NodeId dst = 0;
};
// The edge src -> dst with this label.
struct UnlinkLabel {
  NodeId src = 0;
  NodeId dst = 0;
  std::string label;
};
struct UpdatePayload {
  NodeId id = 0;
  Json payload;
  // json_dump(payload) made ahead by the filler (a statement that prepares
  // many records at once), or empty: the commit then dumps the payload
  // itself. The commit checks a text made ahead as it checks its own dump.
  std::string text = {};
  // Set by a filler that has also judged the payload on its own threads:
  // it passed check_json_depth, and `signature` is payload_signature(payload).
  // The commit then neither checks the depth again nor signs the payload.
  bool prepared = false;
  uint64_t signature = 0;
};
template <typename T>
struct UpdateVector {
  NodeId id = 0;
  std::vector<T> vector;
};
}  // namespace tx

// Kinds in declaration order: index() is the kind number.
template <typename T>
using TxOp = std::variant<tx::Insert<T>, tx::InsertWithId<T>, tx::Link, tx::Delete, tx::Unlink,
                          tx::UnlinkLabel, tx::UpdatePayload, tx::UpdateVector<T>>;

template <typename T>
class TxBuilder {
 public:
  TxBuilder() = default;

  void push_insert(std::span<const T> vector, Json payload) {
    ops_.emplace_back(tx::Insert<T>{std::vector<T>(vector.begin(), vector.end()), std::move(payload)});
  }
  void push_insert_with_id(NodeId id, std::span<const T> vector, Json payload) {
    ops_.emplace_back(
        tx::InsertWithId<T>{id, std::vector<T>(vector.begin(), vector.end()), std::move(payload)});
  }
  // The record is built in its place in the buffer (no temporary to move
  // and destroy); the form without metadata leaves it null.
  void push_link(NodeId src, NodeId dst, std::string_view label, float weight, Json metadata) {
    ops_.emplace_back(std::in_place_type<tx::Link>, src, dst, std::string(label), weight, std::move(metadata));
  }
  void push_link(NodeId src, NodeId dst, std::string_view label, float weight) {
    ops_.emplace_back(std::in_place_type<tx::Link>, src, dst, std::string(label), weight);
  }
  // Appends any record built by the caller (Delete, Unlink, UnlinkLabel,
  // UpdatePayload, UpdateVector and the others).
  void push(TxOp<T> op) { ops_.push_back(std::move(op)); }

  size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  const std::vector<TxOp<T>>& ops() const { return ops_; }
  std::vector<TxOp<T>>& ops() { return ops_; }

 private:
  std::vector<TxOp<T>> ops_;
};

// Message of InvalidVector raised by the commit's dry run.
inline constexpr const char* kTxVectorNotFinite = "向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)";

// Whether every element is finite (f16 through its f32 value; u64 always).
bool vector_elements_finite(std::span<const float> v);
bool vector_elements_finite(std::span<const F16> v);
inline bool vector_elements_finite(std::span<const uint64_t>) { return true; }

// Nanoseconds since 1970-01-01 UTC modulo 2^64; 0 for a clock before 1970.
uint64_t transaction_id_now();

template <typename T>
void replay_wal_entry(MemTable<T>& store, WalEntry<T> entry);

extern template void replay_wal_entry<float>(MemTable<float>&, WalEntry<float>);
extern template void replay_wal_entry<F16>(MemTable<F16>&, WalEntry<F16>);
extern template void replay_wal_entry<uint64_t>(MemTable<uint64_t>&, WalEntry<uint64_t>);

}  // namespace zorvanedb
