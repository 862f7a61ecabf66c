/*
 * Reduces JSON payloads to 64-bit filter signatures, derives skew statistics from a sample of
 * matching nodes, and keeps the in-memory state that lets such results be reused. Cached
 * statistics and plans carry a stamp or generation, and a read whose current value differs is a
 * miss. The replacement log names the nodes whose payloads changed between two generations. The
 * caches and the sample slot lock their own mutex; the log takes no lock, so its callers must keep
 * writes and reads apart.
 */
#include "storage/memtable/payload_signature.hpp"

#include "common/siphash.hpp"

#include <algorithm>
#include <mutex>

namespace zorvanedb {

namespace {

constexpr double kTinyDenominator = 2.220446049250313e-16;  // 2^-52

// Walks the value keeping one path buffer: members extend it with ".key" and
// cut it back afterwards, so leaves cost no allocation beyond the buffer.
void add_bits(std::string& path, const Json& value, uint64_t& signature) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return;
    // Elements share the array's own path, without an index: {"a":{"b":[1,2]}} sets the bits of
    // "a.b:1" and "a.b:2". An empty array or object sets no bit.
    case Json::value_t::array:
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        add_bits(path, element, signature);
      }
      return;
    case Json::value_t::object: {
      const size_t base = path.size();
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (base != 0) path.push_back('.');
        path.append(key);
        add_bits(path, member, signature);
        path.resize(base);
      }
      return;
    }
    // The string goes in raw, without quotes, so the string "1" and the number 1 under one key
    // give the same text and the same bit.
    case Json::value_t::string: {
      const size_t base = path.size();
      path.push_back(':');
      path.append(value.get_ref<const Json::string_t&>());
      signature |= filter_signature_bit(path);
      path.resize(base);
      return;
    }
    default: {  // boolean and numbers: their JSON text
      const size_t base = path.size();
      path.push_back(':');
      json_dump_append(path, value);
      signature |= filter_signature_bit(path);
      path.resize(base);
      return;
    }
  }
}

}  // namespace

// Bits are OR-ed into the caller's signature, which must therefore be initialised; bits already
// set stay set.
void payload_signature_bits(std::string_view path, const Json& value, uint64_t& signature) {
  std::string buffer(path);
  add_bits(buffer, value, signature);
}

uint64_t payload_signature(const Json& payload) {
  uint64_t signature = 0;
  std::string buffer;
  add_bits(buffer, payload, signature);
  return signature;
}

// Samples the first s matches. With out-degrees 1 and 3, s1 is 4 and s2 is 10, so the sample
// fan-out is 10/4 = 2.5 and the mean degree 2; against a store average of 1 the degree skew is 2.
// Without edges or matches both skews keep their defaults.
FieldStats compute_field_stats(std::span<const NodeId> matches, const FieldStatsInputs& in) {
  const size_t s = std::min(matches.size(), kFieldStatsSampleLimit);
  FieldStats out;
  if (in.graph.edge_count != 0 && s != 0) {
    uint64_t s1 = 0;
    uint64_t s2 = 0;
    for (size_t i = 0; i < s; ++i) {
      const uint64_t d = in.out_degree_of ? in.out_degree_of(matches[i]) : 0;
      uint64_t sq;
      // Sums saturate instead of wrapping: a degree of 2^32 already overflows when squared, and a
      // wrapped sum would make a huge fan-out look small.
      if (__builtin_mul_overflow(d, d, &sq)) sq = UINT64_MAX;
      if (__builtin_add_overflow(s1, d, &s1)) s1 = UINT64_MAX;
      if (__builtin_add_overflow(s2, sq, &s2)) s2 = UINT64_MAX;
    }
    const double sample_fanout =
        s1 == 0 ? 0.0 : static_cast<double>(s2) / static_cast<double>(s1);
    double store_fanout = 1.0;
    if (in.edge_count > 0) {
      store_fanout = static_cast<double>(in.sum_sq_out_degree) / static_cast<double>(in.edge_count);
      // The floor keeps the divisions below from dividing by zero.
      if (store_fanout <= kTinyDenominator) store_fanout = kTinyDenominator;
    }
    double mean = in.graph.avg_out_degree;
    if (mean <= kTinyDenominator) mean = kTinyDenominator;
    out.degree_skew = std::max(0.0, (static_cast<double>(s1) / static_cast<double>(s)) / mean);
    out.fanout_skew = std::max(0.0, sample_fanout / store_fanout);
  }
  if (in.spread) {
    out.vector_density_skew = in.spread->first;
    out.sampled = std::min<uint64_t>(in.spread->second, s);
  } else {
    out.sampled = s;
  }
  out.generation = in.mutation_count;
  return out;
}

// ---- FieldStatsCache -----------------------------------------------------------

std::optional<FieldStats> FieldStatsCache::lookup(std::string_view field,
                                                  std::string_view value_text,
                                                  const SearchCacheStamp& current) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(std::pair<std::string_view, std::string_view>(field, value_text));
  // A stale entry is only reported as a miss, since the shared lock forbids erasing it; it stays
  // until insert overwrites it or clear runs.
  if (it == entries_.end() || !(it->second.stamp == current)) return std::nullopt;
  return it->second.stats;
}

void FieldStatsCache::insert(std::string field, std::string value_text,
                             const SearchCacheStamp& stamp, const FieldStats& stats) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::pair(std::move(field), std::move(value_text)), Entry{stamp, stats});
}

void FieldStatsCache::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

size_t FieldStatsCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// ---- PlanCache -----------------------------------------------------------------

std::optional<std::vector<CachedSearchPlanPtr>> PlanCache::load(uint64_t current_generation) const {
  std::shared_lock lock(mutex_);
  if (!plans_ || plans_->first != current_generation) return std::nullopt;
  return plans_->second;
}

void PlanCache::store(uint64_t generation, std::vector<CachedSearchPlanPtr> plans) {
  std::unique_lock lock(mutex_);
  // Replaces the whole held set without comparing generations, so one generation's plans are kept
  // at a time.
  plans_.emplace(generation, std::move(plans));
}

void PlanCache::clear() {
  std::unique_lock lock(mutex_);
  plans_.reset();
}

bool PlanCache::empty() const {
  std::shared_lock lock(mutex_);
  return !plans_.has_value();
}

// ---- PayloadReplacementLog -----------------------------------------------------

void PayloadReplacementLog::note(uint64_t generation, NodeId id) {
  if (entries_.size() < kPayloadReplacementLogSize) {
    entries_.emplace_back(generation, id);
    return;
  }
  // Once the log is full, next_ is the oldest entry and is overwritten first; until then it stays
  // 0.
  entries_[next_] = {generation, id};
  next_ = (next_ + 1) % kPayloadReplacementLogSize;
}

// An empty list means nothing was replaced, while nullopt means the log cannot tell. An id
// replaced twice is listed twice.
std::optional<std::vector<NodeId>> PayloadReplacementLog::replaced_between(uint64_t since, uint64_t now) const {
  if (now < since) return std::nullopt;
  if (now - since > entries_.size()) return std::nullopt;
  std::vector<NodeId> ids;
  ids.reserve(now - since);
  // Oldest to newest; the entries of (since, now] are the last now - since,
  // with consecutive generations.
  const size_t n = entries_.size();
  for (size_t k = n - (now - since); k < n; ++k) {
    // With n = 4, next_ = 1 and the range (10, 12], k runs over 2 and 3 and reads entries 3 and 0,
    // which must hold generations 11 and 12.
    const auto& [generation, id] = entries_[(next_ + k) % n];
    // A gap means some generation passed without a noted replacement, or its entry was
    // overwritten, so the list would be incomplete.
    if (generation != since + 1 + ids.size()) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

// ---- PlannerSampleSlot ---------------------------------------------------------

std::shared_ptr<PlannerSample> PlannerSampleSlot::take() const {
  std::lock_guard lock(mutex_);
  // Moving out empties the slot, so a second taker gets null until put is called again.
  return std::move(state_);
}

void PlannerSampleSlot::put(std::shared_ptr<PlannerSample> state) const {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void PlannerSampleSlot::clear() const {
  std::lock_guard lock(mutex_);
  state_.reset();
}

}  // namespace zorvanedb
