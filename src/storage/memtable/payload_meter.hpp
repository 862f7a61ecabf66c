// PayloadMeter: the payload reads of one piece of work (a query pipeline
// run), counted apart from the store's shared counters.
//
// A PayloadStore counts every lookup and every parsed byte in counters that
// all readers of the store share. A meter counts only the reads made on
// threads it is installed on: PayloadMeterScope installs it on the current
// thread for the scope's lifetime, and the payload store raises the
// installed meter wherever it raises its own lookup and parsed-byte
// counters. Work handed to other threads carries the meter along by
// installing it there too (current_payload_meter() on the handing thread,
// a PayloadMeterScope in the task).
//
// A scope installed while another meter is installed chains to it: reads
// then raise both, so an enclosing run still sees the reads of a nested
// one.
//
// Counters saturate at the largest u64 and only grow. Threading: the
// counters are atomic, so any number of threads may raise one meter; the
// installation is per thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorvanedb {

class PayloadMeter {
 public:
  PayloadMeter() = default;
  PayloadMeter(const PayloadMeter&) = delete;
  PayloadMeter& operator=(const PayloadMeter&) = delete;

  uint64_t lookups() const { return lookups_.load(std::memory_order_relaxed); }
  uint64_t parsed_bytes() const { return parsed_bytes_.load(std::memory_order_relaxed); }

  void add_lookups(uint64_t n) { saturating_add_to(lookups_, n); }
  void add_parsed_bytes(uint64_t n) { saturating_add_to(parsed_bytes_, n); }

 private:
  static void saturating_add_to(std::atomic<uint64_t>& counter, uint64_t n);

  std::atomic<uint64_t> lookups_{0};
  std::atomic<uint64_t> parsed_bytes_{0};
};

// The meter installed on this thread, or null.
PayloadMeter* current_payload_meter();

// Installs `meter` (null installs nothing new) on the current thread until
// the scope ends, chained to the meter installed before it.
class PayloadMeterScope {
 public:
  explicit PayloadMeterScope(PayloadMeter* meter);
  ~PayloadMeterScope();
  PayloadMeterScope(const PayloadMeterScope&) = delete;
  PayloadMeterScope& operator=(const PayloadMeterScope&) = delete;

 private:
  bool installed_ = false;
};

// Called by the payload store wherever its own counters grow: raises every
// meter installed on the current thread.
void payload_meters_note_lookup();
void payload_meters_note_lookups(uint64_t n);
void payload_meters_note_parsed(uint64_t bytes);

}  // namespace zorvanedb
