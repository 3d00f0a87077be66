// The real seed-library port: loads libqzauthng with dlopen, by absolute path only (never
// through the loader's search path or the working directory), once per command.
#pragma once

#include <string>
#include <vector>

#include "utils/platform/ports.hpp"

namespace qz::port {

/// The file name of the seed library.
inline constexpr const char* SEED_LIBRARY_NAME = "libqzauthng.so";

/// Loads the seed library from the first of `paths` (absolute paths) that loads and exports
/// the four functions; a relative path is never tried.
class DlopenSeedPort final : public SeedPort {
public:
    explicit DlopenSeedPort(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    std::unique_ptr<SeedLibrary> load() override;

private:
    std::vector<std::string> paths_;  ///< candidate library files, in order
};

/// Where the back end looks for the library: next to its executable, then the installed
/// library folder <bin>/../<libdir>/qorvan (both absolute, from /proc/self/exe).
std::vector<std::string> seed_library_paths();

/// The process-wide real port over seed_library_paths().
SeedPort& real_seed_port();

}  // namespace qz::port
