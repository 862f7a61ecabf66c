/*
 * Turns log events into text lines on standard output or into records kept in memory for tests,
 * after a filter by level and target. An event goes from emit to the subscriber held in one global
 * atomic pointer, which tests it against its directives before recording it. The output subscriber
 * formats the whole line itself and uses spdlog only to serialise and write it. Until init_logger
 * or install_capture_for_tests has installed a subscriber, events are dropped. Directives come
 * from parse_filter and are fixed when a subscriber is built, so threads can read them without a
 * lock.
 */
#include "common/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace zorvanedb::log {

namespace {

// ---- the installed subscriber -------------------------------------------------

class Subscriber {
 public:
  // The maximum is taken over every directive whatever its target, so it can only be too generous,
  // never too strict. With "warn,a::b=debug" it is Debug: a Trace event is refused at once, while
  // a Debug event for another target still goes to filter_allows.
  explicit Subscriber(std::vector<Directive> directives) : directives_(std::move(directives)) {
    for (const Directive& d : directives_) {
      if (d.level) highest_ = std::max(highest_, static_cast<uint8_t>(*d.level));
    }
  }
  virtual ~Subscriber() = default;

  bool allows(Level level, std::string_view target) const {
    // Most events on hot paths are more verbose than anything the filter
    // lets through; they are refused without looking at targets.
    if (static_cast<uint8_t>(level) > highest_) return false;
    return filter_allows(directives_, level, target);
  }

  virtual void record(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields) = 0;

 private:
  std::vector<Directive> directives_;
  uint8_t highest_ = 0;  // the most verbose level any directive enables
};

// The process's standard output, one whole line at a time under the sink's
// lock, flushed after each line. A failed write is thrown to the logger,
// whose error handler reports it on standard error; the caller never sees it.
class StdoutLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so lines from several threads cannot interleave.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    // The flush comes first in the condition so that it also runs after a short write.
    if (std::fflush(stdout) != 0 || !written) {
      // errno is saved before any further call can change it.
      int err = errno;
      std::clearerr(stdout);
      throw spdlog::spdlog_ex("failed writing a log line to standard output", err);
    }
  }
  void flush_() override { std::fflush(stdout); }
};

// Writes each event as one line to the process's standard output.
class StdoutSubscriber final : public Subscriber {
 public:
  StdoutSubscriber(std::vector<Directive> directives, bool colour)
      : Subscriber(std::move(directives)), colour_(colour) {
    auto sink = std::make_shared<StdoutLineSink>();
    // The text arrives complete with time and level, so the pattern passes it through and adds
    // only the line end.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::utc, std::string("\n")));
    logger_ = std::make_shared<spdlog::logger>("zorvanedb", std::move(sink));
    // A new spdlog logger starts at info and would drop debug and trace events that the directives
    // had already let through.
    logger_->set_level(spdlog::level::trace);
  }

  void record(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) override {
    std::string line = format_event_line(std::chrono::system_clock::now(), level, target,
                                         message, std::span<const Field>(fields.begin(), fields.size()),
                                         colour_);
    // Passing a string view selects the overload that takes the text as it is, so braces inside a
    // message are not read as format placeholders.
    logger_->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  static spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
      case Level::Error: return spdlog::level::err;
      case Level::Warn: return spdlog::level::warn;
      case Level::Info: return spdlog::level::info;
      case Level::Debug: return spdlog::level::debug;
      case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
  }

  bool colour_;
  std::shared_ptr<spdlog::logger> logger_;
};

class CaptureSubscriber final : public Subscriber {
 public:
  using Subscriber::Subscriber;

  void record(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) override {
    CapturedEvent event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const Field& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
    // The event is copied in full before the lock is taken, which keeps allocation of its strings
    // outside the critical section. The copies are needed because the views are only borrowed from
    // the caller.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  // Hands over the events gathered so far and leaves an empty list, so a second call returns only
  // what was recorded in between.
  std::vector<CapturedEvent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Installation state of init_logger: 0 none, 1 being installed, 2 installed.
constexpr uint8_t kNone = 0;
constexpr uint8_t kInstalling = 1;
constexpr uint8_t kInstalled = 2;
// Leaves kNone at most once and never returns to it; init_logger uses that step to let a single
// caller install.
std::atomic<uint8_t> g_state{kNone};

// The subscriber in force. Subscribers are never freed: another thread may
// still be inside one that a test capture has replaced.
std::atomic<Subscriber*> g_subscriber{nullptr};
// The same object that g_subscriber receives, kept under its own type so that its events can be
// taken out later.
std::atomic<CaptureSubscriber*> g_capture{nullptr};

// ---- filter parsing -------------------------------------------------------------

bool equals_ignore_case(std::string_view a, std::string_view lower_word) {
  if (a.size() != lower_word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Reads a level word into `level` (nullopt for "off"); false when the word
// is not a level.
bool parse_level_word(std::string_view word, std::optional<Level>& level) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, value] : kWords) {
    if (equals_ignore_case(word, name)) {
      level = value;
      return true;
    }
  }
  if (equals_ignore_case(word, "off")) {
    level.reset();
    return true;
  }
  return false;
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A module path: non-empty segments of identifier characters joined by "::".
bool is_module_path(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && is_ident_char(s[i])) ++i;
    // An empty segment is refused here, which covers a leading "::", a trailing one as in "a::",
    // and "a::::b".
    if (i == start) return false;
    if (i == s.size()) return true;
    if (s.compare(i, 2, "::") != 0) return false;
    i += 2;
  }
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A directive covers its own target and everything below it, but only at a segment boundary:
// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool target_covers(std::string_view directive_target, std::string_view target) {
  if (target.size() < directive_target.size()) return false;
  if (target.compare(0, directive_target.size(), directive_target) != 0) return false;
  return target.size() == directive_target.size() ||
         target.compare(directive_target.size(), 2, "::") == 0;
}

// Environment values that are not valid UTF-8 count as unset.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past it.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by the length; anything lower is an
    // overlong form. The bytes C3 A9 give 3 * 64 + 41 = 0xE9, which is at least 0x80 and passes;
    // C0 80 gives 0 and fails. Surrogates and values above 0x10FFFF are refused too.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  std::string_view s(v);
  return valid_utf8(s) ? s : std::string_view();
}

// Replaced subscribers stay reachable here (and alive) for the whole process.
void install(Subscriber* subscriber) {
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<Subscriber*>();
  // The exchange gives each replaced subscriber to exactly one caller, and its release half
  // publishes the fully built new one to threads that load the pointer with acquire.
  Subscriber* old = g_subscriber.exchange(subscriber, std::memory_order_acq_rel);
  if (old != nullptr) {
    std::lock_guard<std::mutex> lock(retired_mutex);
    retired->push_back(old);
  }
}

}  // namespace

// ---- public functions -------------------------------------------------------------

ParsedFilter parse_filter(std::string_view spec) {
  // Splits at commas and sorts each trimmed piece into a directive or an invalid text; empty
  // pieces are skipped. "info, a::b=debug, x=loud" yields Info for all targets, Debug for a::b,
  // and "x=loud" as invalid.
  ParsedFilter out;
  while (true) {
    size_t comma = spec.find(',');
    std::string_view piece = trim(spec.substr(0, comma));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      bool ok = false;
      std::optional<Level> level;
      if (eq == std::string_view::npos) {
        // Level words are tried before module paths, so a bare "debug" sets the general level and
        // never names a target. A bare path enables everything for that target.
        if (parse_level_word(piece, level)) {
          out.directives.push_back({std::string(), level});
          ok = true;
        } else if (is_module_path(piece)) {
          out.directives.push_back({std::string(piece), Level::Trace});
          ok = true;
        }
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        // The split is at the first '=', so "a=b=info" fails because "b=info" is no level word,
        // and "=info" fails because an empty target is no module path.
        if (parse_level_word(trim(piece.substr(eq + 1)), level) && is_module_path(target)) {
          out.directives.push_back({std::string(target), level});
          ok = true;
        }
      }
      if (!ok) out.invalid.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Applies when nothing usable was given. "off" does not end up here, since it adds a directive
  // without a level.
  if (out.directives.empty()) out.directives.push_back({std::string(), Level::Error});
  return out;
}

// The longest covering target decides alone, whatever the order of the directives; those without a
// target count only when none covers. With "warn,a=off,a::b=debug", a Debug event for a::b::c
// passes, an Error for a::x is refused, and other targets get Warn. Among equals the later
// directive wins.
bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target) {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const Directive& d : directives) {
    if (d.target.empty()) {
      fallback = &d;
    } else if (target_covers(d.target, target) &&
               (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  const Directive* chosen = best != nullptr ? best : fallback;
  if (chosen == nullptr || !chosen->level) return false;
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(*chosen->level);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string format_event_line(std::chrono::system_clock::time_point when, Level level,
                              std::string_view target, std::string_view message,
                              std::span<const Field> fields, bool colour) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(when);
  // floor rounds down even for times before 1970, which keeps the time of day from going negative.
  // For 90,061.5 seconds after the epoch the day is 1970-01-02 and the rest prints as
  // 01:01:01.500000.
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{micros - day};

  std::string line;
  line.reserve(64 + target.size() + message.size());
  auto out = std::back_inserter(line);
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                 tod.subseconds().count());
  if (colour) {
    const char* code = "";
    switch (level) {
      case Level::Error: code = "\x1b[31m"; break;
      case Level::Warn: code = "\x1b[33m"; break;
      case Level::Info: code = "\x1b[32m"; break;
      case Level::Debug: code = "\x1b[34m"; break;
      case Level::Trace: code = "\x1b[35m"; break;
    }
    fmt::format_to(out, "{}{:>5}\x1b[0m ", code, level_name(level));
  } else {
    // Names are padded to five characters, the length of the longest, so that targets line up.
    fmt::format_to(out, "{:>5} ", level_name(level));
  }
  line.append(target);
  line += ": ";
  line.append(message);
  // With an empty message the first field follows ": " directly, without a second space.
  bool first = message.empty();
  for (const Field& f : fields) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(f.name);
    line.push_back('=');
    line.append(f.value);
  }
  return line;
}

bool enabled(Level level, std::string_view target) {
  // The loaded pointer stays valid after a replacement because subscribers are never freed, so no
  // lock is needed here or in emit.
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr || !s->allows(level, target)) return;
  try {
    s->record(level, target, message, fields);
  } catch (...) {
    // A failed write never reaches the code that logged; the sink reports
    // its own write errors on standard error.
  }
}

void init_logger() {
  std::string_view no_color = env_text("NO_COLOR");
  // Colour is on when the variable is unset or empty; any other valid text turns it off, even "0".
  const bool colour = no_color.empty();
  ParsedFilter filter = parse_filter(env_text("ZORVANEDB_LOG"));
  for (const std::string& piece : filter.invalid) {
    std::fprintf(stderr, "ignoring invalid log directive '%s'\n", piece.c_str());
  }
  std::fflush(stderr);

  // The subscriber is built before the installation is attempted, so a later
  // call reports invalid pieces again and then drops what it built.
  auto subscriber = std::make_unique<StdoutSubscriber>(std::move(filter.directives), colour);
  uint8_t expected = kNone;
  // Only the first caller gets past this point. A capture installed earlier also fills the state,
  // so a later init_logger leaves the capture in force.
  if (!g_state.compare_exchange_strong(expected, kInstalling, std::memory_order_acq_rel)) return;
  install(subscriber.release());
  g_state.store(kInstalled, std::memory_order_release);
}

void install_capture_for_tests(std::string_view filter_spec) {
  auto* capture = new CaptureSubscriber(parse_filter(filter_spec).directives);
  // Stored before install, so that by the time events can reach the new capture,
  // take_captured_for_tests already looks at it.
  g_capture.store(capture, std::memory_order_release);
  install(capture);
  g_state.store(kInstalled, std::memory_order_release);
}

// Reads the most recently installed capture only; events still held by an earlier one are no
// longer returned. Without a capture the result is empty.
std::vector<CapturedEvent> take_captured_for_tests() {
  CaptureSubscriber* capture = g_capture.load(std::memory_order_acquire);
  if (capture == nullptr) return {};
  return capture->take();
}

}  // namespace zorvanedb::log
