/*
 * Checks the log module from four sides: the one-time installation of the real subscriber, filter
 * parsing and matching, the capturing subscriber, and the text of a line. For the first,
 * run_child() starts the test binary again with chosen environment variables; there the
 * initializer of g_is_child runs child_body() and exits, and the parent matches the exit status
 * and the output streams. The capture tests share one process-wide subscriber, so they install
 * their own filter and read events by draining it. The remaining tests run tables of inputs
 * through parse_filter(), filter_allows() and format_event_line().
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvanedb::log {
namespace {

// ---- the child process of LogInitProcess ----------------------------------------
//
// When the test binary is started with this variable set, it runs the body
// below before main and exits: a fresh process is the only place where the
// once-per-process installation of the real subscriber can be observed.

constexpr const char* kChildVar = "ZORVANEDB_LOG_TEST_CHILD";
constexpr int kChildThreads = 4;
constexpr int kChildLinesPerThread = 200;

void child_body() {
  std::printf("enabled-before-init=%d\n", enabled(Level::Error, kDatabase) ? 1 : 0);
  std::fflush(stdout);
  // No subscriber is installed yet, so even an error is dropped; the parent checks that this text
  // is absent.
  emit(Level::Error, kDatabase, "before init");

  init_logger();
  emit(Level::Debug, kDatabase, "first", {{"n", "1"}, {"path", "/tmp/a b"}});
  emit(Level::Error, kWal, "failure", {{"code", "7"}});
  emit(Level::Trace, kDatabase, "trace hidden");
  emit(Level::Info, "other::thing", "info other");

  // A second call with another filter and colour setting changes nothing.
  setenv("ZORVANEDB_LOG", "error,second=loud", 1);
  // An empty NO_COLOR leaves colours on, so if the second init_logger() took effect, a run started
  // with NO_COLOR=1 would print escape codes from here on. The environment is changed before the
  // threads start, since setenv() may not run beside other threads reading it.
  setenv("NO_COLOR", "", 1);
  init_logger();
  // Debug passes the first test's filter but not "error", so the line shows which of the two is in
  // force.
  emit(Level::Debug, kDatabase, "after second");

  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kChildLinesPerThread; ++i) {
        emit(Level::Warn, kPipeline, "thread line",
             {{"t", std::to_string(t)}, {"i", std::to_string(i)}, {"pad", std::string(200, 'p')}});
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// In the parent the variable is not set and the result is false. In the child the initializer does
// not return, so GoogleTest does not start. Variables further down this file that need dynamic
// initialization are not ready when child_body() runs.
[[maybe_unused]] const bool g_is_child = [] {
  if (std::getenv(kChildVar) == nullptr) return false;
  child_body();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit() neither flushes stdio nor runs destructors, which is why both streams are flushed
  // first.
  _exit(0);
}();

struct ChildOutput {
  // Stays -1 when the child could not be started or waited for. Its low seven bits are then all
  // set, which WIFEXITED does not take for a normal exit, so the tests stop at their first
  // assertion.
  int status = -1;
  std::string out;
  std::string err;
};

// The name is removed at once, and the file lives until its last descriptor is closed, so nothing
// stays in /tmp. O_CLOEXEC keeps this descriptor from passing to the child; the copies made with
// dup2 do not inherit the flag. Returns -1 on failure.
int temp_fd() {
  char path[] = "/tmp/zorvanedb_log_test_XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd >= 0) unlink(path);
  return fd;
}

std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  // The child wrote through a duplicate that shares this descriptor's offset, which now stands at
  // the end; without the rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs this binary as the child with the given variables set (a nullopt
// value removes the variable).
ChildOutput run_child(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars,
                      const char* stdout_path = nullptr) {
  ChildOutput result;
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return result;
  exe[len] = '\0';

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = name == kChildVar;
    for (const auto& [n, v] : vars) overridden = overridden || n == name;
    // Inherited entries that vars replaces or removes are left out first: two entries of one name
    // would leave it open which one getenv() finds.
    if (!overridden) env_strings.push_back(entry);
  }
  env_strings.push_back(std::string(kChildVar) + "=1");
  for (const auto& [n, v] : vars) {
    // {"NO_COLOR", ""} becomes "NO_COLOR=", set but empty, while a nullopt adds nothing and leaves
    // the variable unset.
    if (v) env_strings.push_back(n + "=" + *v);
  }
  std::vector<char*> envp;
  // The pointers lead into env_strings, which must stay unchanged and alive until posix_spawn()
  // has returned.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Should the child not take its path, it runs no test.
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {exe, filter.data(), nullptr};

  // Files rather than pipes, because the output is read only after the child has exited. The 800
  // padded lines make over 160000 bytes, and a child blocked on a full pipe would never exit.
  int out_fd = temp_fd();
  int err_fd = temp_fd();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path != nullptr) {
    // Opened without O_CREAT, so the path must exist; out then stays empty.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) result.status = status;
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
  }
  close(out_fd);
  close(err_fd);
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts matches that do not overlap, as the search resumes behind each match: "aa" occurs twice
// in "aaaa". An empty needle would not advance, so it must not be passed.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

const char* kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(LogInitProcess, FirstCallWinsWithPlainLines) {
  ChildOutput child = run_child({{"ZORVANEDB_LOG", "debug,bad=loud"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << "status " << child.status << "\nstdout:\n" << child.out << "\nstderr:\n" << child.err;

  EXPECT_NE(child.out.find("enabled-before-init=0\n"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("before init"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find('\x1b'), std::string::npos) << "colours despite NO_COLOR";

  const std::vector<std::string> lines = lines_of(child.out);
  auto has_line = [&](const std::string& pattern) {
    std::regex re(std::string("^") + kStamp + pattern + "$");
    for (const std::string& l : lines) {
      if (std::regex_match(l, re)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_line(" DEBUG zorvanedb::database: first n=1 path=/tmp/a b")) << child.out;
  EXPECT_TRUE(has_line(" ERROR zorvanedb::storage::wal: failure code=7")) << child.out;
  // Levels are right-aligned to five characters, so INFO follows two spaces where ERROR and DEBUG
  // follow one.
  EXPECT_TRUE(has_line("  INFO other::thing: info other")) << child.out;
  EXPECT_EQ(child.out.find("trace hidden"), std::string::npos);
  // The second call's "error" filter did not replace the first one.
  EXPECT_TRUE(has_line(" DEBUG zorvanedb::database: after second")) << child.out;

  // Lines from several threads arrive whole.
  std::regex thread_line(std::string("^") + kStamp +
                         R"(  WARN zorvanedb::database::pipeline: thread line t=\d i=\d+ pad=p{200}$)");
  int whole = 0;
  for (const std::string& l : lines) whole += std::regex_match(l, thread_line) ? 1 : 0;
  EXPECT_EQ(whole, kChildThreads * kChildLinesPerThread);
  // 800 whole lines and 800 occurrences together show that no line was lost, doubled or torn; a
  // torn one would still count here but not in whole.
  EXPECT_EQ(count_of(child.out, "thread line"), static_cast<size_t>(kChildThreads * kChildLinesPerThread));

  // Each call reports its own invalid pieces, the dropped second one too.
  EXPECT_EQ(count_of(child.err, "ignoring invalid log directive 'bad=loud'\n"), 1u) << child.err;
  EXPECT_EQ(count_of(child.err, "ignoring invalid log directive 'second=loud'\n"), 1u) << child.err;
  EXPECT_EQ(lines_of(child.err).size(), 2u) << child.err;
}

TEST(LogInitProcess, DefaultFilterIsErrorOnlyAndEmptyNoColorKeepsColours) {
  ChildOutput child = run_child({{"ZORVANEDB_LOG", std::nullopt}, {"NO_COLOR", ""}});
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << "status " << child.status << "\nstdout:\n" << child.out << "\nstderr:\n" << child.err;
  const std::vector<std::string> lines = lines_of(child.out);
  // The space stays outside the escape codes here, since ERROR fills the five columns by itself.
  std::regex error_line(std::string("^") + kStamp +
                        " \x1b\\[31mERROR\x1b\\[0m zorvanedb::storage::wal: failure code=7$");
  bool found = false;
  for (const std::string& l : lines) found = found || std::regex_match(l, error_line);
  EXPECT_TRUE(found) << child.out;
  // Four of these were logged below error level; "before init" was an error but came before the
  // subscriber.
  for (const char* absent : {"first", "info other", "after second", "thread line", "before init"}) {
    EXPECT_EQ(child.out.find(absent), std::string::npos) << absent;
  }
  // Only the second call had an invalid piece to report.
  EXPECT_EQ(child.err, "ignoring invalid log directive 'second=loud'\n");
}

TEST(LogInitProcess, WriteErrorsGoToStandardError) {
  // Writes to this Linux device fail with ENOSPC, as on a full disk; the test is skipped where it
  // does not exist or cannot be written.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ChildOutput child = run_child({{"ZORVANEDB_LOG", "info"}, {"NO_COLOR", "1"}}, "/dev/full");
  // The events that could not be written did not disturb the program.
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << "status " << child.status << "\nstderr:\n" << child.err;
  EXPECT_NE(child.err.find("failed writing a log line to standard output"), std::string::npos)
      << child.err;
}

// ---- directive parsing and filtering --------------------------------------------

std::string describe(const std::vector<Directive>& ds) {
  std::string s;
  for (const Directive& d : ds) {
    if (!s.empty()) s += ",";
    // An empty target is the default directive, written as "*", and a directive without a level
    // means off: "zorvanedb::storage=debug,info" reads back as "zorvanedb::storage=DEBUG,*=INFO".
    s += d.target.empty() ? "*" : d.target;
    s += "=";
    s += d.level ? std::string(level_name(*d.level)) : "OFF";
  }
  return s;
}

std::string describe(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += "[" + p + "]";
  return s;
}

TEST(LogFilter, ParseTable) {
  struct Case {
    const char* spec;
    const char* directives;
    const char* invalid;
  };
  // The rows fix these rules: pieces are split at commas and trimmed, blank ones are ignored, a
  // lone level name in any case is a default, and a lone path gets TRACE. Invalid pieces are
  // reported as written. "*=ERROR" is added only when no valid directive remains: "xyz=loud"
  // yields it, "xyz=loud,info" does not, nor does "zorvanedb".
  const Case cases[] = {
      {"", "*=ERROR", ""},
      {",, ,", "*=ERROR", ""},
      {"debug", "*=DEBUG", ""},
      {"WARN", "*=WARN", ""},
      {"Trace", "*=TRACE", ""},
      {"off", "*=OFF", ""},
      {"zorvanedb::storage=debug,info", "zorvanedb::storage=DEBUG,*=INFO", ""},
      {" zorvanedb = info , ,warn", "zorvanedb=INFO,*=WARN", ""},
      {"zorvanedb", "zorvanedb=TRACE", ""},
      {"zorvanedb::storage=OFF", "zorvanedb::storage=OFF", ""},
      {"my_crate2::a_b=warn", "my_crate2::a_b=WARN", ""},
      {"xyz=loud,info", "*=INFO", "[xyz=loud]"},
      {"xyz=loud", "*=ERROR", "[xyz=loud]"},
      {"a:b=info,::a=info,a::=info,a::::b=info,=info,a=,a-b,a b,a[s]=debug,a=debug=x,info",
       "*=INFO", "[a:b=info][::a=info][a::=info][a::::b=info][=info][a=][a-b][a b][a[s]=debug][a=debug=x]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    ParsedFilter f = parse_filter(c.spec);
    EXPECT_EQ(describe(f.directives), c.directives);
    EXPECT_EQ(describe(f.invalid), c.invalid);
  }
}

TEST(LogFilter, AllowsTable) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool allowed;
  };
  // Matching first picks one directive, by longest path and then by latest position, and just that
  // one decides. For "zorvanedb::storage=off,trace" and zorvanedb::storage::wal the storage
  // directive is chosen, so even an error is refused although the default is trace.
  const Case cases[] = {
      // No directive: errors only, for every target.
      {"", Level::Error, "zorvanedb::database", true},
      {"", Level::Error, "anything", true},
      {"", Level::Warn, "zorvanedb::database", false},
      // A target covers itself and the paths below it, not longer names.
      {"zorvanedb::storage=debug,info", Level::Debug, "zorvanedb::storage", true},
      {"zorvanedb::storage=debug,info", Level::Debug, "zorvanedb::storage::wal", true},
      {"zorvanedb::storage=debug,info", Level::Trace, "zorvanedb::storage::wal", false},
      {"zorvanedb::storage=debug,info", Level::Debug, "zorvanedb::storagex", false},
      {"zorvanedb::storage=debug,info", Level::Info, "zorvanedb::storagex", true},
      {"zorvanedb::storage=debug,info", Level::Debug, "zorvanedb::database", false},
      {"zorvanedb::storage=debug,info", Level::Debug, "zorvanedb", false},
      // The longest matching target wins, whatever the order.
      {"zorvanedb=warn,zorvanedb::storage::wal=trace", Level::Trace, "zorvanedb::storage::wal", true},
      {"zorvanedb::storage::wal=trace,zorvanedb=warn", Level::Trace, "zorvanedb::storage::wal", true},
      {"zorvanedb::storage::wal=trace,zorvanedb=warn", Level::Info, "zorvanedb::storage::fs", false},
      {"zorvanedb::storage::wal=trace,zorvanedb=warn", Level::Warn, "zorvanedb::storage::fs", true},
      {"zorvanedb::storage::wal=trace,zorvanedb=warn", Level::Trace, "zorvanedb::storage::wal_x", false},
      {"zorvanedb=error,zorvanedb::storage=off", Level::Error, "zorvanedb::storage::wal", false},
      {"zorvanedb=error,zorvanedb::storage=off", Level::Error, "zorvanedb::index", true},
      // Without a default, other targets get nothing.
      {"zorvanedb::storage=debug", Level::Error, "zorvanedb::database", false},
      {"zorvanedb::storage=debug", Level::Error, "zorvanedb::storage::wal", true},
      // A bare target enables every level for it.
      {"zorvanedb", Level::Trace, "zorvanedb::index::text", true},
      {"zorvanedb", Level::Error, "other", false},
      // Off, as a default and under a target.
      {"off", Level::Error, "zorvanedb::database", false},
      {"zorvanedb::storage=off,trace", Level::Error, "zorvanedb::storage::wal", false},
      {"zorvanedb::storage=off,trace", Level::Trace, "zorvanedb::database", true},
      // The later of two defaults, and of two equal targets, applies.
      {"warn,debug", Level::Debug, "x", true},
      {"debug,warn", Level::Debug, "x", false},
      {"a=debug,a=error", Level::Warn, "a::b", false},
      // An invalid piece is skipped, the rest applies.
      {"xyz=loud,warn", Level::Warn, "zorvanedb::database", true},
      {"xyz=loud,warn", Level::Info, "zorvanedb::database", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(level_name(c.level)) + " / " + c.target);
    EXPECT_EQ(filter_allows(parse_filter(c.spec).directives, c.level, c.target), c.allowed);
  }
  // An empty list refuses even errors: the error default comes from parse_filter(), not from the
  // matching.
  EXPECT_FALSE(filter_allows({}, Level::Error, "zorvanedb"));
}

// ---- the capturing subscriber ---------------------------------------------------

TEST(LogCapture, ReceivesFilteredEventsWithFields) {
  install_capture_for_tests("zorvanedb::storage=debug,warn");
  take_captured_for_tests();

  EXPECT_TRUE(enabled(Level::Debug, kWal));
  EXPECT_FALSE(enabled(Level::Trace, kWal));
  EXPECT_FALSE(enabled(Level::Info, kDatabase));
  EXPECT_TRUE(enabled(Level::Warn, kDatabase));

  emit(Level::Debug, kWal, "flushed", {{"bytes", "4096"}, {"path", "/tmp/x y"}});
  emit(Level::Debug, kDatabase, "hidden");
  emit(Level::Warn, kDatabase, "slow");
  // This passes at info because kMemtable is covered by the storage directive too. 1.25 is exact
  // in binary, so rounding to one decimal is a tie and goes to the even digit, 1.2.
  logf(Level::Info, kMemtable, "{} nodes in {:.1f} ms", 3, 1.25);
  logf(Level::Info, kDatabase, "hidden {}", 1);

  std::vector<CapturedEvent> events = take_captured_for_tests();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, kWal);
  EXPECT_EQ(events[0].message, "flushed");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].fields, (Fields{{"bytes", "4096"}, {"path", "/tmp/x y"}}));
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_EQ(events[1].message, "slow");
  EXPECT_TRUE(events[1].fields.empty());
  EXPECT_EQ(events[2].level, Level::Info);
  EXPECT_EQ(events[2].target, kMemtable);
  EXPECT_EQ(events[2].message, "3 nodes in 1.2 ms");

  EXPECT_TRUE(take_captured_for_tests().empty());
}

TEST(LogCapture, ReplacingTheCaptureAppliesTheNewFilter) {
  install_capture_for_tests("error");
  emit(Level::Info, kDatabase, "not yet");
  install_capture_for_tests("info");
  emit(Level::Info, kDatabase, "now");
  // init_logger finds a subscriber installed and leaves the capture in place.
  init_logger();
  // Had init_logger() replaced the capture, this event would be missing from the list and the
  // count below would be 1.
  emit(Level::Info, kDatabase, "still captured");
  std::vector<CapturedEvent> events = take_captured_for_tests();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "now");
  EXPECT_EQ(events[1].message, "still captured");
}

TEST(LogCapture, ManyThreads) {
  install_capture_for_tests("trace");
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        emit(Level::Trace, kCompaction, "tick", {{"t", std::to_string(t)}, {"i", std::to_string(i)}});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<CapturedEvent> events = take_captured_for_tests();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  // next[t] is the index expected from thread t. Threads may interleave freely, but within one
  // thread the indexes must run 0, 1, 2 without a gap; with 8 * 2000 = 16000 events in total, none
  // is lost or repeated.
  std::vector<int> next(kThreads, 0);
  for (const CapturedEvent& e : events) {
    ASSERT_EQ(e.fields.size(), 2u);
    int t = std::stoi(e.fields[0].second);
    // Each thread's events keep their order.
    ASSERT_EQ(std::stoi(e.fields[1].second), next[t]++);
  }
}

// ---- the line format --------------------------------------------------------------

std::chrono::system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  using namespace std::chrono;
  // sys_days is midnight UTC, so the expected stamps do not depend on the machine's time zone.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(LogFormat, PlainLines) {
  struct Case {
    std::chrono::system_clock::time_point when;
    Level level;
    const char* target;
    const char* message;
    std::vector<Field> fields;
    const char* expected;
  };
  // The rows cover padding and odd values: 6 microseconds print as .000006, an empty message
  // leaves no second space after the colon ("t: a=1"), an empty value prints as "a=", and spaces
  // and quotes are neither quoted nor escaped.
  const Case cases[] = {
      {at(2026, 12, 12, 2, 40, 57, 123456), Level::Warn, kDatabase, "message",
       {{"field", "value"}, {"field2", "two words"}},
       "2026-12-12T02:40:57.123456Z  WARN zorvanedb::database: message field=value field2=two words"},
      {at(2026, 1, 2, 3, 4, 5, 6), Level::Error, kWal, "x", {},
       "2026-01-02T03:04:05.000006Z ERROR zorvanedb::storage::wal: x"},
      {at(1999, 12, 31, 23, 59, 59, 999999), Level::Info, "t", "m", {{"a", ""}},
       "1999-12-31T23:59:59.999999Z  INFO t: m a="},
      {at(2024, 2, 29, 0, 0, 0, 0), Level::Debug, "t", "", {{"a", "1"}, {"b", "2"}},
       "2024-02-29T00:00:00.000000Z DEBUG t: a=1 b=2"},
      {at(2030, 6, 15, 12, 0, 0, 500000), Level::Trace, "t", "m\"q\"", {},
       "2030-06-15T12:00:00.500000Z TRACE t: m\"q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_event_line(c.when, c.level, c.target, c.message, c.fields, false), c.expected);
  }
}

TEST(LogFormat, ColoursMarkOnlyTheLevel) {
  const auto when = at(2026, 12, 12, 2, 40, 57, 123456);
  struct Case {
    Level level;
    const char* coloured_level;
  };
  // The padding lies inside the colour codes: for WARN the escape comes before the space, giving
  // ESC[33m, " WARN", ESC[0m.
  const Case cases[] = {
      {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33m WARN\x1b[0m"},
      {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.level));
    const std::vector<Field> fields = {{"k", "v"}};
    std::string coloured = format_event_line(when, c.level, kDatabase, "m", fields, true);
    EXPECT_EQ(coloured, std::string("2026-12-12T02:40:57.123456Z ") + c.coloured_level +
                            " zorvanedb::database: m k=v");
    std::string plain = format_event_line(when, c.level, kDatabase, "m", fields, false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Without the escape codes both are the same text.
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
  }
}

}  // namespace
}  // namespace zorvanedb::log
