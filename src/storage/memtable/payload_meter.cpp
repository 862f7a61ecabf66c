#include "storage/memtable/payload_meter.hpp"

#include "common/check.hpp"

#include <limits>
#include <vector>

namespace zorvanedb {
namespace {

// The meters installed on this thread, innermost last. Nesting is shallow
// (a run and perhaps a nested run), so a small vector serves.
thread_local std::vector<PayloadMeter*> t_meters;

}  // namespace

void PayloadMeter::saturating_add_to(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = seen > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : seen + n;
  } while (!counter.compare_exchange_weak(seen, next, std::memory_order_relaxed));
}

PayloadMeter* current_payload_meter() { return t_meters.empty() ? nullptr : t_meters.back(); }

PayloadMeterScope::PayloadMeterScope(PayloadMeter* meter) {
  if (meter == nullptr) return;
  // The same meter twice on one thread would count each read twice.
  for (const PayloadMeter* m : t_meters) {
    if (m == meter) return;
  }
  t_meters.push_back(meter);
  installed_ = true;
}

PayloadMeterScope::~PayloadMeterScope() {
  if (!installed_) return;
  ZV_CHECK(!t_meters.empty(), "payload meter scopes ended out of order");
  t_meters.pop_back();
}

void payload_meters_note_lookup() {
  for (PayloadMeter* m : t_meters) m->add_lookups(1);
}

void payload_meters_note_lookups(uint64_t n) {
  for (PayloadMeter* m : t_meters) m->add_lookups(n);
}

void payload_meters_note_parsed(uint64_t bytes) {
  for (PayloadMeter* m : t_meters) m->add_parsed_bytes(bytes);
}

}  // namespace zorvanedb
