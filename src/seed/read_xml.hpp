// The seed-file reader: loads the seed library (through the seed port) for the life of one
// reader and turns the records it reads into the accounts `batch seed` prints.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorvan/front/record.hpp"
#include "utils/codec/secret_bytes.hpp"
#include "utils/platform/ports.hpp"

namespace seed {

/// Messages of the seed-file import.
inline constexpr const char* LOAD_LIBRARY_ERROR = "Load library error";
inline constexpr const char* INIT_SEED_FILE_ERROR = "Init seed file error";
inline constexpr const char* READ_SEED_FILE_ERROR = "Read seed file error";

/// Reads one seed file through the seed library, loaded when the reader is created and
/// released when it is destroyed (one reader per command).
class Read_XML {
public:
    /// Loads the library through `port`; a port that cannot load leaves the reader empty.
    explicit Read_XML(qz::port::SeedPort* port);
    ~Read_XML();
    Read_XML(const Read_XML&) = delete;
    Read_XML& operator=(const Read_XML&) = delete;

    /// The result record of the import as it is printed (record_text, no line end): SW 9000
    /// with the accounts in DATA, or an error record. The accounts are printed one by one as
    /// the library decodes them, never held as values all at once. Paths and the password
    /// go to the library as UTF-8; copies are wiped.
    qorvan::SecretText get_data(const std::string& seed_file_name,
                                const std::optional<std::string>& key_file_name,
                                const std::optional<qorvan::SecretText>& password = std::nullopt);

private:
    std::unique_ptr<qz::port::SeedLibrary> lib_;  ///< the loaded library, or null
};

}  // namespace seed
