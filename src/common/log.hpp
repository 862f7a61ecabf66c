// Structured logging of ZorvaneDB.
//
// Events carry a level, a target (a module path such as
// "zorvanedb::storage::wal"), a message and named fields. Nothing is written
// until `init_logger()` has installed the process-wide subscriber; before
// that every event is dropped at the cost of one atomic load.
//
// `init_logger()`:
// - reads "NO_COLOR" (colours are off when it holds a non-empty value) and the
//   level filter variable "ZORVANEDB_LOG" at every call, but only the first
//   call's values take effect; a value that is not valid UTF-8 counts as unset;
// - the filter is a comma-separated list of directives: a level word
//   ("error", "warn", "info", "debug", "trace", "off") or "target=level"
//   ("zorvanedb::storage=debug"); a bare target enables every level for it;
//   a target matches itself and every target below it ("zorvanedb::storage"
//   matches "zorvanedb::storage::wal"), the longest matching target wins,
//   and a bare level sets the default. An invalid piece is reported with one
//   line on standard error and skipped; with no valid directive only ERROR
//   events are written;
// - writes one line per event to standard output: UTC timestamp, level,
//   target, message and fields; no thread or source location. A failed write
//   is reported on standard error and never reaches the emitting code;
// - the first call wins; later calls build the filter again (reporting
//   invalid pieces again) and drop it.
//
// Line layout (colours, when on, only mark the level word):
//   2026-12-12T02:40:57.123456Z  WARN zorvanedb::database: message a=1 b=x
// Field values are written as they are, without quoting.
//
// Threading: every function may be called from any thread. Lines are written
// whole, one at a time, and flushed at once.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets used across the system.
inline constexpr const char* kDatabase = "zorvanedb::database";
inline constexpr const char* kTransaction = "zorvanedb::database::transaction";
inline constexpr const char* kPipeline = "zorvanedb::database::pipeline";
inline constexpr const char* kWal = "zorvanedb::storage::wal";
inline constexpr const char* kFs = "zorvanedb::storage::fs";
inline constexpr const char* kMemtable = "zorvanedb::storage::memtable";
inline constexpr const char* kVecPool = "zorvanedb::storage::vec_pool";
inline constexpr const char* kPayloadStore = "zorvanedb::storage::payload_store";
inline constexpr const char* kGraphBlocks = "zorvanedb::storage::graph_blocks";
inline constexpr const char* kSnapshot = "zorvanedb::storage::snapshot";
inline constexpr const char* kCompaction = "zorvanedb::storage::compaction";
inline constexpr const char* kFileFormat = "zorvanedb::storage::file_format";
inline constexpr const char* kQuiver = "zorvanedb::index::quiver";
inline constexpr const char* kProperty = "zorvanedb::index::property";
inline constexpr const char* kText = "zorvanedb::index::text";
inline constexpr const char* kBindings = "zorvanedb::bindings::python";
inline constexpr const char* kHook = "zorvanedb::hook";

struct Field {
  std::string_view name;
  std::string value;
};

// A parsed directive ("zorvanedb::storage=debug" -> {"zorvanedb::storage", Debug}).
// `level` empty means "off".
struct Directive {
  std::string target;  // empty: the default for every target
  std::optional<Level> level;
};

struct ParsedFilter {
  std::vector<Directive> directives;
  std::vector<std::string> invalid;  // the pieces that did not parse
};

// Parses a filter value as described above (pure; used by init_logger).
// Level words are case-insensitive; a target is a module path (letters,
// digits and '_' in segments joined by "::"); blanks around a piece and
// around its "=" are ignored.
// When no piece is valid, `directives` is the single default {"", Error}.
ParsedFilter parse_filter(std::string_view spec);
// Would the filter let an event of this level and target through? The
// directive with the longest target that matches decides (the last one among
// equal targets); without one, the last default directive; without that, no.
bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One output line, without the line end, as the standard-output subscriber
// writes it (`colour` adds ANSI colour codes around the level word).
std::string format_event_line(std::chrono::system_clock::time_point when, Level level,
                              std::string_view target, std::string_view message,
                              std::span<const Field> fields, bool colour);

// True when a subscriber is installed and its filter lets the event through.
bool enabled(Level level, std::string_view target);

// Writes one event (checks `enabled` itself).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Installs the process-wide subscriber once; see the contract above.
void init_logger();

// For tests: record events in memory instead of writing them. Installs a
// capturing subscriber with the given filter (invalid pieces are ignored
// silently), replacing any subscriber; it counts as installed, so a later
// `init_logger` leaves it in place. `take_captured_for_tests` returns and
// clears what the latest capturing subscriber recorded.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
void install_capture_for_tests(std::string_view filter_spec);
std::vector<CapturedEvent> take_captured_for_tests();

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zorvanedb::log
