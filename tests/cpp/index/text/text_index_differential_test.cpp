// The compact text index against the landed one (text_index_oracle.hpp):
// the same operations over a Zipf corpus, a prose corpus with mixed scripts
// and the interpreter's own docstrings must give the same scores to the
// bit, the same top 10 of a search, the same counts, contents and ".text"
// bytes, and loading must accept and refuse the same files with the same
// messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cognitive/ranking.hpp"
#include "cognitive/recall.hpp"
#include "cognitive/search_config.hpp"
#include "index/text/text.hpp"
#include "index/text/text_index_oracle.hpp"
#include "index/text/text_tokenize.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using oracle::OracleTextIndex;

// ---- corpora -----------------------------------------------------------------

// Documents of 20 to 200 words "w<rank>" drawn from a Zipf law.
std::vector<std::string> zipf_corpus(size_t docs, uint32_t seed) {
  constexpr size_t kVocab = 5000;
  std::vector<double> cdf(kVocab);
  double total = 0;
  // cdf holds running sums that are not scaled to 1; the last one equals total, the upper end of
  // the draws below.
  for (size_t i = 0; i < kVocab; ++i) cdf[i] = total += 1.0 / std::pow(static_cast<double>(i + 1), 1.1);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, total);
  std::vector<std::string> out;
  for (size_t d = 0; d < docs; ++d) {
    const size_t len = 20 + rng() % 181;
    std::string text;
    for (size_t k = 0; k < len; ++k) {
      // The first sum not below the draw picks the word. The sums start 1.0, 1.47, so a draw of
      // 0.7 gives w0 and one of 1.2 gives w1. Draws stay within total, so the search always finds
      // an entry.
      const size_t rank = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      text += "w" + std::to_string(rank) + " ";
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Sentences over a small vocabulary in several scripts and cases, with
// punctuation, digits, CJK runs and characters that lower to several.
std::vector<std::string> prose_corpus(size_t docs, uint32_t seed) {
  static const char* kWords[] = {
      "The",      "quick", "brown", "fox",        "jumps",    "over",   "lazy",  "dog",     "Straße", "ΣΊΣΥΦΟΣ",
      "İstanbul", "café",  "naïve", "東京タワー", "한국어",   "中文",   "第1章", "DATA",    "base",   "index",
      "Index",    "search", "42",   "x86-64",     "e-mail",   "C++",    "ǅemal", "ﬁnance",  "ΌΣΟΣ",   "tea",
      "Tea",      "keyword", "new", "york",       "New York", "apple",  "pie",   "rare",    "unique", "、。"};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t d = 0; d < docs; ++d) {
    const size_t len = 1 + rng() % 40;
    std::string text;
    for (size_t k = 0; k < len; ++k) {
      // Skewed: low indexes far more often.
      const size_t i = std::min(kCount - 1, static_cast<size_t>((rng() % kCount) * (rng() % kCount) / kCount));
      text += kWords[i];
      text += (rng() % 7 == 0) ? ", " : (rng() % 11 == 0 ? ". " : " ");
    }
    // About one document in five gets a word of its own, so the index also holds terms with a
    // single posting.
    if (rng() % 5 == 0) text += "doc" + std::to_string(d);
    out.push_back(std::move(text));
  }
  return out;
}

// The docstrings of the interpreter's standard library, one per line (the
// benchmark's second corpus); empty without an interpreter.
std::vector<std::string> docstring_corpus(size_t limit) {
  const char* python = std::getenv("ZORVANEDB_TEST_PYTHON");
  if (python == nullptr) return {};
  // The process id keeps test processes that run at once from sharing files.
  const std::string file = "/tmp/zorvanedb-docstrings-" + std::to_string(::getpid());
  // Whitespace inside a docstring is collapsed to single spaces, since the reader below takes each
  // line as one document. Sources that do not parse are skipped, and the sorted paths keep the
  // order the same from run to run for one interpreter.
  const std::string script =
      "import ast, pathlib, sysconfig\n"
      "root = pathlib.Path(sysconfig.get_paths()['stdlib'])\n"
      "out = open('" + file + "', 'w', encoding='utf-8')\n"
      "n = 0\n"
      "for path in sorted(root.glob('*.py')):\n"
      "    try: tree = ast.parse(path.read_bytes())\n"
      "    except (SyntaxError, ValueError): continue\n"
      "    for node in ast.walk(tree):\n"
      "        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):\n"
      "            doc = ast.get_docstring(node)\n"
      "            if doc and doc.split() and n < " + std::to_string(limit) + ":\n"
      "                out.write(' '.join(doc.split()) + '\\n'); n += 1\n";
  const std::string script_file = file + ".py";
  // The unnamed stream closes at the end of this statement, so the script is fully written before
  // the interpreter starts.
  std::ofstream(script_file) << script;
  const std::string cmd = std::string(python) + " " + script_file + " > /dev/null 2>&1";
  std::vector<std::string> out;
  // Output counts only when the script exits with 0; after a failure the corpus stays empty and a
  // partial file is not read.
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  std::remove(file.c_str());
  std::remove(script_file.c_str());
  return out;
}

// Queries of 1 to 5 words cut from the documents, some with an absent word,
// a repeat or a change of case; a few empty or absent only.
std::vector<std::string> queries_for(const std::vector<std::string>& docs, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  // Fixed edge cases come first: no text, a word no corpus holds, and separators only. docs must
  // not be empty, as its size is the modulus for the draws below.
  std::vector<std::string> out = {"", "absentword", "  ,; "};
  while (out.size() < count) {
    std::vector<std::string> words;
    const std::string& doc = docs[rng() % docs.size()];
    std::string word;
    // Splits at spaces only, so punctuation stays on its word, as in "fox,". The added space
    // flushes the last word.
    for (char c : doc + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    // A document without words adds no query; the loop draws another until count is reached.
    if (words.empty()) continue;
    std::string q;
    const size_t n = 1 + rng() % 5;
    for (size_t k = 0; k < n; ++k) q += words[rng() % words.size()] + " ";
    // Half of the queries stay as drawn. The others get an absent word, the document's first word,
    // which may repeat one already drawn, or capitals.
    switch (rng() % 6) {
      case 0:
        q += "neverindexed";
        break;
      case 1:
        q += words[0];
        break;
      case 2:
        // Changes ASCII letters only. The bytes of multibyte characters lie outside a to z, so the
        // query stays valid UTF-8.
        for (char& c : q) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        break;
      default:
        break;
    }
    out.push_back(std::move(q));
  }
  return out;
}

// ---- comparisons -------------------------------------------------------------

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_map(const TextScoreMap& got, const TextScoreMap& want, const std::string& what) {
  // Equal sizes plus every wanted id being found means that the two maps hold the same ids. A
  // failed ASSERT leaves only this helper, so the caller goes on to its next comparison.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [id, score] : want) {
    const auto it = got.find(id);
    ASSERT_NE(it, got.end()) << what << ": node " << id;
    // Compares bit patterns, so 0.0 and -0.0 differ here although == would call them equal.
    ASSERT_TRUE(same_bits(it->second, score)) << what << ": node " << id << " " << it->second << " vs " << score;
  }
}

// The top 10 of a search's text recall, computed from the oracle's maps.
std::vector<RecallHit> oracle_top(const OracleTextIndex& o, const std::string& q, size_t k) {
  const TextScoreMap kw = o.match_keywords(q);
  const TextScoreMap bm = o.search_bm25(q, 1.2f, 0.75f);
  std::vector<RecallHit> all;
  // Nodes with a BM25 score come first, and the keyword score is added before it. Float sums
  // depend on their order, and the caller compares bits, so this order matters. A node with 1.0
  // for keywords and 0.5 for BM25 gets 1.5.
  for (const auto& [id, s] : bm) {
    float score = 0.0f;
    if (const auto it = kw.find(id); it != kw.end()) score += it->second;
    score += s;
    all.push_back({id, score});
  }
  // Nodes known only by keyword; the test against bm keeps a node found by both from being listed
  // twice.
  for (const auto& [id, s] : kw) {
    if (!bm.contains(id)) all.push_back({id, 0.0f + s});
  }
  // Ranks the full list before cutting it, which makes this the plain reference for the recall's
  // top k.
  sort_by_rank(all);
  if (all.size() > k) all.resize(k);
  return all;
}

void expect_same_answers(const TextIndex& got, const OracleTextIndex& want, const std::vector<std::string>& queries,
                         const std::string& stage) {
  // Counts and the average length go first: a difference there stops the comparison before
  // hundreds of queries report its consequences.
  ASSERT_EQ(got.doc_count(), want.doc_count()) << stage;
  ASSERT_TRUE(same_bits(got.avg_doc_length(), want.avg_doc_length())) << stage;
  ASSERT_EQ(got.term_count(), want.term_count()) << stage;
  ASSERT_EQ(got.keyword_count(), want.keyword_count()) << stage;
  ASSERT_EQ(got.doc_length_count(), want.doc_length_count()) << stage;
  ASSERT_EQ(got.patterns(), want.patterns()) << stage;
  // These values must agree with the constants in oracle_top and the 10 passed to it; otherwise
  // the two rankings would answer different questions.
  SearchConfig config;
  config.enable_text_hybrid_search = true;
  config.top_k = 10;
  config.recall_k = 10;
  config.bm25_k1 = 1.2f;
  config.bm25_b = 0.75f;
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::string& q = queries[i];
    const std::string what = stage + " query '" + q + "'";
    expect_same_map(got.search_bm25(q, 1.2f, 0.75f), want.search_bm25(q, 1.2f, 0.75f), what);
    expect_same_map(got.match_keywords(q), want.match_keywords(q), what + " keywords");
    // Every fourth query is enough for the other parameters. With b at 0 the document length drops
    // out of BM25 altogether.
    if (i % 4 == 0) {
      // Parameters without kept norms.
      expect_same_map(got.search_bm25(q, 0.9f, 0.4f), want.search_bm25(q, 0.9f, 0.4f), what + " k1 0.9 b 0.4");
      expect_same_map(got.search_bm25(q, 1.2f, 0.0f), want.search_bm25(q, 1.2f, 0.0f), what + " b 0");
    }
    // The maps above check the scores; this checks the path a search takes, where the order of
    // equal scores shows too.
    std::vector<RecallHit> top;
    text_recall(got, config, q, top);
    const std::vector<RecallHit> expected = oracle_top(want, q, 10);
    ASSERT_EQ(top.size(), expected.size()) << what;
    for (size_t r = 0; r < top.size(); ++r) {
      ASSERT_EQ(top[r].id, expected[r].id) << what << " rank " << r;
      ASSERT_TRUE(same_bits(top[r].score, expected[r].score)) << what << " rank " << r;
    }
  }
  ASSERT_EQ(got.contents(), want.contents()) << stage;
}

class TextDifferentialTest : public test::TempDirTest {
 protected:
  std::string saved_bytes(const TextIndex& index) {
    const std::string p = path("d.text");
    // Clearing the path first ensures that the bytes returned come from this save. An empty index
    // writes no file, which gives an empty string here.
    std::filesystem::remove(p);
    EXPECT_FALSE(index.save(p));
    if (!std::filesystem::exists(p)) return {};
    return read_file(p);
  }
  TextIndex load_bytes(const std::string& bytes) { return TextIndex::load(write_file("l.text", bytes)); }

  // Indexes `docs`, keywords, replaces, removes and rebuilds in the same
  // order on both, comparing after each stage and through a save and load.
  void run(const std::vector<std::string>& docs, uint32_t seed) {
    // An empty corpus would make the draws below divide by zero.
    ASSERT_FALSE(docs.empty());
    std::mt19937_64 rng(seed);
    TextIndex got;
    OracleTextIndex want;
    // Node ids out of step with the indexing order.
    std::vector<NodeId> ids;
    // Document 1 gets 7920, 2007920 or 4007920: neighbours in the corpus land far apart and the id
    // range has wide gaps.
    for (size_t i = 0; i < docs.size(); ++i) ids.push_back(1 + (i * 7919) % 1000003 + (rng() % 3) * 2000000);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // There are never more ids than documents, so docs[i] below stays in range.
    std::shuffle(ids.begin(), ids.end(), rng);
    const std::vector<std::string> queries = queries_for(docs, 200, seed + 1);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(got.index_text(ids[i], docs[i]), want.index_text(ids[i], docs[i]));
      // Odd multiples of 13 get "tea", even ones the document's first word. Without a space, find
      // gives npos and the whole document becomes the keyword.
      if (i % 13 == 0) {
        // A keyword from the text itself: its first word, whole (so valid UTF-8).
        const std::string kw = i % 2 ? "tea" : docs[i].substr(0, docs[i].find(' '));
        got.index_keyword(ids[i], kw);
        want.index_keyword(ids[i], kw);
      }
    }
    // Both indexes must be rebuilt at the same points, because scores rest on the statistics of
    // the last rebuild.
    got.rebuild_keyword_automaton();
    want.rebuild_keyword_automaton();
    expect_same_answers(got, want, queries, "built");
    EXPECT_EQ(saved_bytes(got), want.file_bytes());

    // Changes after the rebuild are scored against the old statistics.
    for (size_t i = 0; i < ids.size(); ++i) {
      const NodeId id = ids[i];
      // One draw decides the change for both indexes. Of ten outcomes, two replace the text, three
      // remove the node, one adds a keyword, one indexes separators only and three leave the node
      // alone.
      switch (rng() % 10) {
        case 0:
        case 1: {
          const std::string& text = docs[rng() % docs.size()];
          ASSERT_EQ(got.index_text(id, text), want.index_text(id, text));
          break;
        }
        case 2:
        case 3:
        case 4:
          ASSERT_EQ(got.remove_node(id), want.remove_node(id));
          break;
        case 5:
          // id + 1 may be a node without any text, so keywords also reach nodes that BM25 does not
          // know.
          got.index_keyword(id + 1, "Extra Keyword");
          want.index_keyword(id + 1, "Extra Keyword");
          break;
        case 6:
          // A text of separators alone replaces whatever the node held before; both must give the
          // same result for it.
          ASSERT_EQ(got.index_text(id, " ,.; "), want.index_text(id, " ,.; "));
          break;
        default:
          break;
      }
    }
    expect_same_answers(got, want, queries, "changed, stale statistics");
    // Multiples of five answer false. The sweep hits nodes whatever the loop above did to them,
    // and both results must agree.
    const auto live = [](NodeId id) { return id % 5 != 0; };
    ASSERT_EQ(got.retain(live), want.retain(live));
    got.rebuild_keyword_automaton();
    want.rebuild_keyword_automaton();
    expect_same_answers(got, want, queries, "changed and rebuilt");
    for (size_t i = 0; i < ids.size(); i += 17) {
      EXPECT_EQ(got.doc_length(ids[i]), want.doc_length(ids[i]));
      // The terms come from the text first given to the node, which may since have been replaced
      // or removed. Absent frequencies are therefore compared as well as present ones.
      for (const std::string& term : tokenize_text(docs[i])) {
        EXPECT_EQ(got.term_frequency(term, ids[i]), want.term_frequency(term, ids[i])) << term;
      }
    }

    const std::string bytes = saved_bytes(got);
    // Stops on a difference, because both loads below start from this one string.
    ASSERT_EQ(bytes, want.file_bytes());
    const TextIndex loaded = load_bytes(bytes);
    const OracleTextIndex loaded_want = OracleTextIndex::load_bytes(bytes);
    expect_same_answers(loaded, loaded_want, queries, "loaded");
    // Loading and saving again must give back the same bytes, so a file does not drift over
    // repeated cycles.
    EXPECT_EQ(saved_bytes(loaded), bytes);
  }
};

// The first seed fixes the corpus, the last argument the ids, changes and queries; a failure
// repeats with the same numbers.
TEST_F(TextDifferentialTest, ZipfCorpus) { run(zipf_corpus(4000, 20261212), 1); }

TEST_F(TextDifferentialTest, ProseCorpus) { run(prose_corpus(3000, 7), 2); }

TEST_F(TextDifferentialTest, DocstringCorpus) {
  const std::vector<std::string> docs = docstring_corpus(3000);
  // Without ZORVANEDB_TEST_PYTHON, or when its script fails, the corpus is empty and this test
  // fails rather than skips.
  ASSERT_FALSE(docs.empty()) << "the interpreter gave no docstrings";
  run(docs, 3);
}

// Many replacements and removals between rebuilds: the dead ordinals and
// postings are dropped while the changes go on, and answers stay the same.
TEST_F(TextDifferentialTest, LongChurn) {
  const std::vector<std::string> docs = zipf_corpus(600, 99);
  const std::vector<std::string> queries = queries_for(docs, 60, 5);
  std::mt19937 rng(3);
  TextIndex got;
  OracleTextIndex want;
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 1500; ++k) {
      // 1500 changes a round over 800 ids hit the same nodes again and again. A quarter are
      // removals, some of them of ids that hold nothing at that moment.
      const NodeId id = 1 + rng() % 800;
      if (rng() % 4 == 0) {
        ASSERT_EQ(got.remove_node(id), want.remove_node(id));
      } else {
        const std::string& text = docs[rng() % docs.size()];
        ASSERT_EQ(got.index_text(id, text), want.index_text(id, text));
      }
      // Five keyword calls a round, always with "w1", so one list grows and can name a node more
      // than once.
      if (k % 300 == 0) {
        got.index_keyword(id, "w1");
        want.index_keyword(id, "w1");
      }
    }
    // Rebuilds follow rounds 2, 5, 8 and 11. The other rounds are compared with statistics that
    // are one or two rounds old, or before any rebuild at all.
    if (round % 3 == 2) {
      got.rebuild_keyword_automaton();
      want.rebuild_keyword_automaton();
    }
    expect_same_answers(got, want, queries, "round " + std::to_string(round));
  }
}

// ---- files -------------------------------------------------------------------

std::string le64(uint64_t v) {
  std::string s;
  append_le<uint64_t>(s, v);
  return s;
}
std::string rec(const std::string& s) { return le64(s.size()) + s; }

TEST_F(TextDifferentialTest, LoadsOddFilesLikeTheLandedIndex) {
  // Records out of order, repeated keys, pairs and documents (the later one
  // wins), id 0, a pair of a node without a length, a frequency of 0 and
  // lengths past 32 bits.
  const std::string keywords = le64(3) + rec("tea") + le64(2) + le64(9) + le64(0) + rec("cup") + le64(1) + le64(4) +
                               rec("tea") + le64(3) + le64(5) + le64(5) + le64(7);
  // The second zeta record replaces the first, so node 9 is gone from it. What remains is node 12
  // at 1, node 0 at 8 and node 5 at 4, its later pair. alpha keeps node 5 at frequency 0 and node
  // 77, which has no length below.
  const std::string terms = le64(4) + rec("zeta") + le64(3) + le64(9) + le64(2) + le64(5) + le64(1) + le64(9) +
                            le64(6) + rec("alpha") + le64(2) + le64(5) + le64(0) + le64(77) + le64(3) + rec("zeta") +
                            le64(4) + le64(12) + le64(1) + le64(5) + le64(2) + le64(0) + le64(8) + le64(5) + le64(4) +
                            rec("mid") + le64(1) + le64(0) + le64(1);
  // Node 5 ends with length 11, not 10. Node 9 has the largest 64-bit value, so adding anything to
  // it in 64 bits would wrap.
  const std::string docs = le64(4) + le64(5) + le64(10) + le64(12) + le64(uint64_t{1} << 40) + le64(5) + le64(11) +
                           le64(9) + le64(UINT64_MAX);
  // The explicit size 4 is needed: a string built from the literal alone would stop at its first
  // zero byte and cut the version short.
  const std::string bytes = "ZIDX" + std::string("\x02\0\0\0", 4) + keywords + terms + docs + "trailing";
  const TextIndex got = load_bytes(bytes);
  const OracleTextIndex want = OracleTextIndex::load_bytes(bytes);
  expect_same_answers(got, want, {"zeta alpha", "tea cup", "mid", "alpha"}, "odd file");
  EXPECT_EQ(saved_bytes(got), want.file_bytes());
}

TEST_F(TextDifferentialTest, RefusesDamagedFilesWithTheSameMessages) {
  TextIndex source;
  OracleTextIndex twin;
  const std::vector<std::string> docs = prose_corpus(40, 11);
  for (size_t i = 0; i < docs.size(); ++i) {
    source.index_text(i + 1, docs[i]);
    twin.index_text(i + 1, docs[i]);
  }
  source.index_keyword(3, "tea");
  twin.index_keyword(3, "tea");
  const std::string bytes = saved_bytes(source);
  ASSERT_EQ(bytes, twin.file_bytes());
  // Turns either outcome into one string, the message of a refusal or the bytes saved after a
  // load, so one comparison covers both. Errors other than DatabaseError are not caught and fail
  // the test.
  const auto outcome_of = [&](const std::string& b, bool oracle) -> std::string {
    try {
      if (oracle) return "ok " + OracleTextIndex::load_bytes(b).file_bytes();
      return "ok " + saved_bytes(load_bytes(b));
    } catch (const DatabaseError& e) {
      return "error " + e.message();
    }
  };
  std::mt19937 rng(4);
  std::vector<std::string> damaged;
  // The step grows with the cut: each length up to 16, then 18, 20 and on in wider steps. The
  // header and first counts are covered densely without trying every length of the file.
  for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 16) damaged.push_back(bytes.substr(0, cut));
  for (int k = 0; k < 300; ++k) {
    std::string b = bytes;
    const size_t at = rng() % b.size();
    // Every third copy gets a byte of 0xFF, which never occurs in UTF-8 and makes lengths and
    // counts large. The others have one bit flipped.
    b[at] = static_cast<char>(k % 3 == 0 ? 0xFF : b[at] ^ (1 << (rng() % 8)));
    damaged.push_back(std::move(b));
  }
  size_t refused = 0;
  for (const std::string& b : damaged) {
    // The older index sets the expected outcome, so a damaged file that still loads passes as long
    // as both then save the same bytes.
    const std::string want = outcome_of(b, true);
    EXPECT_EQ(outcome_of(b, false), want) << "bytes " << b.size();
    // rfind from position 0 matches only at the start, so this adds 1 for each refusal.
    refused += want.rfind("error", 0) == 0;
  }
  // The table reached both refusals and accepted changes of values.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, damaged.size());
}

}  // namespace
}  // namespace zorvanedb
