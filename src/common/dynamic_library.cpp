/*
 * Wraps a dlopen handle in a move-only owner: open fills it, symbol queries it, and moving or
 * destroying the object decides when close calls dlclose, with a null handle meaning nothing is
 * owned.
 */
#include "common/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace zorvanedb {

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void DynamicLibrary::close() noexcept {
  // Nulls the handle before dlclose runs, so a repeated close does nothing.
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

DynamicLibrary DynamicLibrary::open(std::string_view path, std::string& error) {
  if (path.find('\0') != std::string_view::npos) {
    error = kLoaderNulPathText;
    return {};
  }
  // A string_view need not end in NUL, which dlopen requires, hence the copy.
  const std::string terminated(path);
  dlerror();  // drop a stale message from an earlier failure on this thread
  void* handle = dlopen(terminated.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    error = text != nullptr ? text : kLoaderSilentText;
    return {};
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  // Clears older text so that no message outlives this lookup.
  dlerror();
  void* address = dlsym(handle_, name);
  dlerror();  // a missing export leaves a message behind; nobody reads it
  return address;
}

}  // namespace zorvanedb
