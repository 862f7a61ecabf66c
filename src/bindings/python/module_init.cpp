// The module's only exported symbol.
#include "bindings/python/module.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zorvanedb(void) {
  return zorvanedb::py::create_module();
}
