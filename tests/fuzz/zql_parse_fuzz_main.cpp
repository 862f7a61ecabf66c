// Seeded driver of the ZQL parser fuzz target where libFuzzer is not
// available (GCC builds): it feeds LLVMFuzzerTestOneInput with byte
// mutations of the case-file statements and with statements from a
// grammar-aware generator (deep nesting, long chains, huge literals,
// comments, non-ASCII text), under a watchdog that aborts on an input that
// runs longer than its limit.
//
// Usage: zql_parse_fuzz [--runs N] [--seed S] [--timeout SECONDS] [--cases DIR]
// Exit status 0 when every input passed; a failing input aborts the process
// after printing the input (escaped) to standard error.
#include "query/zql_case_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Runs generated ZQL statements through the fuzz entry point one at a time on the main thread,
// while a second thread watches how long the current one has taken. The statements come from a
// pool, filled from case files or by the generator itself, from fresh grammar-driven text, or from
// byte edits of either. The two threads share only three atomics: the main loop publishes the
// input and its start time before each call and withdraws them afterwards, and a final flag ends
// the watchdog so that it can be joined. The entry point's return value is not used, so a run
// fails only when the process ends early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Clock = std::chrono::steady_clock;

// The main loop writes this after g_current and resets it before clearing g_current, so a start
// time is only on show while an input pointer is published.
std::atomic<int64_t> g_started_ns{-1};  // start of the current input, -1 when idle
std::atomic<bool> g_done{false};
std::atomic<const std::string*> g_current{nullptr};

// Steady clock readings do not follow wall clock changes, and their epoch is arbitrary, so only
// the difference between two of them means anything.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Quotes, backslashes and bytes outside printable ASCII come out as \xNN, so a quote inside the
// input cannot be taken for the closing one. Only the first 4096 bytes are shown, and "..." marks
// a cut.
void print_input(const std::string& input) {
  std::fprintf(stderr, "input (%zu bytes): \"", input.size());
  const size_t shown = input.size() > 4096 ? 4096 : input.size();
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "%s\"\n", shown < input.size() ? "..." : "");
}

// Polls every 100 ms, so an overrun is noticed up to about that much after the limit: with 5.0 s
// the limit is 5000000000 ns and the abort comes at roughly 5.0 to 5.1 s. It stops the process
// from outside because the main thread is still inside the parser call.
void watchdog(double timeout_seconds) {
  const auto limit = static_cast<int64_t>(timeout_seconds * 1e9);
  while (!g_done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t started = g_started_ns.load();
    if (started >= 0 && now_ns() - started > limit) {
      std::fprintf(stderr, "zql fuzz: an input ran longer than %.1f s\n", timeout_seconds);
      // The pointer is null if the input finished after its start time was read, hence the test.
      if (const std::string* input = g_current.load()) print_input(*input);
      std::abort();
    }
  }
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Uniform in 0 to n - 1. Zero is answered without a draw, because n - 1 would wrap around; a
  // caller that uses the result as an index must still have a non-empty container.
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // chance(30) holds for draws 0 to 29 out of 0 to 99.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  // The array length is deduced from the argument. An entry listed several times is picked
  // proportionally more often.
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // A word in random letter case.
  std::string word(const char* w) {
    std::string out(w);
    if (chance(30)) {
      for (char& c : out) {
        // toupper is undefined for negative values other than EOF, so the char goes through
        // unsigned char first.
        if (chance(50)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    return out;
  }

  // With three plain spaces among the eleven entries, about 89% of calls give a single space (85%
  // plus 3/11 of the rest). The last entry has a "--" without a newline, so the text after it
  // stays on the same line.
  std::string space() {
    static const char* kSpaces[] = {" ", " ", " ", "  ", "\n", "\t", "\xc2\xa0", "\xe3\x80\x80", " -- note\n",
                                    "--\n", " --x "};
    return chance(85) ? " " : pick(kSpaces);
  }

  std::string name() {
    static const char* kNames[] = {"n", "a", "b", "m", "rank", "x_1", "Title", "path", "depth", "count", "_"};
    return pick(kNames);
  }

  std::string number() {
    switch (below(10)) {
      case 0: return std::to_string(below(1000000));
      case 1: return "-" + std::to_string(below(1000));
      case 2: return std::to_string(below(1000)) + "." + std::to_string(below(1000));
      // The cast comes before the subtraction because size_t would wrap below zero. Exponents run
      // from -400 to 399, past what a double holds in both directions.
      case 3: return "1e" + std::to_string(static_cast<int>(below(800)) - 400);
      // 1 to 40 nines; from 20 digits on the value no longer fits an unsigned 64-bit integer.
      case 4: return std::string(1 + below(40), '9');
      case 5: return "9223372036854775808";
      case 6: return "0.0000" + std::to_string(below(99));
      // An exponent sign with no digits after it, such as "7e+", is malformed on purpose of the
      // case list: the parser must also see broken numbers.
      case 7: return std::to_string(below(10)) + "e+";
      default: return std::to_string(below(100));
    }
  }

  std::string string_literal() {
    static const char* kBodies[] = {"x", "say \\\"hi\\\"", "it\\'s", "\xc3\xa9", "e\xcc\x81", "\xe4\xb8\xad",
                                    "tab\\t", "2024-01-01T00:00:00Z", "", "\\\\", "\xff", "\x01"};
    std::string body = pick(kBodies);
    // Replaces the body with up to 70000 letters in 3% of the calls, to reach long tokens.
    if (chance(3)) body = std::string(1 + below(70000), 'z');
    return chance(50) ? "'" + body + "'" : "\"" + body + "\"";
  }

  std::string literal() {
    switch (below(6)) {
      case 0: return number();
      case 1: return string_literal();
      case 2: return word(chance(50) ? "true" : "false");
      case 3: return word("null");
      case 4: return "$" + name();
      default: return number();
    }
  }

  // Depth bounds the nesting of arrays: at 0 only a scalar can come out. An array has 0 to 3
  // elements, so "[]" occurs too.
  std::string json(int depth) {
    if (depth > 0 && chance(25)) {
      std::string out = "[";
      const size_t n = below(4);
      for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + json(depth - 1);
      return out + "]";
    }
    const std::string l = literal();
    // A leading '$' can only be a parameter, since string literals begin with their quote; it is
    // swapped for a number to keep parameters out of these values.
    return l[0] == '$' ? number() : l;
  }

  std::string filter(int depth) {
    std::string out = "{";
    const size_t n = 1 + below(3);
    for (size_t i = 0; i < n; ++i) {
      // One separator in five lacks its comma, which gives the parser entries that run into each
      // other.
      if (i) out += chance(80) ? ", " : " ";
      if (depth > 0 && chance(20)) {
        out += (chance(50) ? "$or" : "$and") + std::string(": [");
        // 0 to 2 branches, so an empty list is generated as well.
        const size_t k = below(3);
        for (size_t j = 0; j < k; ++j) out += (j ? ", " : "") + filter(depth - 1);
        out += "]";
        continue;
      }
      static const char* kOps[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$all", "$size",
                                   "$type", "$exists", "$contains", "$startsWith", "$after", "$before", "$regex"};
      out += chance(80) ? name() : string_literal();
      out += ": ";
      if (chance(40)) {
        const std::string op = pick(kOps);
        // The three list operators get their operand wrapped in brackets; the others take the
        // value as it is.
        out += "{" + op + ": " + (op == "$in" || op == "$nin" || op == "$all" ? "[" + json(depth) + "]" : json(depth)) +
               "}";
      } else {
        out += json(depth);
      }
    }
    return out + "}";
  }

  std::string expression(int depth) {
    static const char* kFunctions[] = {"similarity", "id", "HUB_SCORE", "path_rank", "topic", "depth"};
    std::string out;
    // Cases 0 to 2 do not recurse, and at depth 0 only they can be drawn, which is what ends the
    // recursion. A new recursive form must stay out of that range.
    switch (depth > 0 ? below(7) : below(3)) {
      case 0: out = name() + "." + name(); break;
      case 1: out = literal(); break;
      case 2: out = name(); break;
      case 3: out = std::string(pick(kFunctions)) + "(" + name() + ")"; break;
      case 4: out = "(" + expression(depth - 1) + ")"; break;
      case 5: out = "coalesce(" + expression(depth - 1) + ", " + expression(depth - 1) + ")"; break;
      default: {
        static const char* kOps[] = {" + ", " - ", " * ", " / "};
        out = expression(depth - 1) + pick(kOps) + expression(depth - 1);
      }
    }
    if (chance(5)) out += word(chance(50) ? " IS NULL" : " IS NOT NULL");
    return out;
  }

  std::string predicate(int depth) {
    static const char* kCompare[] = {" == ", " != ", " > ", " >= ", " < ", " <= "};
    // Depth 0 goes straight to the comparison, which ends the recursion. Above that, draws 0 and 5
    // both land there, so a comparison makes up a third of the results.
    switch (depth > 0 ? below(6) : 0) {
      case 1: return word("NOT") + space() + predicate(depth - 1);
      case 2: return "(" + predicate(depth - 1) + ")";
      case 3: return predicate(depth - 1) + space() + word(chance(50) ? "AND" : "OR") + space() + predicate(depth - 1);
      case 4: return chance(50) ? filter(2) : name() + space() + word("MATCHES") + space() + filter(2);
      default: return expression(depth) + pick(kCompare) + expression(depth);
    }
  }

  std::string path() {
    std::string out = "(" + name() + (chance(20) ? " " + filter(1) : "") + ")";
    const size_t edges = below(3);
    for (size_t i = 0; i < edges; ++i) {
      const bool incoming = chance(30);
      std::string inside = chance(50) ? name() : "";
      if (chance(50)) inside += ":" + name() + (chance(30) ? "|" + name() : "");
      // The two bounds are drawn independently, 0 to 3 and 0 to 4, so reversed ranges such as
      // "*3..1" occur.
      if (chance(30)) inside += "*" + std::to_string(below(4)) + ".." + std::to_string(below(5));
      out += (incoming ? "<-[" : "-[") + inside + "]" + (incoming ? "-" : chance(50) ? "->" : "-");
      out += "(" + name() + ")";
    }
    return out;
  }

  // An n of 0 gives "[]". About one component in twenty is a parameter named after its position,
  // such as "$p3".
  std::string vector(size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + (chance(5) ? "$p" + std::to_string(i) : number());
    return out + "]";
  }

  // Deep or long forms that press on the parser's bounds.
  std::string stress() {
    // Usually 100 to 1199 repetitions, and in one case of ten 20000 to 219999. The same count is
    // used for opening and closing units, so the nested forms are balanced and test depth rather
    // than a missing bracket.
    const size_t n = chance(10) ? 20000 + below(200000) : 100 + below(1100);
    std::string out;
    auto rep = [&](const std::string& unit, size_t times) {
      for (size_t i = 0; i < times; ++i) out += unit;
    };
    switch (below(8)) {
      case 0: out = "MATCH (n) WHERE "; rep("(", n); out += "n.a == 1"; rep(")", n); out += " RETURN n"; break;
      case 1: out = "MATCH (n) WHERE "; rep("NOT ", n); out += "n.a == 1 RETURN n"; break;
      case 2: out = "MATCH (n) RETURN "; rep("coalesce(", n); out += "n"; rep(")", n); break;
      case 3: out = "FIND {a: "; rep("[", n); rep("]", n); out += "} RETURN *"; break;
      case 4: out = "FIND "; rep("{$or: [", n); out += "{a: 1}"; rep("]}", n); out += " RETURN *"; break;
      case 5: out = "MATCH (n) WHERE n.a == 1"; rep(" OR n.a == 1", n); out += " RETURN n"; break;
      case 6: out = "MATCH (n) RETURN n.a"; rep(" + 1", n); break;
      default: out = "SEARCH VECTOR " + vector(n) + " TOP 3 RETURN *"; break;
    }
    return out;
  }

  std::string statement() {
    if (chance(8)) return stress();
    std::string out;
    if (chance(10)) out += word("EXPLAIN") + space() + (chance(50) ? word("ANALYZE") + space() : "");
    switch (below(5)) {
      case 0: out += word("MATCH") + space() + path(); break;
      case 1: out += word("OPTIONAL") + space() + word("MATCH") + space() + path(); break;
      case 2: out += word("FIND") + space() + filter(3); break;
      case 3:
        out += word("SEARCH") + space() + word("VECTOR") + space() + vector(below(12)) + space() + word("TOP") +
               space() + std::to_string(below(20));
        if (chance(30)) out += " EXPAND BOTH [:knows*1..2]";
        break;
      default:
        out += word("TEXT") + " " + word(chance(80) ? "bm25" : "hybrid") + " " + string_literal() + " TOP 5" +
               (chance(40) ? " k1 1.5 b 0.7" : "");
    }
    // The clauses from here on are added whichever head was chosen above, in a fixed order. LIMIT
    // and OFFSET take number(), so they can be negative, fractional or malformed.
    if (chance(50)) out += space() + word("WHERE") + space() + predicate(4);
    if (chance(10)) out += " RANK n BY VECTOR " + vector(below(5)) + " TOP 3";
    out += space() + word("RETURN") + space();
    if (chance(20)) {
      out += "*";
    } else {
      const size_t items = 1 + below(3);
      for (size_t i = 0; i < items; ++i) {
        if (i) out += ", ";
        if (chance(15)) out += word("DISTINCT") + " ";
        if (chance(20)) {
          static const char* kAggregates[] = {"count", "sum", "avg", "min", "max", "collect"};
          out += word(pick(kAggregates)) + "(" + (chance(30) ? "*" : expression(1)) + ")";
        } else {
          out += expression(2);
        }
        if (chance(20)) out += " AS " + name();
      }
    }
    if (chance(25)) out += " ORDER BY " + expression(1) + (chance(50) ? " DESC" : "");
    if (chance(25)) out += " LIMIT " + number();
    if (chance(15)) out += " OFFSET " + number();
    return out;
  }

  // 1 to 8 byte-level changes of a statement.
  std::string mutate(std::string s, const std::vector<std::string>& pool) {
    static const char* kPieces[] = {"(", ")", "[", "]", "{", "}", "--", " -- ", "->", "<-", "..", "'", "\"", "\\",
                                    "$", "==", "=", "!", ",", ":", "NOT ", " OR ", "\xc3", "\xe3\x80\x80", "\x00",
                                    "e", "1e999", "RETURN", "*", "|"};
    const size_t edits = 1 + below(8);
    for (size_t e = 0; e < edits; ++e) {
      // The position may equal the length, which means appending for the inserts; erasing and
      // duplicating need a byte at that position and skip this case.
      const size_t at = below(s.size() + 1);
      switch (below(7)) {
        case 0:
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
          break;
        case 1: s.insert(at, 1, static_cast<char>(below(256))); break;
        case 2: {
          const std::string piece = pick(kPieces);
          // The "\x00" entry reads as an empty C string because its zero byte ends it, so an empty
          // piece is inserted as one zero byte.
          s.insert(at, piece.empty() ? std::string(1, '\0') : piece);
          break;
        }
        case 3:
          // Removes 1 to 16 bytes without passing the end: with 10 bytes and position 7, the
          // minimum is 3, so 1 to 3 bytes go.
          if (at < s.size()) s.erase(at, 1 + below(std::min<size_t>(16, s.size() - at)));
          break;
        case 4:
          if (at < s.size()) s.insert(at, s.substr(at, 1 + below(std::min<size_t>(32, s.size() - at))));
          break;
        case 5: {
          // Joins the head of this statement to the tail of a pool entry. The pool must not be
          // empty, which main ensures before its first call.
          const std::string& other = pool[below(pool.size())];
          const size_t from = below(other.size() + 1);
          s = s.substr(0, at) + other.substr(from);
          break;
        }
        default: s.insert(at, space()); break;
      }
    }
    return s;
  }

 private:
  // All random choices, those of main included, draw from this one engine, so an added or removed
  // draw changes every later input of a seed. The standard leaves the distribution's algorithm to
  // the library, so a seed need not give the same inputs on another one.
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 10000;
  uint64_t seed = 1;
  double timeout = 5.0;
  std::string cases_dir;
  // Flags and values are taken in pairs; a last argument without a partner is not examined.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--timeout") timeout = std::strtod(argv[i + 1], nullptr);
    else if (flag == "--cases") cases_dir = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  std::vector<std::string> pool;
  if (!cases_dir.empty()) {
    for (const std::string& file : zorvanedb::zql::testing::find_zql_case_files(cases_dir)) {
      for (const auto& c : zorvanedb::zql::testing::read_zql_case_file(file)) pool.push_back(c.statement);
    }
  }
  Generator gen(seed);
  if (pool.empty()) {
    // These 64 statements use up draws, so a seed gives different inputs with and without case
    // files.
    for (int i = 0; i < 64; ++i) pool.push_back(gen.statement());
  }

  std::thread dog(watchdog, timeout);
  const auto start = Clock::now();
  uint64_t bytes = 0;
  for (uint64_t run = 0; run < runs; ++run) {
    std::string input;
    switch (gen.below(3)) {
      case 0: input = pool[gen.below(pool.size())]; break;
      case 1: input = gen.statement(); break;
      default: input = gen.mutate(gen.below(2) ? pool[gen.below(pool.size())] : gen.statement(), pool); break;
    }
    // Applies to all three sources, so the default case can be edited twice, while about 23% of
    // inputs are pool entries left as they are (a third times 70%).
    if (gen.chance(30)) input = gen.mutate(std::move(input), pool);
    bytes += input.size();
    // The watchdog reads the string through this pointer, so input must not be changed or moved
    // until the pointer is cleared below.
    g_current.store(&input);
    g_started_ns.store(now_ns());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    g_started_ns.store(-1);
    g_current.store(nullptr);
  }
  // The flag has to be set before the join, or the watchdog would loop on and the join would never
  // return. The watchdog may still be asleep, so the join can take up to about 100 ms, which
  // counts in the time printed.
  g_done.store(true);
  dog.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("zql fuzz: %llu inputs, %.1f MB, %.1f s, seed %llu, %zu case statements\n",
              static_cast<unsigned long long>(runs), static_cast<double>(bytes) / 1e6, seconds,
              static_cast<unsigned long long>(seed), pool.size());
  return 0;
}
