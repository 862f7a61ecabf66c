/*
 * Exercises the manifest that pins one generation of database files by suffix, size and checksum.
 * Tests lay out files under a temporary path, call `publish` to write the manifest, then alter
 * either the manifest text or the files and let `verify_error` report what `open_verified`
 * refuses. The flush marker matters to both steps, since the payload sidecar that belongs to the
 * generation is derived from it. Expected messages are compared literally, so a changed wording or
 * a changed order of checks shows up here.
 */
#include "storage/files/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "storage/files/flush_marker.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

// The sizes and checksums are left at zero and do not describe the files beside the marker.
// Publishing and verifying still succeed with it, because the manifest is compared with the files
// themselves; what counts here is the version and the generation.
std::string v3_marker(uint64_t generation) {
  FlushMarker m;
  m.generation = generation;
  m.payload_size = 0;
  m.zdb_crc32 = 0;
  m.vec_crc32 = 0;
  m.payload_crc32 = 0;
  const auto bytes = encode_flush_marker(m);
  // The length is passed explicitly because the record contains zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Holds the files and helpers the tests share. `write_generation` makes a consistent set of files,
// `manifest_json` and `write_manifest_text` allow edits that `publish` would not produce, and
// `verify_error` turns the outcome into a string to compare.
class SnapshotTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = path("db");
  }

  // A generation of the mapped layout: main file, vector file, a version-3
  // marker naming generation 7 and its payload sidecar, plus an older
  // payload sidecar that is not part of it.
  void write_generation() {
    write_file("db", "main file bytes");
    // 64 bytes; the "size differs" case below relies on this by claiming 65.
    write_file("db.vec", std::string(64, '\x01'));
    write_file("db.flush_ok", v3_marker(7));
    write_file("db.pld.7", "payloads of seven");
    write_file("db.pld.6", "stale payloads");
  }

  // The error text of a verification, or "" when it passes.
  std::string verify_error(const std::string& dtype = "f32", uint64_t dim = 4) {
    try {
      GenerationManifest::open_verified(db_, dtype, dim);
    } catch (const DatabaseError& e) {
      // Checked for each refusal, so a test that compares just the text also pins the error kind.
      EXPECT_EQ(e.kind(), ErrorKind::ImmutableGenerationInvalid) << e.message();
      if (const auto* inner = e.get_if<err::ImmutableGenerationInvalid>()) return inner->message;
      return e.message();
    }
    return "";
  }

  Json manifest_json() const {
    JsonParseResult parsed = json_parse(read_file(db_ + ".manifest.json"));
    EXPECT_EQ(parsed.status, JsonParseStatus::Ok);
    return parsed.value;
  }
  // Writes the text unchanged and replaces the previous manifest, so malformed JSON can be put on
  // disk as well.
  void write_manifest_text(const std::string& text) const {
    std::ofstream out(db_ + ".manifest.json", std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string db_;
};

TEST_F(SnapshotTest, PublishListsTheGenerationInOrderWithSizesAndChecksums) {
  write_generation();
  const GenerationManifest m = GenerationManifest::publish(db_, "gen-1", "f32", 4, 3);
  // Fatal on purpose: the loop below indexes `files` up to 3. The count also shows that db.pld.6
  // is left out although it lies in the same directory.
  ASSERT_EQ(m.files.size(), 4u);
  const std::vector<std::string> suffixes = {"", ".vec", ".flush_ok", ".pld.7"};
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const std::string content = read_file(db_ + suffixes[i]);
    EXPECT_EQ(m.files[i].suffix, suffixes[i]);
    EXPECT_EQ(m.files[i].size, content.size());
    EXPECT_EQ(m.files[i].crc32, crc32(content.data(), content.size()));
  }
  EXPECT_EQ(m.format_version, 2);
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(verify_error(), "");
}

TEST_F(SnapshotTest, PublishedTextHasThePrettyLayoutInFieldOrder) {
  write_file("db", "abc");
  // The quote in the id must come out escaped in the file. With the main file alone, the list has
  // one entry, whose suffix is empty.
  GenerationManifest::publish(db_, "g\"1", "u64", 8, 2);
  const uint32_t crc = crc32("abc", 3);
  const std::string expected = "{\n"
                               "  \"format_version\": 2,\n"
                               "  \"generation_id\": \"g\\\"1\",\n"
                               "  \"dtype\": \"u64\",\n"
                               "  \"dim\": 8,\n"
                               "  \"node_count\": 2,\n"
                               "  \"files\": [\n"
                               "    {\n"
                               "      \"suffix\": \"\",\n"
                               "      \"size\": 3,\n"
                               "      \"crc32\": " + std::to_string(crc) + "\n"
                               "    }\n"
                               "  ],\n"
                               "  \"complete\": true\n"
                               "}";
  EXPECT_EQ(read_file(db_ + ".manifest.json"), expected);
}

TEST_F(SnapshotTest, PublishRefusesBlankIdentifiersAndKeepsSurroundingSpace) {
  write_file("db", "abc");
  // Blank covers Unicode spaces too, not just ASCII ones. The last id mixes both kinds.
  for (const std::string id : {"", "   ", "\t\n", "\xE3\x80\x80 \xC2\xA0"}) {  // U+3000, U+00A0
    try {
      GenerationManifest::publish(db_, id, "f32", 4, 0);
      ADD_FAILURE() << "accepted blank id";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.inner_message(), "generation_id 不能为空");
    }
  }
  // A refused id must leave nothing behind: a manifest found here would mean it was written before
  // the id was checked.
  EXPECT_FALSE(std::filesystem::exists(db_ + ".manifest.json"));
  // Surrounding spaces are neither trimmed nor refused; the id is returned and stored as given.
  const GenerationManifest m = GenerationManifest::publish(db_, "  spaced  ", "f32", 4, 0);
  EXPECT_EQ(m.generation_id, "  spaced  ");
  EXPECT_EQ(manifest_json()["generation_id"], "  spaced  ");
}

TEST_F(SnapshotTest, PublishWithoutMainFileFails) {
  // A vector file without a main file is no generation. The error kind differs from that of a
  // blank id, which is InvalidInput.
  write_file("db.vec", "v");
  try {
    GenerationManifest::publish(db_, "g", "f32", 4, 0);
    FAIL() << "published without a main file";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ImmutableGenerationInvalid);
    EXPECT_EQ(e.get_if<err::ImmutableGenerationInvalid>()->message, "manifest 缺少主数据库文件");
  }
}

TEST_F(SnapshotTest, OlderMarkerVersionsNameNoPayloadSidecar) {
  write_file("db", "main");
  write_file("db.pld.3", "p");
  FlushMarker m;
  m.generation = 3;
  m.zdb_crc32 = 0;
  m.vec_crc32 = 0;
  auto v3 = encode_flush_marker(m);
  // A 41-byte version-2 marker: the version-3 record cut to size with its
  // version byte lowered; the payload suffix only needs length and version.
  std::string v2(reinterpret_cast<const char*>(v3.data()), kFlushMarkerV2Bytes);
  v2[4] = 2;
  write_file("db.flush_ok", v2);
  // db.pld.3 exists and the marker holds generation 3, yet a version-2 marker names no sidecar.
  // The manifest therefore lists two files, and the unlisted sidecar does not disturb
  // verification.
  EXPECT_EQ(payload_sidecar_suffix_from_marker(db_), std::nullopt);
  const GenerationManifest pub = GenerationManifest::publish(db_, "g", "f32", 4, 0);
  ASSERT_EQ(pub.files.size(), 2u);
  EXPECT_EQ(pub.files[1].suffix, ".flush_ok");
  EXPECT_EQ(verify_error(), "");

  // Same generation, version 3: now the sidecar is named.
  write_file("db.flush_ok", v3_marker(3));
  EXPECT_EQ(payload_sidecar_suffix_from_marker(db_), std::optional<std::string>(".pld.3"));
}

TEST_F(SnapshotTest, ArrayFormAndUnknownKeysVerify) {
  write_generation();
  const GenerationManifest pub = GenerationManifest::publish(db_, "g", "f32", 4, 3);

  // Extra keys are tolerated at the top level and inside a file entry.
  Json with_extra = manifest_json();
  with_extra["unknown_key"] = "ignored";
  with_extra["files"][0]["also_unknown"] = 1;
  write_manifest_text(json_dump(with_extra));
  EXPECT_EQ(verify_error(), "");

  // A manifest may also be an array, with values identified by position: version, id, dtype, dim,
  // node count, files, complete. Each file is likewise [suffix, size, crc32]. The result must
  // equal the published manifest, so both forms carry the same data.
  Json files = Json::array();
  for (const GenerationFile& f : pub.files) files.push_back(Json::array({f.suffix, f.size, f.crc32}));
  write_manifest_text(json_dump(Json::array({2, "g", "f32", 4, 3, files, true})));
  EXPECT_EQ(verify_error(), "");
  EXPECT_EQ(GenerationManifest::open_verified(db_, "f32", 4), pub);
}

// The files on disk stay the same throughout and each case starts from its own copy of the good
// manifest, so a refusal comes from that one mutation.
TEST_F(SnapshotTest, EveryVerificationRefusalIsReachedByAMutatedManifest) {
  write_generation();
  GenerationManifest::publish(db_, "g", "f32", 4, 3);
  const Json good = manifest_json();
  const std::string good_text = read_file(db_ + ".manifest.json");

  struct Case {
    const char* name;
    std::function<std::string(Json)> mutate;  // returns the manifest text
    std::string expected;                     // exact text, or a prefix ending in "…"
  };
  auto dump = [](const Json& j) { return json_dump(j); };
  // File indexes follow the publishing order: 0 main, 1 .vec, 2 .flush_ok, 3 .pld.7. The cases go
  // from unreadable JSON through header fields and the file list to sizes and checksums. A
  // mutation has to leave the earlier checks satisfied to reach its own message. For example,
  // .pld.6 does exist on disk, but the marker names generation 7, so its suffix is refused.
  const std::vector<Case> cases = {
      {"not json", [](Json) { return std::string("{\"format_version\": 2,"); }, "manifest JSON 无效: …"},
      {"trailing text", [&](Json) { return good_text + " x"; }, "manifest JSON 无效: …"},
      {"duplicate key",
       [&](Json) {
         std::string t = good_text;
         // Inserted just after the opening brace with the same value 4 as the real field, so the
         // repetition itself is refused, not a conflict between values.
         t.insert(1, "\n  \"dim\": 4,");
         return t;
       },
       "manifest JSON 无效: …"},
      {"missing field", [&](Json j) { j.erase("node_count"); return dump(j); }, "manifest JSON 无效: …"},
      {"short array", [&](Json) { return dump(Json::array({2, "g", "f32", 4, 3, Json::array()})); },
       "manifest JSON 无效: …"},
      {"crc above u32", [&](Json j) { j["files"][0]["crc32"] = uint64_t{1} << 32; return dump(j); },
       "manifest JSON 无效: …"},
      {"negative size", [&](Json j) { j["files"][0]["size"] = -1; return dump(j); }, "manifest JSON 无效: …"},
      {"string dim", [&](Json j) { j["dim"] = "4"; return dump(j); }, "manifest JSON 无效: …"},
      {"version 1", [&](Json j) { j["format_version"] = 1; return dump(j); },
       "manifest 版本、完成状态、dtype 或维度不匹配"},
      {"incomplete", [&](Json j) { j["complete"] = false; return dump(j); },
       "manifest 版本、完成状态、dtype 或维度不匹配"},
      {"other dtype", [&](Json j) { j["dtype"] = "u64"; return dump(j); },
       "manifest 版本、完成状态、dtype 或维度不匹配"},
      {"other dim", [&](Json j) { j["dim"] = 5; return dump(j); }, "manifest 版本、完成状态、dtype 或维度不匹配"},
      {"no files", [&](Json j) { j["files"] = Json::array(); return dump(j); }, "manifest 未声明主数据库文件"},
      {"vec twice", [&](Json j) { j["files"].push_back(j["files"][1]); return dump(j); },
       "manifest 包含非法或重复文件后缀: .vec"},
      {"log listed", [&](Json j) { j["files"].push_back(Json{{"suffix", ".wal"}, {"size", 0}, {"crc32", 0}}); return dump(j); },
       "manifest 包含非法或重复文件后缀: .wal"},
      {"older payload sidecar", [&](Json j) { j["files"][3]["suffix"] = ".pld.6"; return dump(j); },
       "manifest 包含非法或重复文件后缀: .pld.6"},
      {"file missing from list", [&](Json j) { j["files"].erase(1); return dump(j); },
       "generation 文件集合与 manifest 不一致"},
      {"size differs", [&](Json j) { j["files"][1]["size"] = 65; return dump(j); }, db_ + ".vec 大小或校验和不匹配"},
      {"crc differs", [&](Json j) { j["files"][0]["crc32"] = 1; return dump(j); }, db_ + " 大小或校验和不匹配"},
  };
  for (const Case& c : cases) {
    write_manifest_text(c.mutate(good));
    const std::string got = verify_error();
    const std::string marker = "…";
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // text. The ellipsis takes several bytes in UTF-8, so it is compared and cut off by its byte
    // length.
    if (c.expected.size() >= marker.size() &&
        c.expected.compare(c.expected.size() - marker.size(), marker.size(), marker) == 0) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - marker.size());
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.name << ": " << got;
      // Some detail must follow the fixed prefix, which keeps the parser's reason in the message.
      EXPECT_GT(got.size(), prefix.size()) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // With the good text back, verification passes again, which shows that the refusals came from
  // the mutations and not from the files.
  write_manifest_text(good_text);
  EXPECT_EQ(verify_error(), "");
}

TEST_F(SnapshotTest, ChangesOnDiskAfterPublishingAreRefused) {
  write_generation();
  write_file("db.gidx", "graph blocks");
  GenerationManifest::publish(db_, "g", "f32", 4, 3);
  EXPECT_EQ(verify_error(), "");

  write_file("db.quiver", "index");  // a file that appeared
  EXPECT_EQ(verify_error(), "generation 文件集合与 manifest 不一致");
  // Has to go before the next step, or the file set would still differ and hide the checksum
  // error.
  std::filesystem::remove(db_ + ".quiver");

  write_file("db.gidx", "GRAPH BLOCKS");  // same length, other bytes
  EXPECT_EQ(verify_error(), db_ + ".gidx 大小或校验和不匹配");
  write_file("db.gidx", "graph blocks");

  // The marker's own bytes change too, but the message is about .pld.7: allowed suffixes are
  // worked out from the current marker and checked before any file's size or checksum.
  write_file("db.flush_ok", v3_marker(6));  // the marker now names the stale sidecar
  EXPECT_EQ(verify_error(), "manifest 包含非法或重复文件后缀: .pld.7");
}

TEST_F(SnapshotTest, UnreadableManifestAndDtypeOfHalfPrecision) {
  write_file("db", "x");
  const std::string missing = verify_error();
  // `rfind` with position 0 tests for a prefix; the reason after the path is left open.
  EXPECT_EQ(missing.rfind("无法读取 " + db_ + ".manifest.json: ", 0), 0u) << missing;

  // The half-precision name is a 19-character string, not "f16". It is stored in manifests and
  // compared exactly, so changing it would make existing half-precision manifests fail, as the
  // "f16" check below shows.
  EXPECT_EQ(std::string(manifest_dtype_name<F16>()).size(), 19u);
  EXPECT_EQ(std::string(manifest_dtype_name<float>()), "f32");
  EXPECT_EQ(std::string(manifest_dtype_name<uint64_t>()), "u64");
  GenerationManifest::publish(db_, "g", manifest_dtype_name<F16>(), 4, 0);
  EXPECT_EQ(verify_error(manifest_dtype_name<F16>()), "");
  EXPECT_EQ(verify_error("f16"), "manifest 版本、完成状态、dtype 或维度不匹配");
  EXPECT_EQ(verify_error("f32"), "manifest 版本、完成状态、dtype 或维度不匹配");
}

TEST_F(SnapshotTest, PublishingAgainReplacesTheManifest) {
  write_file("db", "first");
  GenerationManifest::publish(db_, "one", "f32", 4, 1);
  write_file("db", "second!");
  // The manifest still describes the 5 bytes of "first", so the new content is refused until it is
  // published. The main file has an empty suffix, hence the bare path in the message.
  EXPECT_EQ(verify_error(), std::string(db_ + " 大小或校验和不匹配"));
  const GenerationManifest m = GenerationManifest::publish(db_, "two", "f32", 4, 2);
  EXPECT_EQ(m.files[0].size, 7u);
  EXPECT_EQ(GenerationManifest::open_verified(db_, "f32", 4).generation_id, "two");
  // No temporary file may remain beside the finished manifest.
  EXPECT_FALSE(std::filesystem::exists(db_ + ".manifest.json.tmp"));
}

}  // namespace
}  // namespace zorvanedb
