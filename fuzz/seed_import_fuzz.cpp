// libFuzzer target of `batch seed`'s reader (seed::Read_XML) over the seed library's C
// interface, linked in as the back end loads it: init_pskc on a seed file holding the input,
// read_pskc_rec and decode_pdata for every record, uninit_pskc, and the result record. The
// first byte picks the protection the call passes: bit 0, the key file (16 bytes
// "0123456789abcdef"); bit 1, the password "fuzz"; the rest is the seed file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "qorvan/front/record.hpp"
#include "qorvan/front/record_json.hpp"
#include "seed/header.hpp"
#include "seed/read_xml.hpp"
#include "utils/platform/ports.hpp"
#include "fuzz_support.hpp"

extern "C" {
int init_pskc(const char* seed_file, const char* key_file, const char* password, void** ctx,
              std::uint32_t* count);
int read_pskc_rec(void* ctx, StTokenData* rec, std::uint32_t index);
int decode_pdata(StTokenData* rec);
int uninit_pskc(void* ctx);
}

namespace {

/// The seed library's four functions, linked into this program instead of loaded.
class LinkedLibrary : public qz::port::SeedLibrary {
public:
    int init_pskc(const char* seed_file, const char* key_file, const char* password, void** ctx,
                  std::uint32_t* count) override {
        return ::init_pskc(seed_file, key_file, password, ctx, count);
    }
    int read_pskc_rec(void* ctx, StTokenData* rec, std::uint32_t index) override {
        return ::read_pskc_rec(ctx, rec, index);
    }
    int decode_pdata(StTokenData* rec) override { return ::decode_pdata(rec); }
    int uninit_pskc(void* ctx) override { return ::uninit_pskc(ctx); }
};

class LinkedPort : public qz::port::SeedPort {
public:
    std::unique_ptr<qz::port::SeedLibrary> load() override {
        return std::make_unique<LinkedLibrary>();
    }
};

/// A private folder with the key file; the seed file is rewritten for every input.
struct Files {
    std::string dir, seed, key;
    Files() {
        char tmpl[] = "/tmp/qz_fuzz_seed_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        seed = dir + "/seed.xml";
        key = dir + "/key.bin";
        std::ofstream(key, std::ios::binary) << "0123456789abcdef";
        static const std::string cleanup = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(cleanup, ec);
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::seed_random(data, size);
    if (size < 1) return 0;
    static const Files files;
    {
        std::ofstream out(files.seed, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
        if (!out) std::abort();
    }
    LinkedPort port;
    seed::Read_XML reader(&port);
    const qorvan::SecretText text = reader.get_data(
        files.seed, (data[0] & 1) ? std::optional<std::string>(files.key) : std::nullopt,
        (data[0] & 2) ? std::optional<std::string>("fuzz") : std::nullopt);
    (void)qorvan::parse_repr(text.view());  // throws (a crash here) unless a well-formed record
    return 0;
}
