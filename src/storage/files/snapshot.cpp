/*
 * Writes and checks the JSON record that ties a database's files to their sizes and checksums.
 * publish lists the files on disk, checksums each, renders the record and writes it in one atomic
 * step; open_verified goes the other way, from text through parsing and field checks to a fresh
 * checksum of each listed file. Both gather the present files alike, fixed suffixes first and then
 * the payload sidecar named by the flush marker, so a change to one needs the same change in the
 * other. Field readers report a bad value by throwing FieldError, which parse_generation_manifest
 * turns into error text.
 */
#include "storage/files/snapshot.hpp"

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/fs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <unordered_set>

namespace zorvanedb {
namespace {

constexpr size_t kCrcChunkBytes = size_t{1} << 20;

DatabaseError invalid_generation(std::string message) {
  return DatabaseError(err::ImmutableGenerationInvalid{std::move(message)});
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Any stat failure reads as absence, not only a missing entry. stat follows symbolic links, so a
// link whose target is gone counts as absent too.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---- Unicode white space of the identifier test --------------------------------

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// True when the text holds only white space. Bytes that do not form a
// valid sequence count as content.
bool blank_after_trim(std::string_view text) {
  // Decodes UTF-8 by hand and stops at the first character that is not white space. For the bytes
  // E3 80 80 the lead byte gives cp = 0x03 and len = 3, the two continuation bytes shift it to
  // 0xC0 and then 0x3000, which is white space, so the scan moves on by three.
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text must be caught here, before the loop below reads
    // text[i + k].
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!is_unicode_white_space(cp)) return false;
    i += len;
  }
  // An empty text skips the loop and lands here, so it counts as blank as well.
  return true;
}

// ---- reading the record --------------------------------------------------------

// Finds repeated keys inside any object of a text that is already known to
// parse (the value builder keeps the last of repeated keys silently).
class DuplicateKeyFinder {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) {
    // Each object opens its own key set, so the same key in two file entries, or in an outer and
    // an inner object, is no repeat.
    keys_.emplace_back();
    return true;
  }
  bool key(Json::string_t& k) {
    // Returning false stops the parser at once, so the key reported is the first repeat in text
    // order.
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return true;
  }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  // One set per object still open, innermost last. key() relies on start_object having pushed a
  // set, and end_object drops it again.
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a float";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// Carries a field's fault from the read helpers up to parse_generation_manifest. It does not
// derive from std::exception, so a handler for that type would not catch it.
struct FieldError {
  std::string text;
};

uint64_t read_unsigned(const Json& v, const char* field, uint64_t max) {
  // is_number_integer is true for unsigned values too, so both tests are needed to single out the
  // signed ones, such as -5, and give them their own message.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    throw FieldError{fmt::format("invalid value: integer `{}`, expected a non-negative number for field `{}`",
                                 v.get<int64_t>(), field)};
  }
  if (!v.is_number_unsigned()) {
    throw FieldError{fmt::format("invalid type: {}, expected an unsigned integer for field `{}`", kind_name(v), field)};
  }
  const uint64_t n = v.get<uint64_t>();
  // Callers narrow the result with a cast, so the bound must be enforced first. A format_version
  // of 70000 is refused against 65535 here; the cast alone would turn it into 4464.
  if (n > max) {
    throw FieldError{fmt::format("invalid value: integer `{}`, expected a number of at most {} for field `{}`", n,
                                 max, field)};
  }
  return n;
}

std::string read_string(const Json& v, const char* field) {
  if (!v.is_string()) {
    throw FieldError{fmt::format("invalid type: {}, expected a string for field `{}`", kind_name(v), field)};
  }
  return v.get<std::string>();
}

bool read_bool(const Json& v, const char* field) {
  if (!v.is_boolean()) {
    throw FieldError{fmt::format("invalid type: {}, expected a boolean for field `{}`", kind_name(v), field)};
  }
  return v.get<bool>();
}

// The values of a record given as an object (keys in any order, unknown
// keys skipped) or as an array of exactly `names.size()` values in order.
template <size_t N>
std::array<const Json*, N> record_values(const Json& v, const std::array<const char*, N>& names,
                                         const char* what) {
  // The pointers lead into v and own nothing, so v must outlive the returned array.
  std::array<const Json*, N> out{};
  if (v.is_array()) {
    if (v.size() != N) {
      throw FieldError{fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, N)};
    }
    for (size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) throw FieldError{fmt::format("invalid type: {}, expected {}", kind_name(v), what)};
  // Lookup follows the order of names, so with several keys absent the error names the earliest in
  // that list, wherever the others stand in the text.
  for (size_t i = 0; i < N; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) throw FieldError{fmt::format("missing field `{}`", names[i])};
    out[i] = &*it;
  }
  return out;
}

GenerationFile read_file_entry(const Json& v) {
  static constexpr std::array<const char*, 3> kNames = {"suffix", "size", "crc32"};
  const auto f = record_values(v, kNames, "struct GenerationFile");
  GenerationFile file;
  file.suffix = read_string(*f[0], "suffix");
  file.size = read_unsigned(*f[1], "size", UINT64_MAX);
  file.crc32 = static_cast<uint32_t>(read_unsigned(*f[2], "crc32", UINT32_MAX));
  return file;
}

GenerationManifest read_manifest(const Json& v) {
  // The position in this list is both the index into f below and the place of the value in the
  // array form. Moving a name means changing the indexes, and it changes which arrays are
  // accepted.
  static constexpr std::array<const char*, 7> kNames = {"format_version", "generation_id", "dtype", "dim",
                                                        "node_count",     "files",         "complete"};
  const auto f = record_values(v, kNames, "struct GenerationManifest");
  GenerationManifest m;
  m.format_version = static_cast<uint16_t>(read_unsigned(*f[0], "format_version", UINT16_MAX));
  m.generation_id = read_string(*f[1], "generation_id");
  m.dtype = read_string(*f[2], "dtype");
  m.dim = read_unsigned(*f[3], "dim", UINT64_MAX);
  m.node_count = read_unsigned(*f[4], "node_count", UINT64_MAX);
  if (!f[5]->is_array()) {
    throw FieldError{fmt::format("invalid type: {}, expected a sequence for field `files`", kind_name(*f[5]))};
  }
  for (const Json& entry : *f[5]) m.files.push_back(read_file_entry(entry));
  m.complete = read_bool(*f[6], "complete");
  return m;
}

// ---- writing -------------------------------------------------------------------

void append_member(std::string& out, int indent, const char* key, const std::string& value_text, bool last) {
  out.append(static_cast<size_t>(indent), ' ');
  out += '"';
  out += key;
  out += "\": ";
  // The value goes in unchanged, so the caller must pass finished JSON: strings already quoted and
  // escaped by json_dump, numbers and booleans as bare text.
  out += value_text;
  if (!last) out += ',';
  out += '\n';
}

}  // namespace

std::string manifest_path(const std::string& db_path) { return db_path + ".manifest.json"; }

const std::vector<std::string>& known_generation_suffixes() {
  // Built on the first call and kept for the rest of the run, so callers may hold the reference.
  static const std::vector<std::string> kSuffixes = {
      "", ".vec", ".flush_ok", ".quiver", ".quiver.meta", ".text", ".text.meta", ".pidx", ".gidx"};
  return kSuffixes;
}

// The size comes from fstat and the CRC from reading to the end, two separate looks at the file,
// so they describe the same content only while nobody writes to it. An empty file gives {0, 0}
// with ec clear, the same pair as a failure, so callers must test ec and not the values.
std::pair<uint64_t, uint32_t> file_size_and_crc32(const std::string& path, std::error_code& ec) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return {0, 0};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    ec = std::error_code(errno, std::system_category());
    ::close(fd);
    return {0, 0};
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCrcChunkBytes]);
  // The running value is fed back into crc32_update for each chunk, so short reads do not alter
  // the result.
  uint32_t crc = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kCrcChunkBytes);
    if (got < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      ::close(fd);
      return {0, 0};
    }
    if (got == 0) break;
    crc = crc32_update(crc, buffer.get(), static_cast<size_t>(got));
  }
  ::close(fd);
  return {static_cast<uint64_t>(st.st_size), crc};
}

std::optional<std::string> payload_sidecar_suffix_from_marker(const std::string& db_path) {
  std::ifstream in(flush_marker_path(db_path), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // The length test comes first and keeps the fixed offsets used here and below inside the string.
  if (bytes.size() != kFlushMarkerV3Bytes || bytes.compare(0, 4, "ZFMK") != 0 ||
      static_cast<uint8_t>(bytes[4]) != 3) {
    return std::nullopt;
  }
  uint64_t generation = 0;
  // The generation is stored in bytes 5 to 12, lowest byte first, so the loop starts from the
  // highest. Bytes 2A 01 followed by six zeros give 0x012A = 298 and the suffix ".pld.298".
  for (int i = 7; i >= 0; --i) generation = (generation << 8) | static_cast<uint8_t>(bytes[5 + i]);
  return ".pld." + std::to_string(generation);
}

std::vector<std::string> existing_generation_suffixes(const std::string& db_path) {
  std::vector<std::string> out;
  for (const std::string& suffix : known_generation_suffixes()) {
    if (path_exists(db_path + suffix)) out.push_back(suffix);
  }
  return out;
}

ManifestParseResult parse_generation_manifest(std::string_view text) {
  ManifestParseResult result;
  JsonParseResult parsed = json_parse(text);
  if (parsed.status != JsonParseStatus::Ok) {
    result.error = parsed.message;
    return result;
  }
  DuplicateKeyFinder finder;
  // The return value can be ignored: the text has already parsed, so a stop can only come from a
  // repeated key, and the finder remembers that key.
  Json::sax_parse(text.begin(), text.end(), &finder, Json::input_format_t::json, /*strict=*/true);
  if (finder.duplicate()) {
    result.error = fmt::format("duplicate field `{}`", *finder.duplicate());
    return result;
  }
  try {
    // If a field is refused, the throw comes before the assignment, so manifest stays empty and
    // error alone is set. Callers tell the two cases apart by manifest.
    result.manifest = read_manifest(parsed.value);
  } catch (const FieldError& e) {
    result.error = e.text;
  }
  return result;
}

std::string render_generation_manifest(const GenerationManifest& m) {
  // Layout and key order are spelled out here and not left to the JSON library. The text ends at
  // the closing brace with no newline after it.
  std::string out = "{\n";
  append_member(out, 2, "format_version", std::to_string(m.format_version), false);
  append_member(out, 2, "generation_id", json_dump(Json(m.generation_id)), false);
  append_member(out, 2, "dtype", json_dump(Json(m.dtype)), false);
  append_member(out, 2, "dim", std::to_string(m.dim), false);
  append_member(out, 2, "node_count", std::to_string(m.node_count), false);
  if (m.files.empty()) {
    append_member(out, 2, "files", "[]", false);
  } else {
    out += "  \"files\": [\n";
    for (size_t i = 0; i < m.files.size(); ++i) {
      const GenerationFile& f = m.files[i];
      out += "    {\n";
      append_member(out, 6, "suffix", json_dump(Json(f.suffix)), false);
      append_member(out, 6, "size", std::to_string(f.size), false);
      append_member(out, 6, "crc32", std::to_string(f.crc32), true);
      out += i + 1 == m.files.size() ? "    }\n" : "    },\n";
    }
    out += "  ],\n";
  }
  append_member(out, 2, "complete", m.complete ? "true" : "false", true);
  out += '}';
  return out;
}

// Holds the same keys as render_generation_manifest but takes no part in writing the file. A new
// field has to be added here, in the renderer and in read_manifest.
Json GenerationManifest::to_json() const {
  Json files_json = Json::array();
  for (const GenerationFile& f : files) {
    files_json.push_back(Json{{"suffix", f.suffix}, {"size", f.size}, {"crc32", f.crc32}});
  }
  return Json{{"format_version", format_version}, {"generation_id", generation_id},
              {"dtype", dtype},                   {"dim", dim},
              {"node_count", node_count},         {"files", std::move(files_json)},
              {"complete", complete}};
}

GenerationManifest GenerationManifest::publish(const std::string& db_path, const std::string& generation_id,
                                               const std::string& dtype, uint64_t dim, uint64_t node_count) {
  if (blank_after_trim(generation_id)) throw DatabaseError::invalid_input("generation_id 不能为空");

  std::vector<std::string> suffixes = existing_generation_suffixes(db_path);
  if (std::optional<std::string> pld = payload_sidecar_suffix_from_marker(db_path)) {
    // A marker may name a sidecar that is not on disk; such a name is left out, as checksumming it
    // would fail the whole publish.
    if (path_exists(db_path + *pld)) suffixes.push_back(*pld);
  }

  // format_version and complete are not set below, so they keep their defaults, the current
  // version and true.
  GenerationManifest m;
  m.generation_id = generation_id;
  m.dtype = dtype;
  m.dim = dim;
  m.node_count = node_count;
  bool has_main = false;
  for (const std::string& suffix : suffixes) {
    std::error_code ec;
    const auto [size, crc] = file_size_and_crc32(db_path + suffix, ec);
    // A file that disappears after the listing ends up here too. The manifest is written only
    // after this loop, so a failure leaves an earlier one untouched.
    if (ec) throw DatabaseError::io(ec);
    m.files.push_back(GenerationFile{suffix, size, crc});
    has_main = has_main || suffix.empty();
  }
  if (!has_main) throw invalid_generation("manifest 缺少主数据库文件");

  const std::string text = render_generation_manifest(m);
  if (std::error_code ec = write_file_atomically(manifest_path(db_path), text)) throw DatabaseError::io(ec);
  return m;
}

// Checks run from cheap to costly: the record alone, then the set of names on disk, and only then
// the full read of each file. A wrong dtype or dimension is therefore refused before any data file
// is checksummed.
GenerationManifest GenerationManifest::open_verified(const std::string& db_path, const std::string& dtype,
                                                     uint64_t dim) {
  const std::string path = manifest_path(db_path);
  std::string text;
  {
    std::error_code ec;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ec = std::error_code(errno, std::system_category());
    if (!ec) {
      char buf[65536];
      for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR) continue;
          ec = std::error_code(errno, std::system_category());
          // Leaves only the loop, so the descriptor is still closed before the error is thrown
          // below.
          break;
        }
        if (got == 0) break;
        text.append(buf, static_cast<size_t>(got));
      }
      ::close(fd);
    }
    if (ec) throw invalid_generation(fmt::format("无法读取 {}: {}", path, error_text(ec)));
  }

  ManifestParseResult parsed = parse_generation_manifest(text);
  if (!parsed.manifest) throw invalid_generation(fmt::format("manifest JSON 无效: {}", parsed.error));
  GenerationManifest m = std::move(*parsed.manifest);

  // node_count has no argument to be compared with; the caller gets it back in the result.
  if (m.format_version != kManifestFormatVersion || !m.complete || m.dtype != dtype || m.dim != dim) {
    throw invalid_generation("manifest 版本、完成状态、dtype 或维度不匹配");
  }
  bool has_main = false;
  for (const GenerationFile& f : m.files) has_main = has_main || f.suffix.empty();
  if (!has_main) throw invalid_generation("manifest 未声明主数据库文件");

  const std::vector<std::string>& known = known_generation_suffixes();
  std::unordered_set<std::string> listed;
  for (const GenerationFile& f : m.files) {
    bool legal = std::find(known.begin(), known.end(), f.suffix) != known.end();
    if (!legal) {
      // Only a suffix outside the fixed list gets this far. It must equal the name the marker
      // gives now: with generation 298 in the marker, an entry ".pld.297" is refused even if that
      // file exists.
      const std::optional<std::string> pld = payload_sidecar_suffix_from_marker(db_path);
      legal = pld && *pld == f.suffix;
    }
    if (!legal || !listed.insert(f.suffix).second) {
      throw invalid_generation(fmt::format("manifest 包含非法或重复文件后缀: {}", f.suffix));
    }
  }

  std::vector<std::string> present = existing_generation_suffixes(db_path);
  if (std::optional<std::string> pld = payload_sidecar_suffix_from_marker(db_path)) {
    if (path_exists(db_path + *pld)) present.push_back(*pld);
  }
  // Neither side holds repeats, so equal counts plus every present suffix being listed prove the
  // sets equal. With "" and ".vec" listed but "" and ".text" on disk the counts agree at 2, and
  // ".text" fails the lookup.
  bool same_set = present.size() == listed.size();
  for (const std::string& suffix : present) same_set = same_set && listed.count(suffix) != 0;
  if (!same_set) throw invalid_generation("generation 文件集合与 manifest 不一致");

  for (const GenerationFile& f : m.files) {
    const std::string file_path = db_path + f.suffix;
    std::error_code ec;
    const auto [size, crc] = file_size_and_crc32(file_path, ec);
    // The error code is tested before the values, since a failed read returns zeros that would
    // otherwise be reported as a mismatch.
    if (ec) throw invalid_generation(fmt::format("无法验证 {}: {}", file_path, error_text(ec)));
    if (size != f.size || crc != f.crc32) throw invalid_generation(fmt::format("{} 大小或校验和不匹配", file_path));
  }
  return m;
}

}  // namespace zorvanedb
