// The ".text" file: the whole text index, written by TextIndex::save and read
// by TextIndex::load. All integers little-endian, no alignment or filler:
//
//   0  magic "ZIDX"
//   4  version u32 = 2
//   8  keyword count K u64, then K keyword records:
//        length L u64 | L bytes of UTF-8 keyword (lower-cased) |
//        id count M u64 | M node ids u64 (call order, repeats kept)
//      term count T u64, then T term records:
//        length L u64 | L bytes of UTF-8 term | pair count P u64 |
//        P pairs (node id u64, term frequency u64)
//      document count D u64, then D records (node id u64, length u64)
//
// No trailer and no checksum of its own: the binding record ".text.meta"
// carries its CRC-32. Keyword and term records are written in ascending
// byte order and pairs and documents by ascending id, so equal indexes give
// equal files. A reader gives the order no meaning: a key, pair or document
// that occurs twice keeps its later record, and bytes after the document
// section are ignored. Every length and count is checked against the bytes
// left before anything is reserved; reservations stay below about 1 MiB per
// collection whatever a count says.
#include <fcntl.h>

#include <cstring>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "index/text/text.hpp"
#include "index/text/text_build.hpp"
#include "storage/files/buffered_writer.hpp"
#include "storage/files/file_format.hpp"

namespace zorvanedb {
namespace {

constexpr char kTextMagic[4] = {'Z', 'I', 'D', 'X'};
constexpr uint32_t kTextVersion = 2;

// Reservation caps of the reader, about 1 MiB of entries each.
constexpr uint64_t kMaxKeywordReserve = 21845;
constexpr uint64_t kMaxTermReserve = 14563;

[[noreturn]] void io_error(std::string text) { throw DatabaseError(err::Io{0, std::move(text)}); }

// The text file's writer: the shared buffered writer with its two record
// pieces.
class BufferedWriter {
 public:
  BufferedWriter(FileOps& ops, int fd) : out_(ops, fd) {}
  void u64(uint64_t v) { out_.value<uint64_t>(v); }
  void bytes(const char* p, size_t n) { out_.bytes(p, n); }
  void string(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  std::error_code finish() { return out_.finish(); }

 private:
  BufferedFileWriter out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  uint64_t left() const { return data_.size() - pos_; }
  void need(uint64_t n, const char* field) const {
    if (n > left()) io_error(std::string("TextIndex 文件在字段中途结束 (unexpected end of file): ") + field);
  }
  uint64_t u64(const char* field) {
    need(8, field);
    const uint64_t v = load_le<uint64_t>(reinterpret_cast<const uint8_t*>(data_.data() + pos_));
    pos_ += 8;
    return v;
  }
  // A count of `width`-byte entries, refused when they cannot fit.
  uint64_t count(const char* field, uint64_t width) {
    const uint64_t n = u64(field);
    if (n > left() / width) io_error(std::string("TextIndex 文件在字段中途结束 (unexpected end of file): ") + field);
    return n;
  }
  std::string_view take(uint64_t n, const char* field) {
    need(n, field);
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view string_view(const char* field) {
    const uint64_t n = u64(field);
    std::string_view bytes = take(n, field);
    if (utf8_error(bytes)) io_error("TextIndex 文件包含无效 UTF-8 (stream did not contain valid UTF-8)");
    return bytes;
  }
  size_t position() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The checked file as a record source of build_from: each record's bytes
// are read where they lie.
struct FileSource {
  struct Record {
    std::string_view key;
    size_t offset;  // of its first id or pair
    uint64_t count;
  };
  const uint8_t* data = nullptr;
  std::vector<Record> keyword_records;
  std::vector<Record> term_records;
  size_t doc_offset = 0;
  uint64_t doc_count = 0;

  uint64_t at(size_t offset) const { return load_le<uint64_t>(data + offset); }
  size_t keywords() const { return keyword_records.size(); }
  std::string_view keyword(size_t i) const { return keyword_records[i].key; }
  size_t keyword_ids(size_t i) const { return keyword_records[i].count; }
  NodeId keyword_id(size_t i, size_t j) const { return at(keyword_records[i].offset + 8 * j); }
  size_t terms() const { return term_records.size(); }
  std::string_view term(size_t i) const { return term_records[i].key; }
  size_t pairs(size_t i) const { return term_records[i].count; }
  NodeId pair_id(size_t i, size_t j) const { return at(term_records[i].offset + 16 * j); }
  uint64_t pair_tf(size_t i, size_t j) const { return at(term_records[i].offset + 16 * j + 8); }
  size_t docs() const { return doc_count; }
  NodeId doc_id(size_t i) const { return at(doc_offset + 16 * i); }
  uint64_t doc_length(size_t i) const { return at(doc_offset + 16 * i + 8); }
};

}  // namespace

bool TextIndex::write_temporary(const std::string& path, FileOps& ops, std::error_code& ec) const {
  ec.clear();
  if (empty()) return false;
  const Contents c = contents();
  const std::string tmp = path + ".tmp";
  int fd = -1;
  if ((ec = ops.open_for_write(tmp, fd))) return false;
  FdGuard guard(ops, fd);
  BufferedWriter w(ops, fd);
  w.bytes(kTextMagic, 4);
  uint8_t version[4];
  store_le<uint32_t>(version, kTextVersion);
  w.bytes(reinterpret_cast<const char*>(version), 4);
  w.u64(c.keywords.size());
  for (const auto& [key, ids] : c.keywords) {
    w.string(key);
    w.u64(ids.size());
    for (NodeId id : ids) w.u64(id);
  }
  w.u64(c.terms.size());
  for (const auto& [term, pairs] : c.terms) {
    w.string(term);
    w.u64(pairs.size());
    for (const auto& [id, tf] : pairs) {
      w.u64(id);
      w.u64(tf);
    }
  }
  w.u64(c.doc_lengths.size());
  for (const auto& [id, length] : c.doc_lengths) {
    w.u64(id);
    w.u64(length);
  }
  if ((ec = w.finish())) return false;
  if ((ec = ops.sync_file(fd))) return false;
  if ((ec = guard.close())) return false;
  return true;
}

std::error_code TextIndex::save(const std::string& path, FileOps& ops) const {
  std::error_code ec;
  if (!write_temporary(path, ops, ec)) {
    if (ec) return ec;
    // Nothing to keep: the file goes, and a missing one is success.
    if (!file_size_if_readable(path)) return {};
    return ops.remove(path);
  }
  return atomic_rename(path + ".tmp", path, ops);
}

TextIndex TextIndex::load(const std::string& path) {
  const std::string data = read_whole_file(path);
  Reader r(data);
  if (r.left() < 4 || std::memcmp(data.data(), kTextMagic, 4) != 0) io_error("TextIndex 魔数无效");
  (void)r.take(4, "magic");
  if (r.left() < 4) io_error("TextIndex 文件在字段中途结束 (unexpected end of file): version");
  if (load_le<uint32_t>(reinterpret_cast<const uint8_t*>(r.take(4, "version").data())) != kTextVersion) {
    io_error("TextIndex 版本不受支持");
  }

  // The whole file is checked first, in reading order, so a damaged one
  // fails with the message of its first fault; the records are then read
  // in place into the compact form.
  FileSource src;
  src.data = reinterpret_cast<const uint8_t*>(data.data());
  // The smallest record of each section bounds its count.
  const uint64_t k = r.count("keyword count", 16);
  src.keyword_records.reserve(std::min(k, kMaxKeywordReserve));
  for (uint64_t i = 0; i < k; ++i) {
    const std::string_view key = r.string_view("keyword");
    const uint64_t m = r.count("keyword id count", 8);
    src.keyword_records.push_back({key, r.position(), m});
    (void)r.take(8 * m, "keyword id");
  }
  const uint64_t t = r.count("term count", 16);
  src.term_records.reserve(std::min(t, kMaxTermReserve));
  for (uint64_t i = 0; i < t; ++i) {
    const std::string_view term = r.string_view("term");
    const uint64_t p = r.count("pair count", 16);
    src.term_records.push_back({term, r.position(), p});
    (void)r.take(16 * p, "pair id");
  }
  src.doc_count = r.count("document count", 16);
  src.doc_offset = r.position();
  return build_from(src);
}

}  // namespace zorvanedb
