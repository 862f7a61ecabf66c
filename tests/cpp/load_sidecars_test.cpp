// Index sidecars at open: what is skipped, logged, deleted or refused under
// each missing-index policy.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/flush.hpp"
#include "storage/load.hpp"
#include "storage/sidecar_meta.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

// Tests compare the whole message for equality, so the loader's text must match this one exactly,
// in both languages.
constexpr const char* kQuiverRejected =
    "QuIVer sidecar 元数据缺失或不匹配，已拒绝 (QuIVer sidecar metadata missing or mismatched, rejected)";
constexpr const char* kTextRejected =
    "TextIndex sidecar 元数据缺失或不匹配，已拒绝 (TextIndex sidecar metadata missing or mismatched, rejected)";

// Takes the expected text from a real DatabaseError, so tests spell out only the inner message and
// any wording the error type adds around it is included.
std::string generation_invalid(const char* message) {
  return DatabaseError(err::ImmutableGenerationInvalid{message}).message();
}

// Each test starts from a freshly flushed main file and puts the sidecars it needs beside it by
// hand.
class LoadSidecarsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    MemTable<float> s(3);
    test::fill_sample(s);
    // A fatal failure here makes gtest skip the test body, so no test runs against a file that was
    // not written.
    ASSERT_TRUE(flush_to_disk(s, db(), StorageMode::Mmap));
    log::install_capture_for_tests("warn");
  }

  std::string db() const { return path("db.zdb"); }

  struct Result {
    std::string error;  // empty: the load succeeded
    std::vector<log::CapturedEvent> warnings;
  };
  // Opens the file once and reports how that went. Events captured earlier are dropped first, so
  // the warnings belong to this load alone. The store itself is thrown away: tests judge by error
  // text, warnings and the files left on disk.
  Result load(bool read_write, MissingIndexPolicy policy, bool load_text = false) {
    (void)log::take_captured_for_tests();
    LoadOptions options;
    options.read_write = read_write;
    options.reader = !read_write;
    options.missing_index_policy = policy;
    options.load_text_index = load_text;
    Result r;
    // Only DatabaseError becomes a result; an exception of another type escapes and fails the
    // test.
    try {
      (void)load_main_file<float>(db(), options);
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ImmutableGenerationInvalid) << e.message();
      r.error = e.message();
    }
    // Reached on both paths, so a refused load still reports what it logged before throwing.
    r.warnings = log::take_captured_for_tests();
    return r;
  }

  bool exists(const char* suffix) const { return std::filesystem::exists(db() + suffix); }
};

TEST_F(LoadSidecarsTest, NoSidecarsOpensSilentlyUnlessThePolicyIsError) {
  // The text index is asked for as well, yet its absence causes no warning under Fallback.
  const Result fallback = load(true, MissingIndexPolicy::Fallback, true);
  EXPECT_EQ(fallback.error, "");
  EXPECT_TRUE(fallback.warnings.empty());
  EXPECT_EQ(load(true, MissingIndexPolicy::Error).error, generation_invalid("QuIVer sidecar 缺失"));
}

TEST_F(LoadSidecarsTest, QuiverRecordThatDoesNotMatch) {
  for (bool read_write : {false, true}) {
    SCOPED_TRACE(read_write ? "read-write" : "read-only");
    // Written anew on each pass, because the read-write pass deletes the pair while the read-only
    // pass leaves it.
    write_file("db.zdb.quiver", "index bytes");
    // A record for one live node more than the store has.
    write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 7, 3));
    const Result r = load(read_write, MissingIndexPolicy::Fallback);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].message, kQuiverRejected);
    EXPECT_EQ(r.warnings[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"repair", read_write ? "true" : "false"}}));
    // Only a read-write handle deletes the rejected pair.
    EXPECT_EQ(exists(".quiver"), !read_write);
    EXPECT_EQ(exists(".quiver.meta"), !read_write);
  }
  // The loop ended with the read-write pass, which removed both files, so this index has no record
  // at all. The Error policy reports that as a mismatch, not as a missing sidecar.
  write_file("db.zdb.quiver", "index bytes");
  const Result r = load(true, MissingIndexPolicy::Error);
  EXPECT_EQ(r.error, generation_invalid("QuIVer sidecar 元数据不匹配"));
  EXPECT_EQ(r.warnings.size(), 1u);
  // Refusing the load does not stop the cleanup: the rejected index is gone although the open
  // failed.
  EXPECT_FALSE(exists(".quiver"));
}

TEST_F(LoadSidecarsTest, QuiverRecordThatMatchesKeepsTheIndexFile) {
  write_file("db.zdb.quiver", "index bytes");
  // 6 is the sample's live node count, where the rejected record above claimed 7.
  write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 6, 3));
  const Result r = load(true, MissingIndexPolicy::Error);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(exists(".quiver"));
  EXPECT_TRUE(exists(".quiver.meta"));
}

// The text index cannot be rebuilt from anything: a rejected one is logged
// and left on disk, also by a read-write handle.
TEST_F(LoadSidecarsTest, TextSidecarIsNeverDeleted) {
  write_file("db.zdb.text", "text index bytes");
  // The text file is present but not asked for, so the refusal is about the absent QuIVer index.
  // The valid pair written next makes sure that later errors can only come from the text index.
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, false).error, generation_invalid("QuIVer sidecar 缺失"));
  write_file("db.zdb.quiver", "index bytes");
  write_quiver_sidecar_meta(db(), measure_quiver_sidecar_meta(db(), 6, 3));

  // Not asked for: neither checked nor touched.
  Result r = load(true, MissingIndexPolicy::Fallback, false);
  EXPECT_TRUE(r.warnings.empty());

  r = load(true, MissingIndexPolicy::Fallback, true);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message, kTextRejected);
  EXPECT_EQ(r.warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{{"repair", "false"}}));
  // Same files as the load before: Fallback warns and opens, Error refuses.
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, true).error, generation_invalid("TextIndex sidecar 元数据不匹配"));
  EXPECT_EQ(read_file(db() + ".text"), "text index bytes");

  write_text_index_meta(db());
  r = load(true, MissingIndexPolicy::Error, true);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.warnings.empty());

  // Removes only the index file. Error then reports it as missing rather than mismatched, and
  // Fallback still opens.
  std::filesystem::remove(db() + ".text");
  EXPECT_EQ(load(true, MissingIndexPolicy::Error, true).error, generation_invalid("TextIndex sidecar 缺失"));
  EXPECT_EQ(load(true, MissingIndexPolicy::Fallback, true).error, "");
}

}  // namespace
}  // namespace zorvanedb
