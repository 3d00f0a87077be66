// The seed library's four exported functions (seed/header.hpp): files are opened here, the
// container is streamed from its file by pskc.cpp, and contexts live in a registry so that a
// pointer or a record buffer the caller hands back is checked before use.
#include <fcntl.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "pskc.hpp"

#define QZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace qzauthng {
namespace {

/// Marks a record buffer filled by this library (start of priv_data).
constexpr char RECORD_MAGIC[8] = {'Q', 'Z', 'A', 'U', 'T', 'H', 'N', '1'};

/// What read_pskc_rec leaves in priv_data: which context and record the buffer holds.
struct RecordRef {
    char magic[8];          ///< RECORD_MAGIC
    std::uint64_t context;  ///< the context's registry number
    std::uint32_t index;    ///< the record
};
static_assert(sizeof(RecordRef) <= MAX_PRIVATE_DATA_LEN);

/// One opened seed file.
struct Context {
    std::uint64_t id = 0;  ///< registry number
    Container container;   ///< the parsed container
};

/// Live contexts, by registry number; their addresses are what callers hold.
struct Registry {
    std::mutex mutex;                                        ///< guards everything below
    std::map<std::uint64_t, std::unique_ptr<Context>> live;  ///< open contexts
    std::uint64_t next = 1;                                  ///< next registry number
};

Registry& registry() {
    static Registry r;
    return r;
}

/// The live context at `p` (caller holds the registry lock), or null.
Context* find(Registry& r, const void* p) {
    for (auto& [id, ctx] : r.live)
        if (ctx.get() == p) return ctx.get();
    return nullptr;
}

/// An open file descriptor, closed when it goes.
struct File {
    int fd = -1;  ///< the descriptor (-1: none)
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

/// Opens a regular file of at most `cap` bytes and gives its size. FIFOs, devices and
/// folders are refused without blocking (O_NONBLOCK, then fstat).
int open_file(const char* path, std::size_t cap, File& f, std::size_t& size) {
    f.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) return ERR_FILE;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > cap)
        return ERR_FILE;
    size = static_cast<std::size_t>(st.st_size);
    return OK;
}

/// Reads a whole regular file of at most `cap` bytes (the key file).
int read_file(const char* path, std::size_t cap, SecretBytes& out) {
    File f;
    std::size_t size = 0;
    int rc = open_file(path, cap, f, size);
    if (rc == OK) {
        // At most the size fstat gave: a file that grows meanwhile is read as it was.
        out.assign(size, 0);
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
    }
    return rc;
}

}  // namespace
}  // namespace qzauthng

using namespace qzauthng;

QZ_EXPORT int init_pskc(const char* seed_file, const char* key_file, const char* password,
                        void** ctx, uint32_t* count) {
    if (!seed_file || !ctx || !count) return ERR_ARGUMENT;
    *ctx = nullptr;
    *count = 0;
    xmlInitParser();
    File xml;
    std::size_t size = 0;
    SecretBytes psk;
    int rc = open_file(seed_file, MAX_SEED_FILE, xml, size);
    if (rc != OK) return rc;
    if (key_file && (rc = read_file(key_file, 64, psk)) != OK) return rc;
    auto c = std::make_unique<Context>();
    rc = parse_container_file(xml.fd, size, key_file ? &psk : nullptr, password, c->container);
    if (rc != OK) return rc;
    if (c->container.records.size() > UINT32_MAX) return ERR_FILE;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    c->id = r.next++;
    *count = static_cast<uint32_t>(c->container.records.size());
    *ctx = c.get();
    r.live.emplace(c->id, std::move(c));
    return OK;
}

QZ_EXPORT int read_pskc_rec(void* ctx, StTokenData* rec, uint32_t index) {
    if (!rec) return ERR_ARGUMENT;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Context* c = find(r, ctx);
    if (!c || index >= c->container.records.size()) return ERR_ARGUMENT;
    const KeyRecord& k = c->container.records[index];
    if (!k.ok) return ERR_RECORD;
    std::memset(rec, 0, sizeof *rec);
    rec->pdata.token_type = k.token_type;
    rec->pdata.algid = k.algid;
    rec->pdata.otp_len = k.digits;
    rec->pdata.interval = k.interval;
    std::memcpy(rec->pdata.sn, k.serial_text, k.serial_length);  // at most MAX_TOKENSN_LEN
    RecordRef ref{};
    std::memcpy(ref.magic, RECORD_MAGIC, sizeof ref.magic);
    ref.context = c->id;
    ref.index = index;
    std::memcpy(rec->priv_data, &ref, sizeof ref);
    return OK;
}

QZ_EXPORT int decode_pdata(StTokenData* rec) {
    if (!rec) return ERR_ARGUMENT;
    RecordRef ref;
    std::memcpy(&ref, rec->priv_data, sizeof ref);
    if (std::memcmp(ref.magic, RECORD_MAGIC, sizeof ref.magic) != 0) return ERR_ARGUMENT;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.live.find(ref.context);
    if (it == r.live.end() || ref.index >= it->second->container.records.size())
        return ERR_ARGUMENT;
    return decode_secret(it->second->container, it->second->container.records[ref.index],
                         rec->pdata.key, rec->pdata.key_len);
}

QZ_EXPORT int uninit_pskc(void* ctx) {
    std::unique_ptr<Context> gone;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        Context* c = find(r, ctx);
        if (!c) return ERR_ARGUMENT;
        auto it = r.live.find(c->id);
        gone = std::move(it->second);
        r.live.erase(it);
    }
    gone.reset();  // keys wiped, outside the lock
    // The records of a large container grew in steps and leave megabytes of freed heap that
    // the allocator would keep for the life of the process: hand them back now.
    ::malloc_trim(0);
    return OK;
}
