// Real adapter of the seed-library port (see seed_library.hpp).
#include "utils/platform/seed_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "seed/header.hpp"

#ifndef QZ_SEED_LIBRARY_RELDIR
#define QZ_SEED_LIBRARY_RELDIR "../lib/qorvan"
#endif

namespace qz::port {
namespace {

/// One dlopen'ed copy of the library; dlclose when destroyed.
class DlSeedLibrary final : public SeedLibrary {
public:
    // Takes over the dlopen handle. The four function pointers are valid only while that handle
    // stays open, so the destructor closes it and copying is deleted: a copy would close the same
    // handle twice.
    DlSeedLibrary(void* handle, init_pskc_fn init, read_pskc_rec_fn read, decode_pdata_fn decode,
                  uninit_pskc_fn uninit)
        : handle_(handle), init_(init), read_(read), decode_(decode), uninit_(uninit) {}
    ~DlSeedLibrary() override { ::dlclose(handle_); }
    DlSeedLibrary(const DlSeedLibrary&) = delete;
    DlSeedLibrary& operator=(const DlSeedLibrary&) = delete;

    // Each override passes its arguments straight to the symbol resolved in load and returns its
    // int result unchanged.
    int init_pskc(const char* seed_file, const char* key_file, const char* password, void** ctx,
                  std::uint32_t* count) override {
        return init_(seed_file, key_file, password, ctx, count);
    }
    int read_pskc_rec(void* ctx, StTokenData* rec, std::uint32_t index) override {
        return read_(ctx, rec, index);
    }
    int decode_pdata(StTokenData* rec) override { return decode_(rec); }
    int uninit_pskc(void* ctx) override { return uninit_(ctx); }

private:
    void* handle_;            ///< the dlopen handle
    init_pskc_fn init_;       ///< init_pskc
    read_pskc_rec_fn read_;   ///< read_pskc_rec
    decode_pdata_fn decode_;  ///< decode_pdata
    uninit_pskc_fn uninit_;   ///< uninit_pskc
};

/// The folder of the running executable ("" when /proc cannot tell).
std::string executable_dir() {
    char buf[PATH_MAX];
    // Reserves one byte of the buffer. readlink writes no terminator, so the string is built from
    // exactly n bytes. A failure (-1) or an empty result gives "".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    // For "/opt/q/bin/qz" this gives "/opt/q/bin". A path with no slash gives "".
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<SeedLibrary> DlopenSeedPort::load() {
    for (const auto& path : paths_) {
        if (path.empty() || path.front() != '/') continue;  // never the search path or the cwd
        // RTLD_NOW resolves every symbol at load, so a library with an unresolved dependency fails
        // here rather than at its first call. RTLD_LOCAL keeps its symbols out of later lookups by
        // other libraries.
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        auto init = reinterpret_cast<init_pskc_fn>(::dlsym(h, "init_pskc"));
        auto read = reinterpret_cast<read_pskc_rec_fn>(::dlsym(h, "read_pskc_rec"));
        auto decode = reinterpret_cast<decode_pdata_fn>(::dlsym(h, "decode_pdata"));
        auto uninit = reinterpret_cast<uninit_pskc_fn>(::dlsym(h, "uninit_pskc"));
        // A library lacking any one of the four symbols is closed, and the next path is tried.
        if (init && read && decode && uninit)
            return std::make_unique<DlSeedLibrary>(h, init, read, decode, uninit);
        ::dlclose(h);
    }
    return nullptr;
}

std::vector<std::string> seed_library_paths() {
    std::vector<std::string> paths;
    std::string dir = executable_dir();
    // With no known folder the list is empty, so load tries nothing and returns nullptr.
    if (dir.empty()) return paths;
    paths.push_back(dir + "/" + SEED_LIBRARY_NAME);
    // Built by literal concatenation. With the default folder, "/opt/q/bin" gives
    // "/opt/q/bin/../lib/qorvan/libqzauthng.so".
    paths.push_back(dir + "/" QZ_SEED_LIBRARY_RELDIR "/" + SEED_LIBRARY_NAME);
    return paths;
}

SeedPort& real_seed_port() {
    // Built on the first call only, so the paths are read from /proc once per process.
    static DlopenSeedPort port(seed_library_paths());
    return port;
}

}  // namespace qz::port
