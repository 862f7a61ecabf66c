// DynamicLibrary: a native library loaded at run time, owned by RAII.
//
// `open` loads with dlopen(path, RTLD_NOW | RTLD_LOCAL): every symbol is
// bound at load time (a library with an unresolved reference fails here, not
// on its first call), and the library's symbols stay out of the global
// namespace. A path is searched by the loader's default rules (a bare name
// goes through the library search path). A path holding a NUL byte is refused
// before the loader sees it, since the loader would read only its first part.
// On failure `open` returns an empty object and fills `error` with the
// loader's text, or a fixed text when the loader reports none.
//
// The library is unloaded (dlclose) when the owning object is destroyed or
// assigned over; a moved-from object owns nothing. Loading the same path
// twice gives two handles on one mapping, unmapped with the last of them.
//
// `symbol` returns the address of an exported name, or null when the library
// has no such export (a null-valued symbol counts as missing).
//
// Threading: open and symbol may run on any thread; one object must not be
// destroyed while another thread uses it or a pointer taken from it.
#pragma once

#include <string>
#include <string_view>

namespace zorvanedb {

inline constexpr const char* kLoaderNulPathText = "路径包含 NUL 字节 (Path contains a NUL byte)";
inline constexpr const char* kLoaderSilentText = "dlopen failed, but system did not report the error";

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads the library; empty result and `error` set on failure.
  static DynamicLibrary open(std::string_view path, std::string& error);

  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void close() noexcept;
  void* handle_ = nullptr;
};

}  // namespace zorvanedb
