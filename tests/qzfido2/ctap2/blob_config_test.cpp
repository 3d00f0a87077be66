// LargeBlobs and Config against the simulated key's authenticator (requests recorded on the
// way), the large-blob entry format on its own, and the authenticator's side of both
// commands: fragments, checks, permissions, and the settings clientPIN and makeCredential obey.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include "fake_device.hpp"
#include "qzfido2/ctap2/blob.hpp"
#include "qzfido2/ctap2/config.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/utils.hpp"
#include "sim/fido/ctap2_authenticator.hpp"

namespace qzfido2::test {
namespace {

using cbor::Value;
using ctap2::ClientPin;
using ctap2::Config;
using ctap2::Ctap2;
using ctap2::Info;
using ctap2::LargeBlobs;
using Sim = qz::sim::Ctap2Authenticator;
namespace lb = ctap2::large_blob;

// Drives the large-blob and authenticator-config clients against a scripted FakeDevice or a
// simulated authenticator, and tests the large-blob entry format directly. The lb helpers seal,
// compress and serialize entries. LargeBlobs reads and writes the serialized array in fragments
// through Ctap2, with an optional PIN/UV token from ClientPin, and Config sends authenticated
// settings. SimDevice forwards each FakeDevice request into the simulator and keeps the requests,
// so tests can check both the bytes sent and the simulator's resulting state. KEY_A and KEY_B are
// two distinct 32-byte keys, so an entry sealed under one can be checked against the other.
const Bytes KEY_A(32, 0xA1), KEY_B(32, 0xB2);
const std::string PIN = "12345678";

/// The CTAP status of a call that must fail with CtapError (0 when it does not fail).
template <class F>
int ctap_status(F&& f) {
    // Runs `f`. A CtapError turns into its status so that tests can compare codes with EXPECT_EQ.
    // Any other exception propagates unchanged.
    try {
        f();
    } catch (const CtapError& e) { return e.value(); }
    return 0;
}

/// A simulated authenticator behind a FakeDevice that records every request.
class SimDevice {
public:
    // Both constructors install the handler once the simulator exists. The lambda captures `this`,
    // so a copied or moved SimDevice would still forward to the original's simulator.
    explicit SimDevice(Sim::Config config = {}) : auth(std::move(config)) { connect(); }
    // Starts the simulator from a given state, as when a test hands it an array it has altered
    // itself.
    SimDevice(Sim::Config config, Sim::State state) : auth(std::move(config), std::move(state)) {
        connect();
    }
    void connect() {
        dev.handler = [this](const Bytes& request) { return auth.handle(request); };
    }
    /// The authenticatorLargeBlobs requests so far, decoded.
    std::vector<Value> blob_requests() const {
        // Keeps only requests whose command byte is 0x0C and decodes the CBOR map after that byte;
        // getInfo and every other command are skipped.
        std::vector<Value> out;
        for (const Bytes& r : dev.cbor_requests())
            if (r.at(0) == 0x0C) out.push_back(cbor::decode(std::span(r).subspan(1)));
        return out;
    }
    Sim auth;
    FakeDevice dev;
};

/// Status 00 followed by the encoding of `v`.
Bytes answer_of(const Value& v) {
    // Prefixes the success status byte, matching the answers tests queue into FakeDevice.
    Bytes out{0x00};
    cbor::encode_to(v, out);
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// AES-256-GCM of `plain` for a hand-made entry with any stated size.
Value entry_with(const Bytes& key, const Bytes& plain, uint64_t orig_size) {
    // The nonce is fixed at twelve 0x5A bytes. The associated data is "blob" followed by orig_size
    // as 8 little-endian bytes: 3000 (0x0BB8) appends B8 0B 00 00 00 00 00 00. Because the stated
    // size is authenticated as given, the entry decrypts whatever size it claims, so tests reach
    // the checks that follow decryption.
    Bytes nonce(12, 0x5A), ad{'b', 'l', 'o', 'b'};
    for (int i = 0; i < 8; ++i) ad.push_back(uint8_t(orig_size >> (8 * i)));
    // GCM output is as long as its input, so the buffer holds the ciphertext followed by room for
    // the 16-byte tag.
    Bytes ct(plain.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    // A null output buffer makes this update feed associated data only.
    EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
    EVP_EncryptUpdate(c, ct.data(), &n, plain.data(), int(plain.size()));
    // GCM writes no bytes here; the call completes the tag computation read out next.
    EVP_EncryptFinal_ex(c, ct.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    // Keys 1, 2 and 3 hold the ciphertext with its tag, the nonce and the stated size, the layout
    // lb::open parses.
    return cbor::Map{{1, ct}, {2, nonce}, {3, orig_size}};
}

/// A zlib stream (RFC 1950) of `data`.
Bytes zlib_stream(const Bytes& data) {
    // compressBound gives the worst-case output size; compress2 lowers n to the bytes actually
    // written, which the resize keeps.
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION);
    out.resize(n);
    return out;
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    // A linear congruential generator; each byte takes bits 16 to 23 of the next state. Seed 1
    // gives state 1103527590 and a first byte of 198. The same seed always yields the same bytes,
    // and the tests treat them as incompressible.
    for (auto& b : out) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    return out;
}

// ------------------------------------------------------------------ the entry format

TEST(LargeBlobFormat, EntriesAreRawDeflateAndBothStreamFormsAreRead) {
    // 3000 bytes from seed 1; the seal/open round trip reports the original size.
    const Bytes data = pattern(3000, 1);
    const auto opened = lb::open(KEY_A, lb::seal(KEY_A, data));
    EXPECT_EQ(opened.orig_size, data.size());
    // Raw DEFLATE has no zlib header: the stream does not start with 0x78 and a zlib
    // inflater refuses it.
    uLongf n = uLongf(data.size());
    Bytes out(n);
    EXPECT_NE(uncompress(out.data(), &n, opened.compressed.data(), uLong(opened.compressed.size())),
              Z_OK);
    // lb::decompress takes the expected size and accepts raw DEFLATE or a zlib stream. Four
    // arbitrary bytes are neither, so it throws.
    EXPECT_EQ(lb::decompress(opened.compressed, data.size()), data);
    EXPECT_EQ(lb::decompress(zlib_stream(data), data.size()), data);
    EXPECT_THROW(lb::decompress(Bytes{1, 2, 3, 4}, 10), std::runtime_error);
    // Either form inside an entry reads back.
    EXPECT_EQ(lb::read(KEY_A, entry_with(KEY_A, zlib_stream(data), data.size())), data);
    EXPECT_EQ(lb::read(KEY_A, entry_with(KEY_A, lb::compress(data), data.size())), data);
}

TEST(LargeBlobFormat, InflationStopsOneByteAfterTheStatedSize) {
    // A mebibyte of zeros compresses to very little, so only the size limit keeps inflation short.
    // Asking for 10 yields 11 bytes and asking for 0 yields 1; one extra byte is enough to show
    // that the stream holds more than stated.
    const Bytes zeros(1 << 20, 0);
    EXPECT_EQ(lb::decompress(zlib_stream(zeros), 10).size(), 11u);
    EXPECT_EQ(lb::decompress(lb::compress(zeros), 0).size(), 1u);
    // An entry that states less than it holds, or far more, is skipped, and nothing is
    // allocated for the size it claims.
    EXPECT_EQ(lb::read(KEY_A, entry_with(KEY_A, lb::compress(zeros), 10)), std::nullopt);
    // Five real bytes against claims of 2^62 and UINT64_MAX: the output falls short of the claim,
    // so read returns nullopt.
    EXPECT_EQ(lb::read(KEY_A, entry_with(KEY_A, lb::compress(Bytes(5, 1)), uint64_t(1) << 62)),
              std::nullopt);
    EXPECT_EQ(lb::read(KEY_A, entry_with(KEY_A, lb::compress(Bytes(5, 1)), UINT64_MAX)),
              std::nullopt);
}

TEST(LargeBlobFormat, BadEntriesAndArrays) {
    const Value good = lb::seal(KEY_A, Bytes{1, 2, 3});
    struct Case {
        const char* name;
        Value entry;
        const char* error;
    };
    // Nonces must be 12 bytes, the size a non-negative integer, and the ciphertext at least as
    // long as the 16-byte tag (15 is not). Only the wrong-key entry is well formed, so only it
    // draws "Wrong key". For every case, open throws while read returns nullopt.
    const std::vector<Case> cases = {
        {"wrong key", lb::seal(KEY_B, Bytes{1}), "Wrong key"},
        {"not a map", Value(1), "Invalid entry"},
        {"no nonce", cbor::Map{{1, Bytes(20)}, {3, 1}}, "Invalid entry"},
        {"short nonce", cbor::Map{{1, Bytes(20)}, {2, Bytes(11)}, {3, 1}}, "Invalid entry"},
        {"text size", cbor::Map{{1, Bytes(20)}, {2, Bytes(12)}, {3, "1"}}, "Invalid entry"},
        {"negative size", cbor::Map{{1, Bytes(20)}, {2, Bytes(12)}, {3, -1}}, "Invalid entry"},
        {"no tag", cbor::Map{{1, Bytes(15)}, {2, Bytes(12)}, {3, 1}}, "Invalid entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { lb::open(KEY_A, c.entry); }, c.error);
        EXPECT_EQ(lb::read(KEY_A, c.entry), std::nullopt);
    }
    // serialize appends a check to the encoded array. Flipping a bit of its last byte breaks the
    // check, and deserialize then returns an empty array instead of throwing; so does a buffer of
    // 16 zero bytes.
    Bytes serialized = lb::serialize({good});
    EXPECT_EQ(lb::deserialize(serialized), cbor::Array{good});
    serialized.back() ^= 1;
    EXPECT_TRUE(lb::deserialize(serialized).empty());  // damaged: reads as empty
    EXPECT_TRUE(lb::deserialize(Bytes(16, 0)).empty());
    // Content 0x01, which is not a CBOR array, followed by a correct check: the first 16 bytes of
    // its SHA-256. With a valid check, a non-array content throws instead of reading as empty.
    Bytes not_array{0x01};
    const Bytes h = sha256(not_array);
    not_array.insert(not_array.end(), h.begin(), h.begin() + 16);
    EXPECT_THROW(lb::deserialize(not_array), std::runtime_error);
}

// ------------------------------------------------------------------ LargeBlobs requests

/// A getInfo answer with largeBlobs, a given maxMsgSize and maxSerializedLargeBlobArray
/// (none: left out).
Bytes blob_info(uint64_t max_msg_size, std::optional<uint64_t> max_array = 4096) {
    // Keys 1, 3, 4 and 5 carry the versions, a zero AAGUID, the options and maxMsgSize. Key 0x0B
    // is added only when a maximum array size is given.
    cbor::Map info{{1, cbor::Array{"FIDO_2_1"}},
                   {3, Bytes(16, 0)},
                   {4, cbor::Map{{"largeBlobs", true}}},
                   {5, max_msg_size}};
    if (max_array) info.emplace_back(0x0B, *max_array);
    return answer_of(info);
}

TEST(LargeBlobs, SmallMaxMsgSizeIsRefusedAndUnsupportedNamed) {
    // Each of these maxMsgSize values makes construction throw, while 1024 below is accepted.
    for (uint64_t size : {0, 1, 64}) {
        FakeDevice d;
        d.answers.push_back(blob_info(size));
        Ctap2 ctap(d);
        EXPECT_THROW(LargeBlobs{ctap}, std::runtime_error) << size;
    }
    FakeDevice d;
    // The plain getInfo answer leads to the unsupported error, naming the feature.
    d.answers.push_back(info_answer());
    Ctap2 ctap(d);
    expect_error([&] { LargeBlobs b(ctap); }, "Authenticator does not support LargeBlobs");
}

TEST(LargeBlobs, ReadsInFragmentsAndRefusesAFragmentLongerThanAsked) {
    // maxMsgSize 1024: fragments of 960; 960 stored bytes take two requests.
    FakeDevice d;
    d.answers.push_back(blob_info(1024));
    Ctap2 ctap(d);
    LargeBlobs blobs(ctap);
    // 960 is maxMsgSize 1024 less 64.
    EXPECT_EQ(blobs.fragment_size(), 960u);
    const Bytes stored = pattern(960, 2);
    // A full 960-byte fragment may be followed by more, so a second read at offset 960 is sent;
    // the empty answer ends the read.
    d.answers.push_back(answer_of(cbor::Map{{1, stored}}));
    d.answers.push_back(answer_of(cbor::Map{{1, Bytes{}}}));
    EXPECT_EQ(blobs.read_serialized(), stored);
    auto requests = d.cbor_requests();
    ASSERT_EQ(requests.size(), 3u);
    // Each read request is command 0x0C with {1: byte count, 3: offset}.
    EXPECT_EQ(requests[1], concat(Bytes{0x0C}, cbor::encode(cbor::Map{{1, 960}, {3, 0}})));
    EXPECT_EQ(requests[2], concat(Bytes{0x0C}, cbor::encode(cbor::Map{{1, 960}, {3, 960}})));

    // A fragment of 961 bytes, longer than the 960 asked, throws; so does an answer with key 2 and
    // no key 1.
    d.answers.push_back(answer_of(cbor::Map{{1, Bytes(961)}}));
    EXPECT_THROW(blobs.read_blob_array(), std::runtime_error);
    d.answers.push_back(answer_of(cbor::Map{{2, Bytes(10)}}));
    EXPECT_THROW(blobs.read_blob_array(), std::runtime_error);
}

TEST(LargeBlobs, AReadIsBoundedByTheAnnouncedMaximumWhichMustBeThere) {
    // An authenticator whose array never ends: every fragment is full. It stops after
    // 20,000 requests (19.2 MB) only so that a missing bound fails instead of hanging.
    const auto endless = [](FakeDevice& d) {
        // Installed after the Ctap2 constructor has consumed the queued getInfo answer. n counts
        // requests, and the full fragments stop at the 20000th.
        d.handler = [n = 0](const Bytes&) mutable {
            return answer_of(cbor::Map{{1, Bytes(++n < 20000 ? 960 : 0, 0x80)}});
        };
    };
    // Expected counts: with 2000 announced, two reads total 1920 and the third brings 2880, past
    // 2000, so getInfo plus 3. Under the 16777216-byte cap, 17476 full fragments reach 16776960
    // and the 17477th passes it. Without key 0x0B nothing is read after getInfo.
    const struct {
        const char* name;
        std::optional<uint64_t> announced;
        std::string message;
        size_t requests;  ///< getInfo and the fragments read
    } cases[] = {
        {"announced", 2000,
         "Large-blob array longer than the authenticator's maximum of 2000 bytes", 1 + 3},
        {"announced beyond the library's cap", uint64_t{1} << 62,
         "Large-blob array longer than the 16777216 bytes this library reads",
         1 + LargeBlobs::MAX_ARRAY / 960 + 1},
        {"not announced", std::nullopt,
         "Authenticator supports largeBlobs but announces no maxSerializedLargeBlobArray", 1},
    };
    for (const auto& c : cases) {
        FakeDevice d;
        d.answers.push_back(blob_info(1024, c.announced));
        Ctap2 ctap(d);
        endless(d);
        expect_error([&] { LargeBlobs(ctap).read_serialized(); }, c.message);
        EXPECT_EQ(d.cbor_requests().size(), c.requests) << c.name;
    }
}

TEST(LargeBlobs, WritesTheTotalLengthWithTheFirstFragmentOnly) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    // A set PIN makes writes need a token. The token is requested with the large-blob-write
    // permission and handed to LargeBlobs with its protocol.
    ClientPin(ctap).set_pin(PIN);
    ClientPin cp(ctap);
    const auto token = cp.get_pin_token(PIN, ClientPin::LARGE_BLOB_WRITE);
    LargeBlobs blobs(ctap, cp.protocol_ptr(), token);
    // Incompressible data: the array takes three fragments of 1136 bytes.
    const Bytes data = pattern(3000, 3);
    blobs.put_blob(KEY_A, data);
    // The simulator's stored array gives the total length that the first write had to declare.
    const Bytes serialized = sim.auth.state().large_blob_array;
    ASSERT_GT(serialized.size(), 2 * blobs.fragment_size());

    std::vector<Value> writes;
    // Write requests carry key 2, the fragment; reads do not.
    for (const Value& r : sim.blob_requests())
        if (r.find(Value(2))) writes.push_back(r);
    ASSERT_EQ(writes.size(), 3u);
    size_t offset = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        const Value& w = writes[i];
        // Offsets run 0, 1136 and 2272. Key 4, the total length, appears only on the write at
        // offset 0.
        EXPECT_EQ(w.at(Value(3)).as_uint(), offset);
        if (i == 0)
            EXPECT_EQ(w.at(Value(4)).as_uint(), serialized.size());
        else
            EXPECT_FALSE(w.contains(Value(4)));
        const Bytes& fragment = w.at(Value(2)).as_bytes();
        // The authenticated message is 32 bytes of 0xFF, then 0x0C 0x00, the offset as four
        // little-endian bytes, and the SHA-256 of the fragment. Only the two low offset bytes are
        // computed because offsets here stay under 65536; 1136 gives 70 04 00 00.
        Bytes message(32, 0xFF);
        message.insert(message.end(), {0x0C, 0x00, uint8_t(offset), uint8_t(offset >> 8), 0, 0});
        const Bytes digest = sha256(fragment);
        message.insert(message.end(), digest.begin(), digest.end());
        EXPECT_EQ(w.at(Value(5)).as_bytes(), cp.protocol().authenticate(token, message));
        // Key 6 names the PIN protocol the token came from.
        EXPECT_EQ(w.at(Value(6)).as_uint(), uint64_t(cp.protocol().version()));
        offset += fragment.size();
    }
    // The three fragments reassemble, decrypt and inflate to the original 3000 bytes.
    EXPECT_EQ(blobs.get_blob(KEY_A), data);
}

TEST(LargeBlobs, PutGetDeleteKeepOtherCredentialsEntries) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    LargeBlobs blobs(ctap);  // no PIN: writes need no token
    EXPECT_TRUE(blobs.read_blob_array().empty());
    EXPECT_EQ(blobs.get_blob(KEY_A), std::nullopt);
    blobs.put_blob(KEY_A, Bytes{'a'});
    blobs.put_blob(KEY_B, Bytes(2000, 'b'));
    blobs.put_blob(KEY_A, Bytes{'A', 'A'});  // replaces A's entry
    // Two entries remain: A's replacement and B's.
    EXPECT_EQ(blobs.read_blob_array().size(), 2u);
    EXPECT_EQ(blobs.get_blob(KEY_A), (Bytes{'A', 'A'}));
    EXPECT_EQ(blobs.get_blob(KEY_B), Bytes(2000, 'b'));

    blobs.delete_blob(KEY_A);
    EXPECT_EQ(blobs.get_blob(KEY_A), std::nullopt);
    EXPECT_EQ(blobs.get_blob(KEY_B), Bytes(2000, 'b'));
    // Counting requests around the second delete shows it sends exactly one, and that one carries
    // no fragment key.
    const size_t before = sim.blob_requests().size();
    blobs.delete_blob(KEY_A);  // owns nothing: only a read
    const auto after = sim.blob_requests();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_FALSE(after.back().contains(Value(2)));
    // A 31-byte key, one short of the 32 used elsewhere, throws.
    EXPECT_THROW(blobs.get_blob(Bytes(31)), std::runtime_error);
}

TEST(LargeBlobs, ADamagedArrayReadsEmptyAndIsReplacedByThenextPut) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    LargeBlobs blobs(ctap);
    blobs.put_blob(KEY_A, Bytes{1});
    // Another client leaves an array with a wrong check (the authenticator refuses to store
    // one, so it is put in the state directly).
    auto state = sim.auth.state();
    // The copied state is altered and handed to a second SimDevice, while the first simulator
    // keeps its valid array.
    state.large_blob_array.back() ^= 0xFF;
    SimDevice damaged(Sim::Config{}, state);
    Ctap2 ctap2(damaged.dev);
    LargeBlobs b2(ctap2);
    EXPECT_TRUE(b2.read_blob_array().empty());
    EXPECT_EQ(b2.get_blob(KEY_A), std::nullopt);
    // A write over the damaged array starts from empty, so only B's entry is stored.
    b2.put_blob(KEY_B, Bytes{2});
    EXPECT_EQ(b2.read_blob_array().size(), 1u);
    EXPECT_EQ(b2.get_blob(KEY_B), Bytes{2});
}

// ------------------------------------------------------------------ Config requests

TEST(Config, RequestsAndTheirAuthentication) {
    // A fixed 32-byte token with protocol one. mac prepends 32 bytes of 0xFF to the command byte
    // 0x0D, the sub-command and any encoded parameters.
    const Bytes token(32, 0x11);
    auto protocol = std::make_shared<ctap2::PinProtocolV1>();
    auto mac = [&](const Bytes& tail) {
        Bytes m(32, 0xFF);
        m.insert(m.end(), tail.begin(), tail.end());
        return protocol->authenticate(token, m);
    };
    struct Case {
        const char* name;
        std::function<void(Config&)> call;
        Value expected;
    };
    // Sub-command 2 toggles alwaysUv with no parameters. Sub-command 3 sets the minimum: {1: 6}
    // encodes as A1 01 06 and is covered by the MAC. With no arguments, no key 2 is sent and only
    // 0D 03 is authenticated.
    const std::vector<Case> cases = {
        {"toggle", [](Config& c) { c.toggle_always_uv(); },
         cbor::Map{{1, 2}, {3, 1}, {4, mac({0x0D, 0x02})}}},
        {"min 6", [](Config& c) { c.set_min_pin_length(6); },
         cbor::Map{
             {1, 3}, {2, cbor::Map{{1, 6}}}, {3, 1}, {4, mac({0x0D, 0x03, 0xA1, 0x01, 0x06})}}},
        {"nothing", [](Config& c) { c.set_min_pin_length(); },
         cbor::Map{{1, 3}, {3, 1}, {4, mac({0x0D, 0x03})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice d;
        // getInfo announcing authnrCfg, then a bare success status for the config command.
        d.answers.push_back(answer_of(cbor::Map{
            {1, cbor::Array{"FIDO_2_1"}}, {3, Bytes(16, 0)}, {4, cbor::Map{{"authnrCfg", true}}}}));
        d.answers.push_back(Bytes{0x00});
        Ctap2 ctap(d);
        Config config(ctap, protocol, token);
        c.call(config);
        EXPECT_EQ(d.cbor_requests().back(), concat(Bytes{0x0D}, cbor::encode(c.expected)));
    }
    FakeDevice d;
    d.answers.push_back(info_answer());
    Ctap2 ctap(d);
    expect_error([&] { Config c(ctap); }, "Authenticator does not support Config");
}

// ------------------------------------------------------------------ the authenticator's side

TEST(SimLargeBlobs, ProtocolErrors) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    // The array a new simulator holds, 17 bytes long: reading from offset 17 returns nothing, and
    // offset 18 is past the end.
    const Bytes initial = {0x80, 0x76, 0xBE, 0x8B, 0x52, 0x8D, 0x00, 0x75, 0xF7,
                           0xAA, 0xE9, 0x8D, 0x6F, 0xA5, 0x7A, 0x6D, 0x3C};
    EXPECT_EQ(ctap.large_blobs(0, Value(100))->at(Value(1)).as_bytes(), initial);
    EXPECT_EQ(ctap.large_blobs(17, Value(100))->at(Value(1)).as_bytes(), Bytes{});
    struct Case {
        const char* name;
        std::function<void()> call;
        int status;
    };
    // A valid empty serialized array, for cases whose fault lies elsewhere in the request.
    const Bytes good = lb::serialize({});
    // The first three cases are reads (key 1 asks a length), the rest writes. 1137 is one more
    // than the simulator's 1136-byte fragment, and 4097 one more than its 4096-byte maximum.
    // Seventeen bytes declared as 17 fail only on their check, while 18 bytes exceed the 17
    // declared.
    const std::vector<Case> cases = {
        {"get and set", [&] { ctap.large_blobs(0, Value(1), Value(Bytes{1})); }, 0x02},
        {"past the end", [&] { ctap.large_blobs(18, Value(1)); }, 0x02},
        {"fragment too long", [&] { ctap.large_blobs(0, Value(1137)); }, 0x03},
        {"no length first", [&] { ctap.large_blobs(0, {}, Value(good)); }, 0x02},
        {"over the limit", [&] { ctap.large_blobs(0, {}, Value(Bytes{1}), Value(4097)); }, 0x18},
        {"out of sequence", [&] { ctap.large_blobs(5, {}, Value(Bytes{1})); }, 0x04},
        {"wrong check", [&] { ctap.large_blobs(0, {}, Value(Bytes(17, 0x80)), Value(17)); }, 0x3D},
        {"more than announced", [&] { ctap.large_blobs(0, {}, Value(Bytes(18, 0x80)), Value(17)); },
         0x02},
    };
    for (const auto& c : cases) EXPECT_EQ(ctap_status(c.call), c.status) << c.name;
    // Length on a later fragment is refused.
    Bytes big = lb::serialize({Value(Bytes(50, 1))});
    // The first fragment is accepted. The second repeats the total length and is refused.
    ctap.large_blobs(0, {}, Value(Bytes(big.begin(), big.begin() + 20)), Value(big.size()));
    EXPECT_EQ(ctap_status([&] {
                  ctap.large_blobs(20, {}, Value(Bytes(big.begin() + 20, big.end())),
                                   Value(big.size()));
              }),
              0x02);
    EXPECT_EQ(sim.auth.state().large_blob_array, Bytes{});  // nothing stored meanwhile
    // A power cycle drops a write in progress.
    ctap.large_blobs(0, {}, Value(Bytes(big.begin(), big.begin() + 20)), Value(big.size()));
    sim.auth.power_cycle();
    EXPECT_EQ(
        ctap_status([&] { ctap.large_blobs(20, {}, Value(Bytes(big.begin() + 20, big.end()))); }),
        0x04);
}

TEST(SimLargeBlobs, WritingNeedsTheLbwPermissionOnceAPinIsSet) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    ClientPin(ctap).set_pin(PIN);
    // With a PIN set, a write without any token gets 0x36, a token holding only the makeCredential
    // permission gets 0x33, and a large-blob-write token succeeds.
    EXPECT_EQ(ctap_status([&] { LargeBlobs(ctap).put_blob(KEY_A, Bytes{1}); }), 0x36);
    ClientPin cp(ctap);
    const auto mc_only = cp.get_pin_token(PIN, ClientPin::MAKE_CREDENTIAL);
    EXPECT_EQ(ctap_status(
                  [&] { LargeBlobs(ctap, cp.protocol_ptr(), mc_only).put_blob(KEY_A, Bytes{1}); }),
              0x33);
    const auto lbw = cp.get_pin_token(PIN, ClientPin::LARGE_BLOB_WRITE);
    LargeBlobs(ctap, cp.protocol_ptr(), lbw).put_blob(KEY_A, Bytes{1});
    EXPECT_EQ(LargeBlobs(ctap).get_blob(KEY_A), Bytes{1});  // reading needs no token
}

TEST(SimLargeBlobs, AlwaysUvWithoutPinStopsWritesAndAssertions) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    // A discoverable credential made while no PIN exists, so the later assertions have one to
    // find.
    ctap.make_credential(Bytes(32, 1), cbor::Map{{"id", "uv.example"}}, cbor::Map{{"id", Bytes{7}}},
                         cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {}, {},
                         cbor::Map{{"rk", true}});
    Config(ctap).toggle_always_uv();  // no PIN: unauthenticated
    // With alwaysUv on and no PIN, neither a write nor an assertion with user presence can be
    // authorised.
    EXPECT_EQ(ctap_status([&] { LargeBlobs(ctap).put_blob(KEY_A, Bytes{1}); }), 0x36);
    EXPECT_EQ(ctap_status([&] { ctap.get_assertion("uv.example", Bytes(32, 2)); }), 0x36);
    // Without user presence an assertion needs no verification either.
    EXPECT_EQ(ctap_status([&] {
                  ctap.get_assertion("uv.example", Bytes(32, 2), {}, {}, cbor::Map{{"up", false}});
              }),
              0);
    // Toggling again turns alwaysUv off, and the same unauthenticated write succeeds.
    Config(ctap).toggle_always_uv();
    LargeBlobs(ctap).put_blob(KEY_A, Bytes{1});
}

TEST(SimLargeBlobs, CredentialKeysAndTheArrayPersistAndResetClearsThem) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    // make asks for the largeBlobKey extension, and rk decides whether the credential is stored.
    auto make = [&](bool rk) {
        return ctap.make_credential(Bytes(32, 1), cbor::Map{{"id", "blob.example"}},
                                    cbor::Map{{"id", Bytes{7}}, {"name", "u"}},
                                    cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {},
                                    cbor::Map{{"largeBlobKey", true}}, cbor::Map{{"rk", rk}});
    };
    EXPECT_EQ(ctap_status([&] { make(false); }), 0x2C);  // only with a stored credential
    // The stored credential returns a 32-byte key.
    const auto att = make(true);
    ASSERT_TRUE(att.large_blob_key);
    EXPECT_EQ(att.large_blob_key->size(), 32u);
    const auto assertion =
        ctap.get_assertion("blob.example", Bytes(32, 2), {}, cbor::Map{{"largeBlobKey", true}});
    EXPECT_EQ(assertion.large_blob_key, att.large_blob_key);
    EXPECT_FALSE(ctap.get_assertion("blob.example", Bytes(32, 2)).large_blob_key);
    LargeBlobs(ctap).put_blob(*att.large_blob_key, Bytes{'x'});

    // The state file keeps both; one without the new fields still loads.
    const auto json = sim.auth.state_json();
    const auto reloaded = Sim::State::from_json(json);
    EXPECT_EQ(reloaded.credentials.at(0).large_blob_key, *att.large_blob_key);
    EXPECT_EQ(reloaded.large_blob_array, sim.auth.state().large_blob_array);
    auto old = json;
    // Removing every field the large-blob and config settings added, including the credential's
    // key, still loads, with an empty array.
    for (const char* k :
         {"large_blob_array", "always_uv", "min_pin_length", "min_pin_length_rpids", "pin_length"})
        old.erase(k);
    old["credentials"][0].erase("large_blob_key");
    EXPECT_TRUE(Sim::State::from_json(old).large_blob_array.empty());
    auto bad = json;
    // A malformed key value makes loading throw.
    bad["credentials"][0]["large_blob_key"] = "00";
    EXPECT_THROW(Sim::State::from_json(bad), std::exception);

    // reset clears the stored array; a read afterwards returns an empty array.
    ctap.reset();
    EXPECT_EQ(LargeBlobs(ctap).read_blob_array(), cbor::Array{});
    EXPECT_TRUE(sim.auth.state().large_blob_array.empty());
}

TEST(SimConfig, AlwaysUvAndMinimumPinLengthAreObeyedAndReset) {
    SimDevice sim;
    Ctap2 ctap(sim.dev);
    // A fresh simulator announces config, minimum-PIN-length and large-blob support, with alwaysUv
    // off, a 4096-byte array limit and up to 4 RP IDs for the minimum.
    Info info = ctap.get_info();
    EXPECT_TRUE(info.option("authnrCfg"));
    EXPECT_TRUE(info.option("setMinPINLength"));
    EXPECT_FALSE(info.option("alwaysUv"));
    EXPECT_TRUE(info.option("largeBlobs"));
    EXPECT_EQ(info.max_large_blob, 4096u);
    EXPECT_EQ(info.max_rpids_for_min_pin, 4u);

    // Without a PIN the settings change unauthenticated; a forced change needs a PIN, and no
    // PIN can be longer than 63 bytes.
    EXPECT_EQ(ctap_status([&] { Config(ctap).set_min_pin_length({}, {}, true); }), 0x35);
    EXPECT_EQ(ctap_status([&] { Config(ctap).set_min_pin_length(64); }), 0x37);
    // Sets minimum 6 and names the one RP allowed to read it. No PIN exists yet, so no token is
    // needed.
    Config(ctap).set_min_pin_length(6, std::vector<std::string>{"rp.example"});
    info = ctap.get_info();
    EXPECT_EQ(info.min_pin_length, 6u);
    // Only the named RP reads it through the minPinLength extension.
    for (const char* rp : {"rp.example", "other.example"}) {
        const auto att =
            ctap.make_credential(Bytes(32, 1), cbor::Map{{"id", rp}}, cbor::Map{{"id", Bytes{7}}},
                                 cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {},
                                 cbor::Map{{"minPinLength", true}});
        if (std::string(rp) == "rp.example")
            EXPECT_EQ(att.auth_data.extensions, Value(cbor::Map{{"minPinLength", 6}}));
        else
            EXPECT_FALSE(att.auth_data.extensions);
    }
    // With minimum 6, a 5-character PIN is refused and a 6-character one accepted.
    EXPECT_EQ(ctap_status([&] { ClientPin(ctap).set_pin("12345"); }), 0x37);
    ClientPin(ctap).set_pin("123456");

    // Once a PIN is set: a token with acfg is needed.
    EXPECT_EQ(ctap_status([&] { Config(ctap).toggle_always_uv(); }), 0x36);
    // A makeCredential token is rejected; only the authenticator-config permission lets config
    // calls through.
    ClientPin cp(ctap);
    const auto mc = cp.get_pin_token("123456", ClientPin::MAKE_CREDENTIAL);
    EXPECT_EQ(ctap_status([&] { Config(ctap, cp.protocol_ptr(), mc).toggle_always_uv(); }), 0x33);
    const auto acfg = cp.get_pin_token("123456", ClientPin::AUTHENTICATOR_CFG);
    Config config(ctap, cp.protocol_ptr(), acfg);
    config.toggle_always_uv();
    info = ctap.get_info();
    // Turning alwaysUv on also reports makeCredUvNotRqd as false.
    EXPECT_TRUE(info.option("alwaysUv"));
    EXPECT_FALSE(info.option("makeCredUvNotRqd"));
    // alwaysUv: a credential needs user verification even where it would not otherwise.
    auto make = [&](const Value& param = {}, const Value& protocol = {}) {
        // make passes an optional pinUvAuthParam and protocol as its last two arguments. Without
        // them the request carries no verification.
        ctap.make_credential(Bytes(32, 1), cbor::Map{{"id", "rp.example"}},
                             cbor::Map{{"id", Bytes{7}}},
                             cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {}, {},
                             {}, param, protocol);
    };
    EXPECT_EQ(ctap_status([&] { make(); }), 0x36);

    // A lower minimum is refused; a higher one than the PIN forces a change.
    EXPECT_EQ(ctap_status([&] { config.set_min_pin_length(5); }), 0x37);
    // Five RP IDs exceed the announced 4.
    EXPECT_EQ(ctap_status([&] { config.set_min_pin_length({}, std::vector<std::string>(5, "x")); }),
              0x37);
    // 7 is above the current PIN's 6 characters, so a change is forced. Tokens are refused until
    // then, and the new PIN must reach 7.
    config.set_min_pin_length(7);
    info = ctap.get_info();
    EXPECT_TRUE(info.force_pin_change);
    EXPECT_EQ(ctap_status([&] { cp.get_pin_token("123456", ClientPin::MAKE_CREDENTIAL); }), 0x37);
    EXPECT_EQ(ctap_status([&] { cp.change_pin("123456", "654321"); }), 0x37);  // too short
    // A 7-character PIN meets the minimum and clears the forced change.
    cp.change_pin("123456", "7654321");
    EXPECT_FALSE(ctap.get_info().force_pin_change);
    const auto t = cp.get_pin_token("7654321", ClientPin::MAKE_CREDENTIAL);
    // pinUvAuthParam is the token's MAC over make's 32-byte clientDataHash, Bytes(32, 1).
    make(Value(cp.protocol().authenticate(t, Bytes(32, 1))), Value(cp.protocol().version()));

    // forceChangePin on its own; the state file keeps the settings.
    const auto acfg2 = cp.get_pin_token("7654321", ClientPin::AUTHENTICATOR_CFG);
    // A fresh config token for the new PIN sets forceChangePin alone, with no length or RP list.
    Config(ctap, cp.protocol_ptr(), acfg2).set_min_pin_length({}, {}, true);
    EXPECT_TRUE(ctap.get_info().force_pin_change);
    // The reloaded state keeps alwaysUv, the minimum, its RP list and the forced change.
    const auto reloaded = Sim::State::from_json(sim.auth.state_json());
    EXPECT_TRUE(reloaded.always_uv);
    EXPECT_EQ(reloaded.min_pin_length, 7);
    EXPECT_EQ(reloaded.min_pin_length_rpids, std::vector<std::string>{"rp.example"});
    EXPECT_TRUE(reloaded.force_pin_change);

    // reset restores the defaults: alwaysUv off, minimum 4, no forced change. make then succeeds
    // again without verification.
    ctap.reset();
    info = ctap.get_info();
    EXPECT_FALSE(info.option("alwaysUv"));
    EXPECT_EQ(info.min_pin_length, 4u);
    EXPECT_FALSE(info.force_pin_change);
    make();
}

}  // namespace
}  // namespace qzfido2::test
