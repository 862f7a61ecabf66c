// Index keys: the byte strings under which the secondary indexes store
// payload values.
//
// Keys are a file format (".pidx", key encoding 2): the bytes below must
// never change. Keys compare as plain unsigned byte strings, a proper prefix
// first.
//
// Equality and ordered keys start with an IndexKeyTag byte:
//   Null 0 (1 byte) | Bool 1 (+1 byte: 0/1) | Int 2 (+8: value XOR 2^63,
//   big-endian; every integer up to 2^63-1) | UInt 3 (+8: big-endian; only
//   values from 2^63) | Float 4 (+8: ordered bits, big-endian) |
//   String 5 (+ the UTF-8 bytes, no length, no terminator).
// Ordered bits of a finite double: -0.0 becomes +0.0; a negative pattern is
// inverted whole, a positive one gets its sign bit set. The tag order and the
// big-endian layouts make byte order equal value order within each tag.
//
// - encode_index_key: type-strict (1 and 1.0 differ); none for arrays,
//   objects and non-finite floats.
// - encode_ordered_key: numbers of every kind as Float (1 and 1.0 share a
//   key; integers beyond 2^53 may share one with their neighbours) and
//   strings; none for anything else.
// - Composite key: per field, a 4-byte big-endian length and the value's
//   encoding (ordered key for numbers and strings, equality key otherwise).
//
// Errors: unique_constraint_key and extract_ngrams throw InvalidInput;
// validate_index_key and the sidecar readers throw CorruptedFile. Everything
// else cannot fail. Pure functions, callable from any thread; the readers
// advance only the caller's cursor, and only on success.
#pragma once

#include "common/json.hpp"
#include "index/property/property_index_kind.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

enum class IndexKeyTag : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  String = 5,
};

// Most grams one n-gram index value may produce, and so its longest value in
// characters (kMaxNgramsPerValue + 2).
inline constexpr size_t kMaxNgramsPerValue = 4096;

// The equality key of a scalar; none for arrays, objects and NaN/infinity.
std::optional<std::string> encode_index_key(const Json& value);

// The ordered key of a number or string; none for anything else.
std::optional<std::string> encode_ordered_key(const Json& value);

// Appends one composite component for `value` to `key`. False (key
// unchanged) when the value has no encoding or one of 2^32 bytes or more.
bool append_composite_component(std::string& key, const Json& value);

struct CompositePrefix {
  std::string key;
  size_t fields = 0;  // leading fields of the index the prefix covers
};

// The look-up prefix of a composite index over `fields` for the wanted
// equalities (field name -> value): components for the leading fields that
// have a value, stopping at the first that has none. None when no leading
// field has a value, the field list is empty or a value has no component.
std::optional<CompositePrefix> composite_key_prefix(std::span<const std::string> fields,
                                                    const Json::object_t& equalities);

// The key of a unique constraint over `fields` for one payload; none when the
// payload is not an object or lacks one of the fields. Throws InvalidInput
// for an empty field list or a value that cannot be a key.
std::optional<std::string> unique_constraint_key(const Json& payload,
                                                 const std::vector<std::string>& fields);
// The same from the payload's members of `fields`, in that order (nullptr
// for an absent one; all absent for a payload that is not an object).
std::optional<std::string> unique_constraint_key_of_members(std::span<const Json* const> members,
                                                            const std::vector<std::string>& fields);

// The distinct three-character grams of `text` (Unicode scalar values, case
// kept), ascending by bytes. Empty under three characters; throws
// InvalidInput above kMaxNgramsPerValue + 2 characters.
std::vector<std::string> extract_ngrams(std::string_view text);

// Whether the nodes whose indexed string holds every gram of `needle` are
// exactly those whose string contains `needle`: true for a valid UTF-8
// needle of exactly three characters (its one gram is the needle itself,
// and in valid UTF-8 a byte match starts and ends on character bounds).
bool ngram_needle_is_one_gram(std::string_view needle);

// Checks a key read from the sidecar: not empty, and for hash and ordered
// indexes a known tag. Returns the key; throws CorruptedFile.
std::string_view validate_index_key(std::string_view key, PropertyIndexKind kind);

// Bounded little-endian reads of the property index sidecar. `field` names
// the field in the error texts. Throw CorruptedFile on overflow of the cursor
// arithmetic or past the end; the cursor moves only on success. The bytes
// returned by pidx_read_bytes are borrowed from `data`.
uint16_t pidx_read_u16(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field);
uint32_t pidx_read_u32(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field);
uint64_t pidx_read_u64(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field);
std::span<const uint8_t> pidx_read_bytes(std::span<const uint8_t> data, uint64_t& cursor, uint64_t length,
                                         std::string_view field);

}  // namespace zorvanedb
