// ZQL tokenising and parsing throughput and memory, driven by
// bench/zql_parse.py.
//
// Usage: zql_parse_bench <statements.json> [--seconds S] [--rounds R]
//   statements.json  {"<size class>": ["statement", ...], ...}
// Prints one JSON object: per size class the statement count, their bytes,
// the median over R rounds of the seconds per statement of tokenize_zql
// alone and of parse_zql (each round repeats the class's statements for at
// least S seconds of this thread's CPU time, the figure a machine shared
// with other work disturbs least), and the peak heap bytes held while one statement is
// parsed (the largest over the class) with their sum over the class. One
// thread; every statement must parse.
#include "query/parse/lexer.hpp"
#include "query/parse/statement_parser.hpp"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

// Heap accounting of this process (one thread), on only while memory is
// measured so that it costs the timed loops nothing.
bool g_counting = false;
size_t g_live = 0;
size_t g_peak = 0;

void* counted_alloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (g_counting) {
    g_live += malloc_usable_size(p);
    g_peak = std::max(g_peak, g_live);
  }
  return p;
}

// Frees what counted_alloc returned; blocks allocated while counting is on
// must be freed while it is on.
void counted_free(void* p) {
  if (!p) return;
  if (g_counting) g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace zorvanedb {
namespace {

// CPU seconds of the calling thread.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class T>
void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// Seconds per statement of `fn` over the statements, median of `rounds`.
template <class Fn>
double seconds_per_statement(const std::vector<std::string>& statements, double min_seconds, int rounds, Fn&& fn) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    size_t done = 0;
    const double start = thread_seconds();
    double elapsed = 0;
    do {
      for (const std::string& s : statements) fn(s);
      done += statements.size();
      elapsed = thread_seconds() - start;
    } while (elapsed < min_seconds);
    per.push_back(elapsed / static_cast<double>(done));
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zql_parse_bench <statements.json> [--seconds S] [--rounds R]\n");
    return 2;
  }
  double min_seconds = 0.3;
  int rounds = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") min_seconds = std::strtod(argv[i + 1], nullptr);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::ifstream in(argv[1]);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const JsonParseResult input = json_parse(buffer.str());
  if (input.status != JsonParseStatus::Ok) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], input.message.c_str());
    return 2;
  }

  Json out = Json::object();
  for (const auto& [size_class, list] : input.value.items()) {
    std::vector<std::string> statements;
    size_t bytes = 0;
    for (const Json& s : list) {
      statements.push_back(s.get<std::string>());
      bytes += statements.back().size();
    }
    // Every statement must parse; the peak heap of one parse is measured here.
    size_t peak_max = 0;
    size_t peak_sum = 0;
    for (const std::string& s : statements) {
      bool ok = false;
      std::string error;
      g_counting = true;
      g_live = g_peak = 0;
      {
        auto parsed = zql::parse_zql(s);
        ok = parsed.value.has_value();
        if (!ok) error = parsed.error;
      }
      g_counting = false;
      if (!ok) {
        std::fprintf(stderr, "statement does not parse (%s): %.200s\n", error.c_str(), s.c_str());
        return 1;
      }
      peak_max = std::max(peak_max, g_peak);
      peak_sum += g_peak;
    }
    const double tokenize = seconds_per_statement(statements, min_seconds, rounds, [](const std::string& s) {
      auto tokens = zql::tokenize_zql(s);
      keep(tokens);
    });
    const double parse = seconds_per_statement(statements, min_seconds, rounds, [](const std::string& s) {
      auto parsed = zql::parse_zql(s);
      keep(parsed);
    });
    out[size_class] = {{"statements", statements.size()},
                       {"bytes", bytes},
                       {"tokenize_seconds", tokenize},
                       {"parse_seconds", parse},
                       {"peak_heap_max", peak_max},
                       {"peak_heap_sum", peak_sum}};
  }
  std::printf("%s\n", json_dump(out).c_str());
  return 0;
}

}  // namespace
}  // namespace zorvanedb

int main(int argc, char** argv) { return zorvanedb::run(argc, argv); }
