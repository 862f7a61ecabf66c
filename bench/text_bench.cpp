// Text index benchmark, driven by bench/text_vs_bm25.py.
//
//   text_bench <docs.txt> <queries.txt> <out_dir>
//
// Reads one document per line (node ids 1, 2, ... in line order) and one
// query per line, then times, single-threaded: indexing every document
// (TextIndex::index_text), build_text_index (rebuild_keyword_automaton),
// the text query of a search (text_recall: BM25 with k1 1.2, b 0.75, cut to
// the 10 best) per query, and the ".text" save and load. Writes to <out_dir>: tokens.txt and query_tokens.txt (the
// terms our tokenizer makes, space-separated, one line each, for the peers),
// results.txt (per query "id:score" pairs of the top 10, highest first, ties
// by ascending id) and bench.text; prints the figures as one JSON object,
// with the text's bytes, the anonymous resident-set growth over indexing
// and build_text_index, and the index's own memory estimate.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cognitive/recall.hpp"
#include "cognitive/search_config.hpp"
#include "index/text/text.hpp"
#include "index/text/text_tokenize.hpp"

namespace {

using zorvanedb::TextIndex;
using Clock = std::chrono::steady_clock;

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// Anonymous resident bytes of this process: the heap and mappings the
// index allocates, without the pages of the program's own files (code and
// tables) that the first indexing faults in.
uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;  // "RssAnon:  123 kB"
  }
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_tokens(const std::vector<std::string>& texts, const std::string& path) {
  std::ofstream out(path);
  for (const std::string& text : texts) {
    const std::vector<std::string> terms = zorvanedb::tokenize_text(text);
    for (size_t i = 0; i < terms.size(); ++i) out << (i ? " " : "") << terms[i];
    out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: text_bench <docs.txt> <queries.txt> <out_dir>\n";
    return 2;
  }
  const std::vector<std::string> docs = read_lines(argv[1]);
  const std::vector<std::string> queries = read_lines(argv[2]);
  const std::string out_dir = argv[3];
  std::filesystem::create_directories(out_dir);

  uint64_t text_bytes = 0;
  for (const std::string& doc : docs) text_bytes += doc.size();
  const uint64_t rss_before = resident_bytes();
  TextIndex index;
  auto start = Clock::now();
  for (size_t i = 0; i < docs.size(); ++i) index.index_text(i + 1, docs[i]);
  const double index_s = seconds_since(start);

  start = Clock::now();
  index.rebuild_keyword_automaton();
  const double rebuild_s = seconds_since(start);
  const uint64_t rss_growth = resident_bytes() - rss_before;
  const uint64_t estimate = index.estimated_memory_bytes();

  // The query path searches use (text_recall: dense scores, the 10 best
  // kept by a bounded heap in the ranking order), with no keywords indexed,
  // so a node's score is its BM25 score.
  zorvanedb::SearchConfig config;
  config.enable_text_hybrid_search = true;
  config.top_k = 10;
  config.recall_k = 10;
  config.bm25_k1 = 1.2f;
  config.bm25_b = 0.75f;
  std::vector<std::vector<zorvanedb::RecallHit>> top(queries.size());
  start = Clock::now();
  for (size_t q = 0; q < queries.size(); ++q) zorvanedb::text_recall(index, config, queries[q], top[q]);
  const double query_s = seconds_since(start);

  const std::string text_path = out_dir + "/bench.text";
  start = Clock::now();
  if (const std::error_code ec = index.save(text_path)) {
    std::cerr << "save failed: " << ec.message() << '\n';
    return 1;
  }
  const double save_s = seconds_since(start);
  start = Clock::now();
  const TextIndex loaded = TextIndex::load(text_path);
  const double load_s = seconds_since(start);
  if (loaded.doc_count() != index.doc_count()) {
    std::cerr << "load gave another index\n";
    return 1;
  }

  {
    std::ofstream out(out_dir + "/results.txt");
    char buf[64];
    for (const auto& best : top) {
      for (size_t i = 0; i < best.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%llu:%.9g", i ? " " : "", static_cast<unsigned long long>(best[i].id),
                      static_cast<double>(best[i].score));
        out << buf;
      }
      out << '\n';
    }
  }
  write_tokens(docs, out_dir + "/tokens.txt");
  write_tokens(queries, out_dir + "/query_tokens.txt");

  std::cout << "{\"docs\": " << docs.size() << ", \"queries\": " << queries.size() << ", \"index_s\": " << index_s
            << ", \"rebuild_s\": " << rebuild_s << ", \"query_s\": " << query_s << ", \"save_s\": " << save_s
            << ", \"load_s\": " << load_s << ", \"text_bytes\": " << std::filesystem::file_size(text_path)
            << ", \"terms\": " << index.term_count() << ", \"text_bytes_indexed\": " << text_bytes
            << ", \"rss_growth\": " << rss_growth << ", \"estimate\": " << estimate << "}\n";
  return 0;
}
