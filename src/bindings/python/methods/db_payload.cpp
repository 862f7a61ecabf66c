// ZorvaneDB payload writes: update_payload, patch_payload and
// compare_and_set_payload_field. The id is converted by the frame, then the
// JSON arguments in signature order (conversions that do not fail); the
// refusals and their order are the core's.
#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/handle_classes.hpp"

namespace zorvanedb::py {

namespace {

PyObject* update_payload_body(PyObject* self, Args& a) {
  // Converted outside the lambda because JSON does not depend on the element type; it is then
  // moved, so payload must not be used after the call.
  PayloadArg payload = json_arg(a.object(1));
  with_database(self, [&]<class T>(Database<T>& db) { db.update_payload(a.u64(0), std::move(payload)); });
  Py_RETURN_NONE;
}

PyObject* patch_payload_body(PyObject* self, Args& a) {
  PayloadArg patch = json_arg(a.object(1));
  // The patch is passed on whole. Operators such as $set and the shorthand form are not examined
  // here, so a change to them belongs in the database's patch_payload.
  with_database(self, [&]<class T>(Database<T>& db) { db.patch_payload(a.u64(0), std::move(patch)); });
  Py_RETURN_NONE;
}

PyObject* compare_and_set_body(PyObject* self, Args& a) {
  // Separate statements fix the order in which the two values are converted. Expected is only read
  // and stays const, while replacement is moved into the call. For example, (7, "state", "new",
  // "done") passes id 7, field "state", expected "new" and replacement "done".
  const PayloadArg expected = json_arg(a.object(2));
  PayloadArg replacement = json_arg(a.object(3));
  with_database(self, [&]<class T>(Database<T>& db) {
    db.compare_and_set_payload_field(a.u64(0), a.text(1), expected, std::move(replacement));
  });
  Py_RETURN_NONE;
}

constexpr const char* kPatchPayloadDoc =
    "部分更新节点 Payload（$set / $inc / $unset）\n"
    "\n"
    "只修改指定字段，其他字段保持不变。\n"
    "\n"
    "示例：\n"
    "```python\n"
    "db.patch_payload(id, {\"$set\": {\"name\": \"Alice\"}})\n"
    "db.patch_payload(id, {\"$inc\": {\"visits\": 1}})\n"
    "db.patch_payload(id, {\"$unset\": {\"old_field\": True}})\n"
    "db.patch_payload(id, {\"name\": \"Bob\"})  # 简写，等价于 $set\n"
    "```";

}  // namespace

const MethodSpec kDbUpdatePayload{"update_payload($self, id, payload)", "", "uo", Access::Exclusive,
                                  ErrorStyle::Runtime, update_payload_body, zorvanedb_type};
const MethodSpec kDbPatchPayload{"patch_payload($self, id, patch)", kPatchPayloadDoc, "uo", Access::Exclusive,
                                 ErrorStyle::Runtime, patch_payload_body, zorvanedb_type};
// Uses the Typed error style, unlike the two payload writes above.
const MethodSpec kDbCompareAndSetPayloadField{
    "compare_and_set_payload_field($self, id, field, expected, replacement)", "", "usoo", Access::Exclusive,
    ErrorStyle::Typed, compare_and_set_body, zorvanedb_type};

}  // namespace zorvanedb::py
