// ZorvaneDB hook installation: set_hook, clear_hook, load_ffi_hook.
//
// Each takes exclusive access to the object for the call, so it fails with
// "Already borrowed" while a search of the object runs (also one on another
// thread without the interpreter lock), and replaces the database's hook
// only while no search can be using it. None passes the operation gate or
// looks at the access mode: they work on read-only and closed handles too. A
// failed load leaves the installed hook in place.
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbLoadFfiHook;
extern const MethodSpec kDbClearHook;
extern const MethodSpec kDbSetHook;

}  // namespace zorvanedb::py
