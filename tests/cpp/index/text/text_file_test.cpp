// The ".text" file: exact bytes, every refusal of the reader, and the
// binding record's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "index/text/text.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

// Counts, string lengths, ids, frequencies and document lengths are all written as 64-bit values,
// low byte first; only the version in the header is 32-bit.
std::string u64le(uint64_t v) {
  std::string s;
  append_le<uint64_t>(s, v);
  return s;
}
std::string u32le(uint32_t v) {
  std::string s;
  append_le<uint32_t>(s, v);
  return s;
}
std::string header(uint32_t version = 2) { return "ZIDX" + u32le(version); }
// A string is its byte count and then its bytes, with no terminator, so str("tea") takes 8 + 3 =
// 11 bytes.
std::string str(const std::string& s) { return u64le(s.size()) + s; }

// Keyword "tea" for node 7; term "tea" with node 7 at frequency 2; node 7 of
// length `length`.
std::string one_entry_file(uint64_t length = 3) {
  // The sections must come in this order, each opened by its record count. The whole file is 110
  // bytes: 8 of header, 35 of keywords, 43 of terms and 24 of documents.
  return header() + u64le(1) + str("tea") + u64le(1) + u64le(7) +  // keywords
         u64le(1) + str("tea") + u64le(1) + u64le(7) + u64le(2) +  // terms
         u64le(1) + u64le(7) + u64le(length);                      // documents
}

class TextFileTest : public test::TempDirTest {
 protected:
  // Goes through a real file, since load takes a path; each call replaces x.text.
  TextIndex load_bytes(const std::string& bytes) { return TextIndex::load(write_file("x.text", bytes)); }
  std::string load_error(const std::string& bytes) {
    return test::message_of([&] { (void)load_bytes(bytes); });
  }
};

TEST_F(TextFileTest, OneEntryFileIsByteExactBothWays) {
  TextIndex index;
  index.index_keyword(7, "TEA");
  index.index_text(7, "Tea, TEA!");
  // save gives a value that tests false on success. "Tea, TEA!" folds to "tea" twice, so the
  // frequency and the document length are both 2, which is why the expected file is built with
  // length 2.
  ASSERT_FALSE(index.save(path("y.text")));
  EXPECT_EQ(read_file(path("y.text")), one_entry_file(2));
  // The temporary name beside the target must be gone once a save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(path("y.text.tmp")));

  // This file claims length 3 while its only term occurs twice. The load must keep the stored 3
  // rather than add up the frequencies.
  const TextIndex loaded = load_bytes(one_entry_file());
  EXPECT_EQ(*loaded.keyword_ids("tea"), std::vector<NodeId>{7});
  EXPECT_EQ(loaded.term_frequency("tea", 7), 2u);
  EXPECT_EQ(loaded.doc_length(7), 3u);
  EXPECT_EQ(loaded.doc_count(), 1u);
  EXPECT_EQ(loaded.match_keywords("TEA time").at(7), 1.0f);  // ready without a rebuild
}

// Equal indexes give equal files whatever the maps' order: keyword and term
// records by ascending bytes (a non-ASCII lead byte sorts after ASCII), pairs
// and documents by ascending id, id lists in call order.
TEST_F(TextFileTest, SaveOrdersRecordsByBytesAndIds) {
  TextIndex index;
  // "b" and the later "B" fold to one keyword, so its list reads 9, 2: the order of the calls, not
  // of the ids. The terms below, in contrast, list their nodes by ascending id.
  index.index_keyword(9, "b");
  index.index_keyword(2, "\u00e9t\u00e9");
  index.index_keyword(2, "B");
  index.index_keyword(5, "ab");
  index.index_keyword(7, "a");
  index.index_text(9, "zeta alpha zeta");
  index.index_text(2, "alpha");
  index.index_text(40, "mu");
  index.index_text(3, "mu alpha");
  ASSERT_FALSE(index.save(path("o.text")));
  // Four keywords, three terms and four documents. Node 9 holds "zeta alpha zeta", which gives
  // zeta the pair (9, 2), alpha the pair (9, 1) and document 9 the length 3.
  const std::string want = header() +
                           u64le(4) +                                                   //
                           str("a") + u64le(1) + u64le(7) +                             //
                           str("ab") + u64le(1) + u64le(5) +                            //
                           str("b") + u64le(2) + u64le(9) + u64le(2) +                  //
                           str("\u00e9t\u00e9") + u64le(1) + u64le(2) +                 //
                           u64le(3) +                                                   //
                           str("alpha") + u64le(3) + u64le(2) + u64le(1) + u64le(3) +   //
                           u64le(1) + u64le(9) + u64le(1) +                             //
                           str("mu") + u64le(2) + u64le(3) + u64le(1) + u64le(40) +     //
                           u64le(1) +                                                   //
                           str("zeta") + u64le(1) + u64le(9) + u64le(2) +               //
                           u64le(4) + u64le(2) + u64le(1) + u64le(3) + u64le(2) +       //
                           u64le(9) + u64le(3) + u64le(40) + u64le(1);
  EXPECT_EQ(read_file(path("o.text")), want);
}

TEST_F(TextFileTest, SaveLoadRoundTripKeepsEverything) {
  TextIndex index;
  // The spellings of one keyword fold together and keep every call, so node 3 is listed twice,
  // around node 1. The empty keyword has to survive the round trip as well, which the comparison
  // of contents covers.
  index.index_keyword(3, "Köln");
  index.index_keyword(1, "köln");
  index.index_keyword(3, "köln");
  index.index_keyword(2, "");
  index.index_text(1, "東京タワー and the tower");
  index.index_text(2, "THE end, the END");
  index.index_text(3, "x");
  ASSERT_FALSE(index.save(path("a.text")));
  const TextIndex loaded = TextIndex::load(path("a.text"));
  EXPECT_EQ(loaded.contents(), index.contents());
  EXPECT_EQ(*loaded.keyword_ids("köln"), (std::vector<NodeId>{3, 1, 3}));
  EXPECT_EQ(loaded.doc_count(), 3u);
  // Saving the loaded index gives the same bytes.
  ASSERT_FALSE(loaded.save(path("b.text")));
  EXPECT_EQ(read_file(path("a.text")), read_file(path("b.text")));
}

TEST_F(TextFileTest, KeywordsOnlyAndEmptyIndex) {
  TextIndex keywords_only;
  keywords_only.index_keyword(4, "k");
  ASSERT_FALSE(keywords_only.save(path("k.text")));
  // Sections without records still write their zero count; a reader expects all three.
  EXPECT_EQ(read_file(path("k.text")), header() + u64le(1) + str("k") + u64le(1) + u64le(4) + u64le(0) + u64le(0));

  // An empty index writes nothing and removes an existing file.
  TextIndex empty;
  // k.text still exists from the save above, so this shows the removal. The save to none.text then
  // shows that having nothing to remove is no error.
  ASSERT_FALSE(empty.save(path("k.text")));
  EXPECT_FALSE(std::filesystem::exists(path("k.text")));
  ASSERT_FALSE(empty.save(path("none.text")));
  EXPECT_FALSE(std::filesystem::exists(path("none.text")));
}

TEST_F(TextFileTest, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // contained in the error text
  };
  const std::string kShort = "unexpected end of file";
  // Three bytes of magic count as a wrong magic, not as a short read. The last two cases claim
  // sizes far beyond the file: a string of 2^62 bytes, and 2^60 ids that would need 2^63 bytes at
  // eight each. Both must end as a short read.
  const std::vector<Case> cases = {
      {"magic", "ZIDY" + u32le(2) + u64le(0) + u64le(0) + u64le(0), "TextIndex 魔数无效"},
      {"short magic", "ZID", "TextIndex 魔数无效"},
      {"version 1", header(1) + u64le(0) + u64le(0) + u64le(0), "TextIndex 版本不受支持"},
      {"version 3", header(3) + u64le(0) + u64le(0) + u64le(0), "TextIndex 版本不受支持"},
      {"bad UTF-8 keyword", header() + u64le(1) + str("\xC3\x28") + u64le(0) + u64le(0) + u64le(0),
       "UTF-8"},
      {"bad UTF-8 term", header() + u64le(0) + u64le(1) + str("\xFF") + u64le(0) + u64le(0), "UTF-8"},
      {"length 2^62", header() + u64le(1) + u64le(uint64_t{1} << 62) + std::string(36, 'a'), kShort},
      {"id count too large", header() + u64le(1) + str("a") + u64le(uint64_t{1} << 60) + u64le(0), kShort},
  };
  for (const Case& c : cases) {
    const std::string error = load_error(c.bytes);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
  // Pins the "length 2^62" case, at index 6, to 8 + 8 + 8 + 36 = 60 bytes. A case inserted before
  // it shifts the index and has to change this line too.
  EXPECT_EQ(cases[6].bytes.size(), 60u);
}

TEST_F(TextFileTest, EveryTruncationIsAShortRead) {
  const std::string full = one_entry_file();
  // Starts after the eight header bytes, because a cut inside the magic gives a different message.
  // The file has no optional tail, so even losing its last byte must be refused.
  for (size_t cut = 8; cut < full.size(); ++cut) {
    const std::string error = load_error(full.substr(0, cut));
    EXPECT_NE(error.find("unexpected end of file"), std::string::npos) << "cut at " << cut << ": " << error;
  }
  // Six bytes hold the whole magic but only half of the version, so this is a short read and not a
  // bad magic.
  EXPECT_NE(load_error(full.substr(0, 6)).find("unexpected end of file"), std::string::npos);
}

TEST_F(TextFileTest, LaterDuplicatesWinAndTrailingBytesAreIgnored) {
  // Keyword k is given as [1] and then as [2, 3], and the second list replaces the first instead
  // of joining it. Node 1 under t goes from 5 to 6, and its length from 9 to 4, leaving one
  // document. Term u names node 2, which has no document record, and still loads.
  const std::string bytes = header() +
                            u64le(2) + str("k") + u64le(1) + u64le(1) + str("k") + u64le(2) + u64le(2) + u64le(3) +
                            u64le(2) + str("t") + u64le(2) + u64le(1) + u64le(5) + u64le(1) + u64le(6) +  // node 1 twice
                            str("u") + u64le(1) + u64le(2) + u64le(1) +                                   //
                            u64le(2) + u64le(1) + u64le(9) + u64le(1) + u64le(4) +                        // node 1 twice
                            "trailing garbage";
  const TextIndex index = load_bytes(bytes);
  EXPECT_EQ(*index.keyword_ids("k"), (std::vector<NodeId>{2, 3}));
  EXPECT_EQ(index.term_frequency("t", 1), 6u);
  EXPECT_EQ(index.term_frequency("u", 2), 1u);
  EXPECT_EQ(index.doc_length(1), 4u);
  EXPECT_EQ(index.doc_count(), 1u);

  // A term record that occurs twice keeps the later one whole.
  const std::string terms_twice = header() + u64le(0) + u64le(2) + str("t") + u64le(1) + u64le(1) + u64le(5) +
                                  str("t") + u64le(1) + u64le(2) + u64le(7) + u64le(0);
  const TextIndex twice = load_bytes(terms_twice);
  EXPECT_EQ(twice.term_frequency("t", 1), std::nullopt);
  EXPECT_EQ(twice.term_frequency("t", 2), 7u);
}

TEST_F(TextFileTest, BindingRecordChecks) {
  // The record ties the main file and its ".text" file together, so both must be on disk before it
  // is written.
  const std::string db = write_file("db", std::string(100, 'm'));
  write_file("db.text", one_entry_file());
  write_text_index_meta(db);
  EXPECT_TRUE(check_text_index_meta(db));
  const std::string record = read_file(db + ".text.meta");
  ASSERT_EQ(record.size(), 32u);  // version 2, with the marker binding

  // The length must match exactly: one byte less or one more is refused.
  write_file("db.text.meta", record.substr(0, 31));
  EXPECT_FALSE(check_text_index_meta(db));
  write_file("db.text.meta", record + "x");
  EXPECT_FALSE(check_text_index_meta(db));
  std::string wrong_version = record;
  wrong_version[4] = 1;  // a version-1 record is 28 bytes
  write_file("db.text.meta", wrong_version);
  EXPECT_FALSE(check_text_index_meta(db));
  // Putting the good record back and seeing it accepted shows that the next refusal comes from the
  // main file alone.
  write_file("db.text.meta", record);
  EXPECT_TRUE(check_text_index_meta(db));

  write_file("db", std::string(101, 'm'));  // the main file changed size
  EXPECT_FALSE(check_text_index_meta(db));
  write_file("db", std::string(100, 'm'));
  std::string altered = one_entry_file();
  // Byte 20 lies in the length field of the keyword "tea", bytes 16 to 23. The size stays at 110,
  // so a check of sizes alone would miss the change.
  altered[20] ^= 1;
  write_file("db.text", altered);  // same size, one byte altered
  EXPECT_FALSE(check_text_index_meta(db));
  write_file("db.text", one_entry_file() + "x");
  EXPECT_FALSE(check_text_index_meta(db));
}

}  // namespace
}  // namespace zorvanedb
