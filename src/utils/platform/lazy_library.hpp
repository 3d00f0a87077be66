// A shared library opened on first use (dlopen) instead of at start-up: libraries that only
// one command needs (the screen capture's libX11/libXrandr, the barcode reader's libzbar and
// what they pull in) cost the back end neither start-up time nor memory until that command
// runs. The headers of the library are still used for types and for the function types.
//
//   static LazyLibrary zbar("libzbar.so.0");
//   auto create = zbar.get<decltype(&zbar_image_create)>("zbar_image_create");  // null: missing
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace qz::port {

/// One shared library, opened once (thread-safe) and never closed.
class LazyLibrary {
public:
    explicit LazyLibrary(const char* soname) : soname_(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    /// True when the library could be opened.
    bool available() {
        std::call_once(once_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
        return handle_ != nullptr;
    }
    /// The symbol `name` as a function pointer of type F; nullptr when missing.
    template <class F>
    F get(const char* name) {
        return available() ? reinterpret_cast<F>(::dlsym(handle_, name)) : nullptr;
    }
    /// The library's file name ("libX11.so.6").
    const char* soname() const { return soname_; }

private:
    const char* soname_;      ///< name given to dlopen
    void* handle_ = nullptr;  ///< the opened library, or null
    std::once_flag once_;     ///< opens the library once
};

}  // namespace qz::port
