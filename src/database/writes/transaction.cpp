// The atomic commit (dry run, logging, apply) and WAL replay at open.
#include "database/writes/transaction.hpp"

#include "common/half.hpp"
#include "common/hash_map.hpp"
#include "common/log.hpp"
#include "database/database.hpp"
#include "database/store_lock.hpp"
#include "database/hook_depth.hpp"
#include "storage/memtable/payload_store.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

namespace zorvanedb {

bool vector_elements_finite(std::span<const float> v) {
  for (float x : v) {
    if ((std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu) >= 0x7F800000u) return false;
  }
  return true;
}

bool vector_elements_finite(std::span<const F16> v) {
  // A binary16 value widens to a non-finite f32 exactly when its exponent
  // bits are all set.
  for (F16 x : v) {
    if ((x.bits & 0x7C00u) == 0x7C00u) return false;
  }
  return true;
}

uint64_t transaction_id_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// ---- WAL replay --------------------------------------------------------------------

namespace {

Json parse_or_null(const std::string& text) {
  JsonParseResult parsed = json_parse(text);
  return parsed.status == JsonParseStatus::Ok ? std::move(parsed.value) : Json();
}

template <typename T>
struct ReplayVisitor {
  MemTable<T>& store;

  void operator()(const wal::TxBegin&) {}
  void operator()(const wal::TxCommit&) {}
  void operator()(const wal::Insert<T>& e) {
    if (e.id < store.next_id()) store.ensure_text_index_loaded();
    if (store.contains_node(e.id)) {
      if (log::enabled(log::Level::Debug, log::kTransaction)) {
        log::logf(log::Level::Debug, log::kTransaction, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) {}",
                  e.id);
      }
      store.replay_insert(e.id, e.vector, Json());  // raises next_id only
      return;
    }
    store.replay_insert(e.id, e.vector, parse_or_null(e.payload));
  }
  void operator()(const wal::Link& e) {
    if (!store.contains_node(e.src) || !store.contains_node(e.dst)) return;
    store.add_edge(e.src, e.dst, e.label, e.weight, parse_or_null(e.metadata));
  }
  void operator()(const wal::Delete& e) {
    if (!store.contains_node(e.id)) return;
    store.ensure_text_index_loaded();
    store.delete_node(e.id);
  }
  void operator()(const wal::Unlink& e) {
    if (store.contains_node(e.src)) store.remove_edges_between(e.src, e.dst);
  }
  void operator()(const wal::UpdatePayload& e) {
    if (store.contains_node(e.id)) store.update_payload(e.id, parse_or_null(e.payload));
  }
  void operator()(const wal::UpdateVector<T>& e) {
    if (store.contains_node(e.id)) store.update_vector(e.id, e.vector);
  }
  void operator()(const wal::UnlinkLabel& e) {
    if (store.contains_node(e.src)) store.remove_edge_label(e.src, e.dst, e.label);
  }
};

}  // namespace

template <typename T>
void replay_wal_entry(MemTable<T>& store, WalEntry<T> entry) {
  try {
    std::visit(ReplayVisitor<T>{store}, entry.value());
  } catch (const DatabaseError&) {
    // Replay is lenient: a refused entry had no effect and is skipped.
  }
}

template void replay_wal_entry<float>(MemTable<float>&, WalEntry<float>);
template void replay_wal_entry<F16>(MemTable<F16>&, WalEntry<F16>);
template void replay_wal_entry<uint64_t>(MemTable<uint64_t>&, WalEntry<uint64_t>);

// ---- the commit --------------------------------------------------------------------

namespace {

struct Assignment {
  bool is_insert = false;
  NodeId id = 0;
};

// The dry run: judges every record against the store and the records before
// it, in buffer order, and assigns the insert ids. Besides the checks of the
// records themselves it runs every other check the store operations make
// (label length, nesting depth), so the apply cannot refuse a logged record.
template <typename T>
class DryRun {
 public:
  explicit DryRun(const MemTable<T>& store) : store_(store), dim_(store.dim()), next_id_(store.next_id()) {}

  std::vector<Assignment> run(const std::vector<TxOp<T>>& ops) {
    std::vector<Assignment> assignments;
    assignments.reserve(ops.size());
    // Room for the ids the buffer creates: a run of links creates none.
    size_t creating = 0;
    for (const TxOp<T>& op : ops) {
      creating += std::holds_alternative<tx::Insert<T>>(op) || std::holds_alternative<tx::InsertWithId<T>>(op) ? 1 : 0;
    }
    created_.reserve(creating);
    size_t slots = 16;
    while (slots < kMaxSeenSlots && slots < 2 * ops.size()) slots *= 2;
    seen_.assign(slots, Seen{});
    for (size_t i = 0; i < ops.size(); ++i) {
      // Only a link leaves every node's presence as it was.
      if (!std::holds_alternative<tx::Link>(ops[i])) ++generation_;
      assignments.push_back(std::visit(*this, ops[i]));
    }
    return assignments;
  }

  Assignment operator()(const tx::Insert<T>& op) {
    check_vector(op.vector);
    check_json_depth(op.payload);
    const NodeId id = next_id_;
    created_.insert(id);
    if (next_id_ == UINT64_MAX) throw error_node_id_space_exhausted();
    ++next_id_;
    return {true, id};
  }
  Assignment operator()(const tx::InsertWithId<T>& op) {
    if (op.id == 0) throw DatabaseError::invalid_input(kNodeIdZeroReserved);
    // An id created earlier in this buffer conflicts even when the buffer
    // deleted it again: one commit never creates the same id twice.
    if (created_.count(op.id) != 0) throw DatabaseError(err::NodeAlreadyExists{op.id});
    if (deleted_.count(op.id) == 0 && store_.contains_node(op.id)) {
      throw DatabaseError(err::NodeAlreadyExists{op.id});
    }
    check_vector(op.vector);
    check_json_depth(op.payload);
    // Inserted again after its delete earlier in the buffer: present from
    // here on for the records that follow.
    deleted_.erase(op.id);
    created_.insert(op.id);
    // An id the store may have held before: its saved text must be in
    // memory first, so that the load can tell it from the new node's.
    if (op.id < store_.next_id()) store_.ensure_text_index_loaded();
    if (op.id >= next_id_) {
      if (op.id == UINT64_MAX) throw error_node_id_space_exhausted();
      next_id_ = op.id + 1;
    }
    return {true, op.id};
  }
  Assignment operator()(const tx::Link& op) {
    // A run of links from one source asks for it once.
    if (op.src != last_source_ || last_source_generation_ != generation_) {
      require_present_remembered(op.src);
      last_source_ = op.src;
      last_source_generation_ = generation_;
    }
    require_present_remembered(op.dst);
    if (!std::isfinite(op.weight)) throw DatabaseError::invalid_input(kEdgeWeightNotFinite);
    if (op.label.size() > kMaxEdgeLabelBytes) throw DatabaseError::invalid_input(kEdgeLabelTooLong);
    // Runs of links share their label: one that passed just before passes
    // again without being read through.
    if (!last_label_checked_ || op.label != last_label_) {
      check_utf8_text(op.label);
      last_label_.assign(op.label);
      last_label_checked_ = true;
    }
    // Only a container can nest too deeply.
    if (op.metadata.is_structured()) check_json_depth(op.metadata);
    return {};
  }
  Assignment operator()(const tx::Delete& op) {
    require_present(op.id);
    store_.ensure_text_index_loaded();
    deleted_.insert(op.id);
    return {};
  }
  Assignment operator()(const tx::Unlink& op) {
    require_present(op.src);
    return {};
  }
  Assignment operator()(const tx::UnlinkLabel& op) {
    require_present(op.src);
    check_utf8_text(op.label);
    return {};
  }
  Assignment operator()(const tx::UpdatePayload& op) {
    require_present(op.id);
    if (!op.prepared) check_json_depth(op.payload);
    return {};
  }
  Assignment operator()(const tx::UpdateVector<T>& op) {
    require_present(op.id);
    check_vector(op.vector);
    return {};
  }

 private:
  // The store's presence is asked of its live-id set (see
  // require_present_remembered): the apply reads the payload directory
  // entry of a record with its own fetch ahead, so the dry run need not
  // wait for it as well.
  bool present(NodeId id) const {
    return deleted_.count(id) == 0 && (created_.count(id) != 0 || store_.live_ids().contains(id));
  }
  void require_present(NodeId id) const {
    if (!present(id)) throw DatabaseError(err::NodeNotFound{id});
  }
  // require_present for the endpoints of a run of links, which often
  // repeat (a source's links come together, popular targets recur): an id
  // found present is remembered in a small direct-mapped table and not
  // looked up again until a record that may change presence starts a new
  // generation. The store's presence is asked of its live-id set, which
  // holds exactly the ids of its payload directory in a few bits per node
  // (a probe of the directory, larger than the caches, waits for memory).
  void require_present_remembered(NodeId id) {
    Seen& slot = seen_[(id * 0x9E3779B97F4A7C15ull) >> 32 & (seen_.size() - 1)];
    if (slot.id == id && slot.generation == generation_) return;
    // A buffer of links alone has neither deletions nor creations to ask.
    const bool deleted = !deleted_.empty() && deleted_.count(id) != 0;
    const bool created = !created_.empty() && created_.count(id) != 0;
    if (deleted || (!created && !store_.live_ids().contains(id))) throw DatabaseError(err::NodeNotFound{id});
    slot = Seen{id, generation_};
  }
  void check_vector(const std::vector<T>& v) const {
    if (v.size() != dim_) throw DatabaseError(err::DimensionMismatch{dim_, v.size()});
    if (!vector_elements_finite(std::span<const T>(v))) throw DatabaseError(err::InvalidVector{kTxVectorNotFinite});
  }

  const MemTable<T>& store_;
  uint64_t dim_;
  NodeId next_id_;
  HashSet<NodeId> created_;
  HashSet<NodeId> deleted_;
  struct Seen {
    NodeId id = 0;
    uint64_t generation = 0;
  };
  // 256 KiB at most: a transaction of ten thousand links names about as
  // many distinct targets, which a smaller table would keep evicting.
  static constexpr size_t kMaxSeenSlots = 16384;
  std::vector<Seen> seen_;  // a power of two long
  uint64_t generation_ = 1;
  // The source of the last link record, found present in that generation.
  NodeId last_source_ = 0;
  uint64_t last_source_generation_ = 0;
  // The label of a link record that last passed the UTF-8 check.
  std::string last_label_;
  bool last_label_checked_ = false;
};

// The log entry of one record; payload and metadata texts within their
// 8 MiB limits. (The commit frames link records without it; see commit_tx.)
template <typename T>
struct EntryBuilder {
  NodeId id;  // the assigned id of an insert record

  WalEntry<T> operator()(const tx::Insert<T>& op) const {
    return wal::Insert<T>{id, op.vector, payload_text_checked(op.payload)};
  }
  WalEntry<T> operator()(const tx::InsertWithId<T>& op) const {
    return wal::Insert<T>{op.id, op.vector, payload_text_checked(op.payload)};
  }
  WalEntry<T> operator()(const tx::Link& op) const {
    return wal::Link{op.src, op.dst, op.label, op.weight, edge_metadata_text_checked(op.metadata)};
  }
  WalEntry<T> operator()(const tx::Delete& op) const { return wal::Delete{op.id}; }
  WalEntry<T> operator()(const tx::Unlink& op) const { return wal::Unlink{op.src, op.dst}; }
  WalEntry<T> operator()(const tx::UnlinkLabel& op) const { return wal::UnlinkLabel{op.src, op.dst, op.label}; }
  // A text made ahead moves into the entry (the buffer is consumed by the
  // commit, and the apply stores the entry's text).
  WalEntry<T> operator()(tx::UpdatePayload& op) const {
    return wal::UpdatePayload{op.id, op.text.empty() ? payload_text_checked(op.payload)
                                                     : checked_payload_text(std::move(op.text))};
  }
  WalEntry<T> operator()(const tx::UpdateVector<T>& op) const { return wal::UpdateVector<T>{op.id, op.vector}; }
};

// Applies one record with the values the dry run judged (never re-read
// from the log text).
template <typename T>
struct Applier {
  MemTable<T>& store;
  NodeId id;
  // The record's log entry (none for a link): a replaced payload is stored
  // as the text logged for it, which is its dump, not dumped again.
  const WalEntry<T>* entry;
  // For the first link of a run of links from one source, the run's length
  // (0 otherwise).
  size_t run_records = 0;

  // The dry run has judged the payloads' nesting.
  void operator()(tx::Insert<T>& op) const { store.insert_checked_node(id, op.vector, std::move(op.payload)); }
  void operator()(tx::InsertWithId<T>& op) const {
    store.insert_checked_node(op.id, op.vector, std::move(op.payload));
  }
  // The dry run has made add_edge's checks against the state each record
  // meets.
  void operator()(tx::Link& op) const {
    store.add_checked_edge(op.src, op.dst, std::move(op.label), op.weight, std::move(op.metadata), run_records);
  }
  void operator()(tx::Delete& op) const { store.delete_node(op.id); }
  void operator()(tx::Unlink& op) const { store.remove_edges_between(op.src, op.dst); }
  void operator()(tx::UnlinkLabel& op) const { store.remove_edge_label(op.src, op.dst, op.label); }
  void operator()(tx::UpdatePayload& op) const {
    const std::string& text = std::get<wal::UpdatePayload>(entry->value()).payload;
    if (op.prepared) {
      store.update_payload(op.id, std::move(op.payload), text, op.signature);
    } else {
      store.update_payload(op.id, std::move(op.payload), text);
    }
  }
  void operator()(tx::UpdateVector<T>& op) const { store.update_vector(op.id, op.vector); }
};

// Sets the store's flags of a commit's apply (vector-index upkeep deferred,
// commit applying) and clears them however the apply ends.
class DeferredUpkeep {
 public:
  explicit DeferredUpkeep(MemTableBase& store) : store_(store) {
    store_.set_quiver_upkeep_deferred(true);
    store_.set_commit_applying(true);
  }
  ~DeferredUpkeep() {
    store_.set_quiver_upkeep_deferred(false);
    store_.set_commit_applying(false);
  }
  DeferredUpkeep(const DeferredUpkeep&) = delete;
  DeferredUpkeep& operator=(const DeferredUpkeep&) = delete;

 private:
  MemTableBase& store_;
};

// Brackets each run of consecutive link records in an edge batch of the
// store (their statistics counted once at the run's end) and ends an open
// run however the apply ends.
class LinkRuns {
 public:
  explicit LinkRuns(MemTableBase& store) : store_(store) {}
  ~LinkRuns() {
    try {
      store_.end_edge_batch();
    } catch (...) {
      log::logf(log::Level::Error, log::kTransaction, "事务边统计未能更新 (Transaction edge statistics not updated)");
    }
  }
  LinkRuns(const LinkRuns&) = delete;
  LinkRuns& operator=(const LinkRuns&) = delete;

  // Called before each record is applied.
  void before(bool is_link) {
    if (is_link == open_) return;
    if (is_link) {
      store_.begin_edge_batch();
    } else {
      store_.end_edge_batch();
    }
    open_ = is_link;
  }
  void finish() {
    open_ = false;
    store_.end_edge_batch();
  }

 private:
  MemTableBase& store_;
  bool open_ = false;
};

// The unique check's batch: per node id, the payload of its last insert or
// replacement in the buffer, or nullptr when its last such record deletes it.
template <typename T>
std::vector<WriteItem> final_payloads(const std::vector<TxOp<T>>& ops, const std::vector<Assignment>& assignments) {
  std::map<NodeId, const Json*> last;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (const auto* insert = std::get_if<tx::Insert<T>>(&ops[i])) {
      last[assignments[i].id] = &insert->payload;
    } else if (const auto* with_id = std::get_if<tx::InsertWithId<T>>(&ops[i])) {
      last[with_id->id] = &with_id->payload;
    } else if (const auto* update = std::get_if<tx::UpdatePayload>(&ops[i])) {
      last[update->id] = &update->payload;
    } else if (const auto* del = std::get_if<tx::Delete>(&ops[i])) {
      last[del->id] = nullptr;
    }
  }
  std::vector<WriteItem> items;
  items.reserve(last.size());
  for (const auto& [id, payload] : last) items.push_back({id, payload});
  return items;
}

}  // namespace

template <typename T>
std::vector<NodeId> Database<T>::commit_tx(TxBuilder<T> tx) {
  OperationGuard guard = gate_->begin();
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{"transaction commit"});
  if (tx.empty()) return {};
  refuse_inside_search_hook();

  std::vector<TxOp<T>>& ops = tx.ops();
  std::vector<NodeId> ids;
  {
    WriteGuard store_lock = lock_store_for_write(*store_);
    MemTable<T>& table = *store_->table;

    const std::vector<Assignment> assignments = DryRun<T>(table).run(ops);
    if (table.property_indexes().checks_transaction_writes()) {
      table.property_indexes().check_transaction_writes(final_payloads(ops, assignments));
    }

    uint64_t inserts = 0;
    for (const Assignment& a : assignments) inserts += a.is_insert ? 1 : 0;
    const uint64_t needed = table.reserve_bytes_needed(inserts);
    const uint64_t estimate = table.estimated_memory_bytes();
    const uint64_t limit = memory_limit_bytes();
    if (limit != 0 && saturating_add(needed, estimate) > limit) {
      throw DatabaseError(err::CapacityReservationRejected{inserts, needed, estimate, limit});
    }
    table.reserve_capacity(inserts);

    // The log records, refused as the entry-by-entry path refuses them:
    // every record's texts (payload and metadata limits), then every
    // entry's size, then the records themselves. A link's record is framed
    // straight from the buffered record, and its size is taken with its
    // texts, since within those limits it is always below the entry limit;
    // the other records keep their entries for the vector-index upkeep,
    // which reads no link, and have their sizes judged in a pass of their
    // own once every text has passed.
    static_assert(40 + kMaxEdgeLabelBytes + kMaxEdgeMetadataBytes <= kWalMaxEntryBytes);
    constexpr std::string_view kNullText = "null";
    std::vector<WalEntry<T>> entries;
    entries.reserve(static_cast<size_t>(
        std::count_if(ops.begin(), ops.end(), [](const TxOp<T>& op) { return !std::holds_alternative<tx::Link>(op); })));
    std::vector<std::string> metadata_texts;  // of the links whose metadata is not null
    ids.reserve(inserts);
    uint64_t record_bytes = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (const auto* link = std::get_if<tx::Link>(&ops[i])) {
        size_t metadata_bytes = kNullText.size();
        if (!link->metadata.is_null()) {
          metadata_texts.push_back(edge_metadata_text_checked(link->metadata));
          metadata_bytes = metadata_texts.back().size();
        }
        record_bytes += 40 + link->label.size() + metadata_bytes + kWalFrameOverheadBytes;
      } else {
        entries.push_back(std::visit(EntryBuilder<T>{assignments[i].id}, ops[i]));
      }
      if (assignments[i].is_insert) ids.push_back(assignments[i].id);
    }
    for (const WalEntry<T>& entry : entries) {
      const uint64_t size = entry.encoded_size();
      wal_check_entry_size(size);
      record_bytes += size + kWalFrameOverheadBytes;
    }
    {
      MutexGuard log_lock = lock_mutex_recover(wal_->mutex);
      wal_->writer.append_framed_transaction_in_place<T>(transaction_id_now(), record_bytes, [&](std::string& out) {
        size_t entry = 0;
        size_t text = 0;
        for (const TxOp<T>& op : ops) {
          if (const auto* link = std::get_if<tx::Link>(&op)) {
            const std::string_view metadata = link->metadata.is_null() ? kNullText : metadata_texts[text++];
            wal_append_link_frame(out, link->src, link->dst, link->label, link->weight, metadata);
          } else {
            wal_append_frame(out, entries[entry++]);
          }
        }
      });
    }

    std::optional<DatabaseError> apply_error;
    {
      DeferredUpkeep deferred(table);
      LinkRuns link_runs(table);
      // A bulk insert writes node after node into tables that outgrow the
      // caches: the tables' entries for a node a few records ahead are
      // fetched while the current one is applied.
      constexpr size_t kLookahead = 8;
      size_t entry = 0;
      // The source of the record before when it was a link (0 otherwise):
      // a link from another source starts a run, whose length the store is
      // told at its first link.
      NodeId previous_source = 0;
      // A run of payload replacements holds the payload cache's locks
      // once rather than each replacement taking them for its read and
      // its insert (nothing else reaches the cache under the write lock).
      std::optional<PayloadStore::WriteRun> payload_run;
      for (size_t i = 0; i < ops.size(); ++i) {
        if (!std::holds_alternative<tx::UpdatePayload>(ops[i])) {
          payload_run.reset();
        } else if (!payload_run) {
          payload_run.emplace(table.payloads());
        }
        if (i + kLookahead < ops.size()) {
          if (assignments[i + kLookahead].is_insert) {
            table.expect_node(assignments[i + kLookahead].id);
          } else if (const auto* update = std::get_if<tx::UpdatePayload>(&ops[i + kLookahead])) {
            // A replaced payload reads and writes the same tables, and its
            // cache entry.
            table.expect_node(update->id);
            table.payloads().prefetch_cached(update->id);
          } else if (const auto* link = std::get_if<tx::Link>(&ops[i + kLookahead])) {
            table.expect_edge(link->src, link->dst, link->label);
          }
        }
        auto* link = std::get_if<tx::Link>(&ops[i]);
        link_runs.before(link != nullptr);
        const WalEntry<T>* logged = link != nullptr ? nullptr : &entries[entry++];
        size_t run_records = 0;
        if (link != nullptr && link->src != previous_source) {
          run_records = 1;
          while (i + run_records < ops.size()) {
            const auto* next = std::get_if<tx::Link>(&ops[i + run_records]);
            if (next == nullptr || next->src != link->src) break;
            ++run_records;
          }
        }
        previous_source = link != nullptr ? link->src : 0;
        try {
          // A link, the common record of a long buffer, is applied directly.
          if (link != nullptr) {
            Applier<T>{table, assignments[i].id, logged, run_records}(*link);
          } else {
            std::visit(Applier<T>{table, assignments[i].id, logged}, ops[i]);
          }
        } catch (const DatabaseError& e) {
          // The dry run is meant to make this impossible: the log now holds
          // a record the store lacks, which the next replay would apply. The
          // other records are still applied, and the commit does not report
          // success.
          log::logf(log::Level::Error, log::kTransaction,
                    "事务记录已写入 WAL 但应用失败 (Transaction record logged but not applied): #{}: {}", i,
                    e.message());
          if (!apply_error) apply_error = e;
        }
      }
      payload_run.reset();
      link_runs.finish();
    }
    table.maintain_quiver_after_commit(entries);
    if (apply_error) throw *apply_error;
  }
  guard.release();
  return ids;
}

template std::vector<NodeId> Database<float>::commit_tx(TxBuilder<float>);
template std::vector<NodeId> Database<F16>::commit_tx(TxBuilder<F16>);
template std::vector<NodeId> Database<uint64_t>::commit_tx(TxBuilder<uint64_t>);

}  // namespace zorvanedb
