// Payload filter evaluation and ordered index tree throughput, driven by
// bench/filters.py.
//
// Usage: filter_bench <payloads.jsonl> <filters.json>
//   payloads.jsonl  one JSON payload per line
//   filters.json    [{"name": ..., "filter": {...}}, ...]
// Prints one JSON object: per filter the match count, evaluations per second
// warm (payloads parsed beforehand, evaluation alone) and cold (evaluation
// over each line's text, as a scan over stored texts does on a cache miss),
// and the fraction of payloads its signature mask rejects; for filters with
// a mask also the warm and cold rates of a scan that first tests the stored
// payload signatures (as the store's scans do) and evaluates or reads only
// the payloads that pass; then index-tree and std::map insert, lookup and ordered-walk rates
// over the same keys. One thread throughout. The filter rates are given twice: by wall time
// and by the process's CPU time ("_cpu_per_sec"), which a machine shared with other work
// disturbs far less.
#include "common/json.hpp"
#include "filter/payload_filter.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_tree.hpp"
#include "storage/memtable/payload_signature.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds this process has used.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct NamedFilter {
  std::string name;
  PayloadFilter filter;
  uint64_t mask = 0;
  uint64_t warm_matches = 0, cold_matches = 0, sig_matches = 0, warm_sig_matches = 0, rejected = 0;
  double warm_seconds = 0, cold_seconds = 0, sig_seconds = 0;
  double warm_cpu = 0, cold_cpu = 0, warm_sig_cpu = 0;
};

// Keeps the compiler from discarding a computed value.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(2);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

Json parse_or_die(std::string_view text) {
  JsonParseResult r = json_parse(text);
  if (r.status != JsonParseStatus::Ok) {
    std::fprintf(stderr, "bad JSON: %s\n", r.message.c_str());
    std::exit(2);
  }
  return std::move(r.value);
}

void run_filters(const std::vector<std::string>& lines, std::vector<NamedFilter>& filters) {
  // Warm: parse a chunk, then time evaluation alone over it (chunks bound
  // the memory of a million parsed payloads).
  const size_t kChunk = 100'000;
  std::vector<Json> parsed;
  std::vector<uint64_t> all_signatures;  // what the store keeps per slot
  all_signatures.reserve(lines.size());
  for (size_t begin = 0; begin < lines.size(); begin += kChunk) {
    const size_t end = std::min(lines.size(), begin + kChunk);
    parsed.clear();
    for (size_t i = begin; i < end; ++i) {
      parsed.push_back(parse_or_die(lines[i]));
      all_signatures.push_back(payload_signature(parsed.back()));
    }
    const std::span<const uint64_t> signatures(all_signatures.data() + begin, end - begin);
    for (NamedFilter& f : filters) {
      const auto start = Clock::now();
      const double cpu_start = cpu_now();
      uint64_t matches = 0;
      for (const Json& payload : parsed) matches += f.filter.matches(payload);
      f.warm_cpu += cpu_now() - cpu_start;
      f.warm_seconds += seconds_since(start);
      f.warm_matches += matches;
      if (f.mask != 0) {
        for (uint64_t s : signatures) f.rejected += (f.mask & ~s) != 0;
        // The warm scan as the store makes it: the signature word first,
        // the parsed payload only where it passes.
        const double sig_cpu_start = cpu_now();
        uint64_t sig_matches = 0;
        for (size_t i = 0; i < parsed.size(); ++i) {
          if (f.mask & ~signatures[i]) continue;
          sig_matches += f.filter.matches(parsed[i]);
        }
        f.warm_sig_cpu += cpu_now() - sig_cpu_start;
        f.warm_sig_matches += sig_matches;
      }
    }
  }
  // Cold: every line evaluated over its text, as a scan over stored texts does.
  for (NamedFilter& f : filters) {
    const auto start = Clock::now();
    const double cpu_start = cpu_now();
    uint64_t matches = 0;
    for (const std::string& line : lines) matches += f.filter.matches_text(line);
    f.cold_cpu = cpu_now() - cpu_start;
    f.cold_seconds = seconds_since(start);
    f.cold_matches = matches;
    if (f.mask == 0) continue;
    const auto sig_start = Clock::now();
    matches = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (f.mask & ~all_signatures[i]) continue;
      matches += f.filter.matches_text(lines[i]);
    }
    f.sig_seconds = seconds_since(sig_start);
    f.sig_matches = matches;
  }
}

struct TreeFigures {
  double tree_insert = 0, tree_lookup = 0, tree_walk = 0;
  double map_insert = 0, map_lookup = 0, map_walk = 0;
  uint64_t keys = 0;
};

// Ordered keys of the payloads' "n" and "name" values, each with one id.
TreeFigures run_tree(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  keys.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Json payload = parse_or_die(lines[i]);
    const Json& v = (i % 2 == 0) ? payload["n"] : payload["name"];
    if (auto key = encode_ordered_key(v)) keys.push_back(std::move(*key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
  TreeFigures out;
  out.keys = keys.size();
  const double n = static_cast<double>(keys.size());

  IndexTree tree;
  auto start = Clock::now();
  for (size_t i = 0; i < keys.size(); ++i) tree.add_id(keys[i], i + 1);
  out.tree_insert = n / seconds_since(start);
  std::map<std::string, std::vector<uint64_t>> map;
  start = Clock::now();
  for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], std::vector<uint64_t>{i});
  out.map_insert = n / seconds_since(start);

  uint64_t found = 0;
  start = Clock::now();
  for (const std::string& k : keys) found += tree.find(k).has_value();
  out.tree_lookup = n / seconds_since(start);
  start = Clock::now();
  for (const std::string& k : keys) found += map.find(k) != map.end();
  out.map_lookup = n / seconds_since(start);
  keep(found);

  start = Clock::now();
  uint64_t sum = 0;
  for (IdSpan ids : tree.walk(false)) sum += ids.front();
  out.tree_walk = n / seconds_since(start);
  start = Clock::now();
  for (const auto& [k, ids] : map) sum += ids.front();
  out.map_walk = n / seconds_since(start);
  keep(sum);
  return out;
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <payloads.jsonl> <filters.json>\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> lines = read_lines(argv[1]);
  std::ifstream fin(argv[2]);
  std::stringstream ss;
  ss << fin.rdbuf();
  const Json listed = parse_or_die(ss.str());
  std::vector<NamedFilter> filters;
  for (const Json& item : listed) {
    auto parsed = PayloadFilter::parse(item["filter"]);
    if (!parsed) {
      std::fprintf(stderr, "filter %s: %s\n", item["name"].get<std::string>().c_str(), parsed.error.c_str());
      return 2;
    }
    NamedFilter f{item["name"].get<std::string>(), std::move(*parsed.value)};
    f.mask = f.filter.signature();
    filters.push_back(std::move(f));
  }
  run_filters(lines, filters);
  const TreeFigures tree = run_tree(lines);

  const double n = static_cast<double>(lines.size());
  Json out = Json::object();
  out["payloads"] = lines.size();
  Json list = Json::array();
  for (const NamedFilter& f : filters) {
    list.push_back(Json{{"name", f.name},
                        {"matches", f.warm_matches},
                        {"cold_matches", f.cold_matches},
                        {"warm_per_sec", n / f.warm_seconds},
                        {"cold_per_sec", n / f.cold_seconds},
                        {"warm_cpu_per_sec", n / f.warm_cpu},
                        {"cold_cpu_per_sec", n / f.cold_cpu},
                        {"signature_mask", f.mask},
                        {"sig_matches", f.sig_matches},
                        {"warm_sig_matches", f.warm_sig_matches},
                        {"warm_sig_cpu_per_sec", f.mask ? n / f.warm_sig_cpu : 0.0},
                        {"cold_sig_per_sec", f.mask ? n / f.sig_seconds : 0.0},
                        {"signature_rejected", static_cast<double>(f.rejected) / n}});
  }
  out["filters"] = std::move(list);
  out["tree"] = Json{{"keys", tree.keys},
                     {"tree_insert_per_sec", tree.tree_insert},
                     {"tree_lookup_per_sec", tree.tree_lookup},
                     {"tree_walk_per_sec", tree.tree_walk},
                     {"map_insert_per_sec", tree.map_insert},
                     {"map_lookup_per_sec", tree.map_lookup},
                     {"map_walk_per_sec", tree.map_walk}};
  std::cout << json_dump(out) << "\n";
  return 0;
}

}  // namespace
}  // namespace zorvanedb

int main(int argc, char** argv) { return zorvanedb::run(argc, argv); }
