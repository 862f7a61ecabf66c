#include "query/run/property_lookup.hpp"

#include "common/saturating.hpp"
#include "query/run/stage_parallel.hpp"

#include <algorithm>
#include <atomic>

namespace zorvanedb::zql {
namespace {

// Live ids are scanned in batches of this many: the pool splits a batch,
// and a scan that runs out of reads stops at the end of the current batch
// without having copied the whole id set.
constexpr size_t kScanBatch = 65536;
constexpr uint64_t kScanGrain = 512;

// The shared read allowance of one scan: a piece claims tickets for its
// whole range at once and reads only the claimed ones below the allowance,
// so the scan makes exactly min(ids, allowance) reads at any thread count.
struct ReadTickets {
  uint64_t allowance = 0;
  std::atomic<uint64_t> taken{0};
  // How many of the next `n` reads are allowed.
  uint64_t claim(uint64_t n) {
    const uint64_t first = taken.fetch_add(n, std::memory_order_relaxed);
    return first >= allowance ? 0 : std::min(n, allowance - first);
  }
  bool exhausted() const { return taken.load(std::memory_order_relaxed) >= allowance; }
};

bool payload_field_equals(const PayloadStore& payloads, NodeId id, std::string_view field, const Json& value) {
  const PayloadRef payload = payloads.get(id);
  if (payload == nullptr || !payload->is_object()) return false;
  const auto it = payload->find(field);
  return it != payload->end() && json_strict_equal(*it, value);
}

// Matching ids of batch[range], in batch order.
class MatchScan {
 public:
  MatchScan(const PayloadStore& payloads, std::string_view field, const Json& value, const std::vector<NodeId>& batch,
            ReadTickets& tickets)
      : payloads_(payloads), field_(field), value_(value), batch_(batch), tickets_(tickets) {}
  MatchScan(MatchScan& other, oneapi::tbb::split)
      : payloads_(other.payloads_), field_(other.field_), value_(other.value_), batch_(other.batch_),
        tickets_(other.tickets_) {}

  void operator()(const ScanRange& r) {
    const uint64_t end = r.begin() + tickets_.claim(r.size());
    for (uint64_t i = r.begin(); i < end; ++i) {
      const NodeId id = batch_[static_cast<size_t>(i)];
      if (payload_field_equals(payloads_, id, field_, value_)) matches_.push_back(id);
    }
  }
  void join(MatchScan& right) { matches_.insert(matches_.end(), right.matches_.begin(), right.matches_.end()); }
  std::vector<NodeId>& matches() { return matches_; }

 private:
  const PayloadStore& payloads_;
  std::string_view field_;
  const Json& value_;
  const std::vector<NodeId>& batch_;
  ReadTickets& tickets_;
  std::vector<NodeId> matches_;
};

}  // namespace

NodeSet PropertyLookupStage::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  PayloadMeterScope meter_scope(&context.payload_meter);
  std::optional<std::vector<NodeId>> ids = context.store.property_indexes().hash_lookup(field_, value_);
  if (!ids) {
    ids.emplace();
    ReadTickets tickets;
    const uint64_t used = context.payload_meter.lookups();
    tickets.allowance = used > context.max_payload_lookups ? 0 : saturating_add(context.max_payload_lookups - used, 1);
    const uint64_t threads = context.stage_threads(context.store.node_count());
    const PayloadStore& payloads = context.store.payloads();
    if (threads <= 1) {
      uint64_t reads = 0;
      for (const NodeId id : context.store.live_ids()) {
        if (reads++ == tickets.allowance) break;
        if (payload_field_equals(payloads, id, field_, value_)) ids->push_back(id);
      }
    } else {
      std::vector<NodeId> batch;
      auto flush = [&] {
        MatchScan scan(payloads, field_, value_, batch, tickets);
        stage_reduce(threads, &context.payload_meter, batch.size(), kScanGrain, scan);
        ids->insert(ids->end(), scan.matches().begin(), scan.matches().end());
        batch.clear();
      };
      for (const NodeId id : context.store.live_ids()) {
        if (tickets.exhausted()) break;
        batch.push_back(id);
        if (batch.size() == kScanBatch) flush();
      }
      if (!batch.empty() && !tickets.exhausted()) flush();
    }
  }
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  rows.reserve(ids->size());
  for (const NodeId id : *ids) {
    CandidateRow row;
    row.node_id = id;
    row.edit_extras().property_score = Score{1.0f, ScoreGrade::High};
    row.edit_extras().matched_property = MatchedProperty{field_, value_};
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zorvanedb::zql
