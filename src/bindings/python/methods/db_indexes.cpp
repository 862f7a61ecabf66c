// ZorvaneDB property index methods (see db_indexes.hpp).
#include "bindings/python/methods/db_indexes.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"

#include <string>
#include <vector>

namespace zorvanedb::py {

namespace {

// Builds a Python list of ids in the order given; no ids give an empty list, not None. The
// unsigned conversion matters: an id of 2^63 or more would turn negative through a signed one.
PyObject* id_list_to_py(const std::vector<NodeId>& ids) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    // PyList_SetItem takes over the reference it is given, hence release(); keeping ownership here
    // as well would drop the number twice. PyList_New leaves the slots empty, so each must be
    // filled before the list reaches Python code.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(ids[i])).release());
  }
  // Hands the only reference to the caller; until this point the PyRef frees a half-filled list if
  // a step throws.
  return list.release();
}

// ---- create and drop ---------------------------------------------------------------

// A method taking one field name: Database<T>::*Method.
#define ZORVANEDB_FIELD_METHOD(body, method)                                               \
  PyObject* body(PyObject* self, Args& a) {                                                \
    const std::string& field = a.text(0);                                                  \
    with_database(self, [&]<class T>(Database<T>& db) { db.method(field); });              \
    Py_RETURN_NONE;                                                                        \
  }
// Variant for methods over several fields. The Python sequence is copied into a FieldList before
// with_database is entered, so a bad argument raises without reaching the database, and no Python
// object is read during the index call.
#define ZORVANEDB_FIELDS_METHOD(body, method)                                              \
  PyObject* body(PyObject* self, Args& a) {                                                \
    const FieldList fields = read_text_sequence(a.object(0), "fields");                     \
    with_database(self, [&]<class T>(Database<T>& db) { db.method(fields); });             \
    Py_RETURN_NONE;                                                                        \
  }

// Each line below defines one complete body. The first name must match the body named in a
// MethodSpec further down, the second a member of Database<T>. A new single-field method needs a
// line here, a MethodSpec and its extern declaration in the header.
ZORVANEDB_FIELD_METHOD(create_index_body, create_index)
ZORVANEDB_FIELD_METHOD(create_ordered_index_body, create_ordered_index)
ZORVANEDB_FIELD_METHOD(create_bitmap_index_body, create_bitmap_index)
ZORVANEDB_FIELD_METHOD(create_ngram_index_body, create_ngram_index)
ZORVANEDB_FIELD_METHOD(create_unique_index_body, create_unique_index)
ZORVANEDB_FIELD_METHOD(drop_index_body, drop_index)
ZORVANEDB_FIELD_METHOD(drop_ordered_index_body, drop_ordered_index)
ZORVANEDB_FIELD_METHOD(drop_bitmap_index_body, drop_bitmap_index)
ZORVANEDB_FIELD_METHOD(drop_ngram_index_body, drop_ngram_index)
ZORVANEDB_FIELDS_METHOD(create_composite_index_body, create_composite_index)
ZORVANEDB_FIELDS_METHOD(create_unique_composite_index_body, create_unique_composite_index)
ZORVANEDB_FIELDS_METHOD(drop_composite_index_body, drop_composite_index)

#undef ZORVANEDB_FIELD_METHOD
#undef ZORVANEDB_FIELDS_METHOD

// ---- listings ----------------------------------------------------------------------

PyObject* list_unique_indexes_body(PyObject* self, Args&) {
  // The result does not depend on the element type, so the lambda returns a plain vector and the
  // conversion to Python happens once, outside the template.
  const std::vector<FieldList> lists =
      with_database(self, []<class T>(Database<T>& db) { return db.list_unique_indexes(); });
  // Starting from an explicit array matters when there are no unique indexes: a default Json is
  // null and would reach Python as None instead of []. As an example, the field lists {email} and
  // {org, name} come out as [["email"], ["org", "name"]].
  Json json = Json::array();
  for (const FieldList& fields : lists) json.push_back(fields);
  return json_to_py(json).release();
}

PyObject* index_info_body(PyObject* self, Args&) {
  const std::vector<PropertyIndexInfo> infos =
      with_database(self, []<class T>(Database<T>& db) { return db.index_info(); });
  // Goes through JSON as the listing above does, so the caller gets plain Python containers rather
  // than a class of its own.
  return json_to_py(index_infos_to_json(infos)).release();
}

// ---- lookups -----------------------------------------------------------------------

PyObject* indexed_lookup_body(PyObject* self, Args& a) {
  // Read without a fallback, so the default of 10000 in the signature has to be filled in before
  // the body runs.
  const uint64_t max_results = a.u64(1);
  const ConvertedJson equalities = py_to_json(a.object(0));
  // Must come before get_ref, which throws the JSON library's own type error on any other kind of
  // value. A dict such as {"type": "person"} passes; a list such as ["type"] is refused with this
  // message, raised as a DatabaseError so that the method's error style applies.
  if (!equalities.value.is_object()) throw DatabaseError::invalid_input("equalities 必须是对象 (equalities must be an object)");
  // A reference into equalities, not a copy, so equalities has to stay alive until the lookup
  // returns.
  const auto& object = equalities.value.get_ref<const Json::object_t&>();
  const std::vector<NodeId> ids = with_database(
      self, [&]<class T>(Database<T>& db) { return db.indexed_lookup(object, max_results); });
  return id_list_to_py(ids);
}

// Passes both texts and the limit on unchanged; an empty needle or a limit of 0 gets no special
// treatment here, so their meaning is set by Database<T>::substring_lookup.
PyObject* substring_lookup_body(PyObject* self, Args& a) {
  const std::string& field = a.text(0);
  const std::string& needle = a.text(1);
  const uint64_t max_results = a.u64(2);
  const std::vector<NodeId> ids = with_database(
      self, [&]<class T>(Database<T>& db) { return db.substring_lookup(field, needle, max_results); });
  return id_list_to_py(ids);
}

constexpr const char* kIndexedLookupDoc =
    "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询\n"
    "\n"
    "示例：\n"
    "```python\n"
    "db.create_index(\"name\")\n"
    "db.create_index(\"type\")\n"
    "# 之后 db.zql('FIND {\"name\": \"Alice\"}') 查询 name 为 Alice 的节点时将使用 O(1) 索引\n"
    "```";

// Short names that keep the table below readable; the unnamed namespace confines them to this
// source file.
constexpr Access X = Access::Exclusive;
constexpr Access S = Access::Shared;
constexpr ErrorStyle TY = ErrorStyle::Typed;

}  // namespace

// The code string has one letter per argument, and its positions are the indexes the body uses:
// "ou" goes with a.object(0) and a.u64(1). Changing the order in the signature means changing the
// codes and the body too. These constants get external linkage only through the extern
// declarations in the header, as a const at namespace scope is otherwise local to its file.
const MethodSpec kDbIndexedLookup{"indexed_lookup($self, equalities, max_results=10000)", kIndexedLookupDoc, "ou", S,
                                  TY, indexed_lookup_body, zorvanedb_type};
const MethodSpec kDbCreateNgramIndex{"create_ngram_index($self, field)", "", "s", X, TY, create_ngram_index_body,
                                     zorvanedb_type};
const MethodSpec kDbDropNgramIndex{"drop_ngram_index($self, field)", "", "s", X, TY, drop_ngram_index_body,
                                   zorvanedb_type};
const MethodSpec kDbSubstringLookup{"substring_lookup($self, field, needle, max_results=10000)", "", "ssu", S, TY,
                                    substring_lookup_body, zorvanedb_type};
const MethodSpec kDbCreateUniqueIndex{"create_unique_index($self, field)", "", "s", X, TY, create_unique_index_body,
                                      zorvanedb_type};
// The composite methods use "o" because the body reads the field sequence itself, while the
// single-field ones use "s" and receive text.
const MethodSpec kDbCreateUniqueCompositeIndex{"create_unique_composite_index($self, fields)", "", "o", X, TY,
                                               create_unique_composite_index_body, zorvanedb_type};
const MethodSpec kDbListUniqueIndexes{"list_unique_indexes($self)", "", "", S, ErrorStyle::None,
                                      list_unique_indexes_body, zorvanedb_type};
const MethodSpec kDbCreateIndex{"create_index($self, field)", "", "s", X, TY, create_index_body, zorvanedb_type};
const MethodSpec kDbCreateOrderedIndex{"create_ordered_index($self, field)", "", "s", X, TY,
                                       create_ordered_index_body, zorvanedb_type};
const MethodSpec kDbCreateCompositeIndex{"create_composite_index($self, fields)", "", "o", X, TY,
                                         create_composite_index_body, zorvanedb_type};
const MethodSpec kDbCreateBitmapIndex{"create_bitmap_index($self, field)", "", "s", X, TY, create_bitmap_index_body,
                                      zorvanedb_type};
const MethodSpec kDbDropIndex{"drop_index($self, field)", "删除属性索引（查询仍可用，退化为全扫描）", "s", X, TY,
                              drop_index_body, zorvanedb_type};
const MethodSpec kDbDropOrderedIndex{"drop_ordered_index($self, field)", "", "s", X, TY, drop_ordered_index_body,
                                     zorvanedb_type};
const MethodSpec kDbDropCompositeIndex{"drop_composite_index($self, fields)", "", "o", X, TY,
                                       drop_composite_index_body, zorvanedb_type};
const MethodSpec kDbDropBitmapIndex{"drop_bitmap_index($self, field)", "", "s", X, TY, drop_bitmap_index_body,
                                    zorvanedb_type};
const MethodSpec kDbIndexInfo{"index_info($self)", "", "", S, ErrorStyle::Runtime, index_info_body, zorvanedb_type};

}  // namespace zorvanedb::py
