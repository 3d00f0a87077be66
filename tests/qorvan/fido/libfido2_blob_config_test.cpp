// Outside check of qzfido2's large blobs and authenticator configuration: libfido2 (through
// its I/O hooks) and qzfido2 share one simulated authenticator. Blobs stored by either, in an
// array larger than one fragment, are read by the other; settings changed by either show in
// the other's getInfo.
#include <gtest/gtest.h>

#include <fido.h>
#include <fido/config.h>

#include <cstdlib>

#include "qzfido2/ctap2/blob.hpp"
#include "qzfido2/ctap2/config.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid.hpp"
#include "sim/fido/ctap2_authenticator.hpp"
#include "sim/fido/fido_connection.hpp"
#include "tests/support/libfido2_sim_io.hpp"

namespace {

using qzfido2::Bytes;
using qzfido2::ctap2::ClientPin;
using qzfido2::ctap2::Config;
using qzfido2::ctap2::LargeBlobs;
namespace cbor = qzfido2::cbor;

// 32 bytes of 7, used as the clientDataHash in both clients' makeCredential.
const Bytes CDH(32, 7);

Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    // Linear congruential bytes. The seed advances in uint32 arithmetic, wrapping mod 2^32, and
    // each byte is bits 16 to 23. For example, seed 1 becomes 1103527590, whose byte is 198.
    // Different seeds give unrelated runs that don't compress.
    for (auto& b : out) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    return out;
}

/// One simulated authenticator reached by libfido2 (`dev`) and by qzfido2 (`ctap`).
class Shared : public ::testing::Test {
protected:
    void SetUp() override {
        // Both clients reach this same fn: libfido2 through its I/O hooks and the path made for
        // fn, qzfido2 through a FidoConnection.
        auth.attach(fn);
        // Every APDU is answered with 9000.
        fn.set_apdu_handler([](const Bytes&) { return Bytes{0x90, 0x00}; });
        fido_init(0);
        dev = fido_dev_new();
        // The hooks must be set before fido_dev_open so that the open goes to the simulator.
        ASSERT_EQ(fido_dev_set_io_functions(dev, &qz::testing::libfido2_sim_io()), FIDO_OK);
        ASSERT_EQ(fido_dev_open(dev, qz::testing::libfido2_sim_path(fn).c_str()), FIDO_OK);
        qzfido2::hid::HidDescriptor d;
        d.path = "sim";
        qz_dev = std::make_unique<qzfido2::hid::CtapHidDevice>(
            d, std::make_unique<qz::sim::FidoConnection>(fn));
        // Ctap2 is built on the qzfido2 device, and every qz helper below goes through it.
        ctap = std::make_unique<qzfido2::ctap2::Ctap2>(*qz_dev);
    }
    void TearDown() override {
        // Closes and then frees libfido2's handle. The qz members are destroyed afterwards with
        // the fixture.
        fido_dev_close(dev);
        fido_dev_free(&dev);
    }

    /// A libfido2 PIN/UV token holder for qzfido2 writes.
    template <class T>
    T with_token(const std::string& pin, uint32_t permission) {
        // A fresh ClientPin and token for each call. T gets the ctap, the PIN protocol and a token
        // with the asked permission.
        ClientPin cp(*ctap);
        return T(*ctap, cp.protocol_ptr(), cp.get_pin_token(pin, permission));
    }

    /// libfido2's getInfo: (option alwaysUv, minPINLength, forcePINChange).
    std::tuple<bool, uint64_t, bool> libfido2_info() {
        // An alwaysUv option absent from libfido2's list counts as false.
        fido_cbor_info_t* ci = fido_cbor_info_new();
        EXPECT_EQ(fido_dev_get_cbor_info(dev, ci), FIDO_OK);
        bool always_uv = false;
        char** names = fido_cbor_info_options_name_ptr(ci);
        const bool* values = fido_cbor_info_options_value_ptr(ci);
        for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i)
            if (std::string(names[i]) == "alwaysUv") always_uv = values[i];
        std::tuple<bool, uint64_t, bool> out{always_uv, fido_cbor_info_minpinlen(ci),
                                             fido_cbor_info_new_pin_required(ci)};
        fido_cbor_info_free(&ci);
        return out;
    }
    // qzfido2's getInfo in the same tuple shape, so the two clients' views compare directly.
    std::tuple<bool, uint64_t, bool> qz_info() {
        const auto info = ctap->get_info();
        return {info.option("alwaysUv"), info.min_pin_length, info.force_pin_change};
    }

    /// libfido2's blob for `key`, or nullopt on FIDO_ERR_NOTFOUND.
    std::optional<Bytes> libfido2_get(const Bytes& key) {
        unsigned char* p = nullptr;
        size_t n = 0;
        // libfido2 allocates p. It is copied out and released with std::free.
        const int r = fido_dev_largeblob_get(dev, key.data(), key.size(), &p, &n);
        // NOTFOUND is the one result mapped to nullopt. Other errors fail the expectation but
        // still return what was read.
        if (r == FIDO_ERR_NOTFOUND) return std::nullopt;
        EXPECT_EQ(r, FIDO_OK) << fido_strerr(r);
        Bytes out(p, p + n);
        std::free(p);
        return out;
    }

    qz::sim::CtaphidFunction fn;
    qz::sim::Ctap2Authenticator auth{qz::sim::Ctap2Authenticator::Config{}};
    fido_dev_t* dev = nullptr;
    std::unique_ptr<qzfido2::hid::CtapHidDevice> qz_dev;
    std::unique_ptr<qzfido2::ctap2::Ctap2> ctap;
};

TEST_F(Shared, LargeBlobsOfEitherClientAreReadByTheOther) {
    const char* PIN = "246810";
    // The PIN is set first, because every later write by either client needs a PIN token.
    ASSERT_EQ(fido_dev_set_pin(dev, PIN, nullptr), FIDO_OK);
    // libfido2 makes a credential with a large-blob key, qzfido2 another.
    fido_cred_t* cred = fido_cred_new();
    const unsigned char uid[] = {1};
    fido_cred_set_type(cred, COSE_ES256);
    fido_cred_set_clientdata_hash(cred, CDH.data(), CDH.size());
    fido_cred_set_rp(cred, "peer.example", nullptr);
    fido_cred_set_user(cred, uid, sizeof uid, "alice", nullptr, nullptr);
    fido_cred_set_rk(cred, FIDO_OPT_TRUE);
    // Asks for a large-blob key, which libfido2 exposes after make_cred.
    fido_cred_set_extensions(cred, FIDO_EXT_LARGEBLOB_KEY);
    ASSERT_EQ(fido_dev_make_cred(dev, cred, PIN), FIDO_OK);
    const Bytes key1(fido_cred_largeblob_key_ptr(cred),
                     fido_cred_largeblob_key_ptr(cred) + fido_cred_largeblob_key_len(cred));
    fido_cred_free(&cred);
    ASSERT_EQ(key1.size(), 32u);
    Bytes key2;
    {
        ClientPin cp(*ctap);
        // A token bound to qz.example with the makeCredential permission. authenticate(t, CDH)
        // below turns it into the pinUvAuthParam.
        auto t = cp.get_pin_token(PIN, ClientPin::MAKE_CREDENTIAL, std::string("qz.example"));
        auto att = ctap->make_credential(
            CDH, cbor::Map{{"id", "qz.example"}}, cbor::Map{{"id", Bytes{9}}, {"name", "carol"}},
            cbor::Array{cbor::Map{{"alg", -7}, {"type", "public-key"}}}, {},
            cbor::Map{{"largeBlobKey", true}}, cbor::Map{{"rk", true}},
            cp.protocol().authenticate(t, CDH), cp.protocol().version());
        // value() throws if the answer carried no large-blob key.
        key2 = att.large_blob_key.value();
    }

    // Incompressible data: the array spans several fragments either way.
    const Bytes data1 = pattern(2000, 1), data2 = pattern(1800, 2);
    ASSERT_EQ(
        fido_dev_largeblob_set(dev, key1.data(), key1.size(), data1.data(), data1.size(), PIN),
        FIDO_OK);
    {
        // Writing needs a token with the large-blob-write permission, taken from the same PIN.
        auto blobs = with_token<LargeBlobs>(PIN, ClientPin::LARGE_BLOB_WRITE);
        EXPECT_EQ(blobs.get_blob(key1), data1);
        blobs.put_blob(key2, data2);
        // The stored array holds both blobs and spans more than three fragments.
        EXPECT_GT(blobs.read_serialized().size(), 3 * blobs.fragment_size());
    }
    // libfido2 reads qzfido2's blob and still finds its own next to it.
    EXPECT_EQ(libfido2_get(key2), data2);
    EXPECT_EQ(libfido2_get(key1), data1);

    // The array as a whole: libfido2 reads the entries qzfido2 reads.
    unsigned char* arr = nullptr;
    size_t arr_len = 0;
    ASSERT_EQ(fido_dev_largeblob_get_array(dev, &arr, &arr_len), FIDO_OK);
    const Bytes libfido2_array(arr, arr + arr_len);
    std::free(arr);
    // libfido2's raw array must be byte-equal to qzfido2's re-encoding of the parsed array, so
    // both clients see the same entries in the same encoding.
    EXPECT_EQ(libfido2_array, cbor::encode(LargeBlobs(*ctap).read_blob_array()));

    // Deletions by either.
    with_token<LargeBlobs>(PIN, ClientPin::LARGE_BLOB_WRITE).delete_blob(key1);
    EXPECT_EQ(libfido2_get(key1), std::nullopt);
    EXPECT_EQ(fido_dev_largeblob_remove(dev, key2.data(), key2.size(), PIN), FIDO_OK);
    EXPECT_EQ(LargeBlobs(*ctap).get_blob(key2), std::nullopt);

    // A whole array written by libfido2 from entries qzfido2 sealed.
    const Bytes encoded =
        cbor::encode(cbor::Array{qzfido2::ctap2::large_blob::seal(key1, Bytes{'q', 'z'}),
                                 qzfido2::ctap2::large_blob::seal(key2, pattern(1500, 3))});
    // libfido2 writes the whole array as given.
    ASSERT_EQ(fido_dev_largeblob_set_array(dev, encoded.data(), encoded.size(), PIN), FIDO_OK);
    EXPECT_EQ(libfido2_get(key1), (Bytes{'q', 'z'}));
    EXPECT_EQ(LargeBlobs(*ctap).get_blob(key2), pattern(1500, 3));
}

TEST_F(Shared, ConfigurationChangesShowInTheOthersInfo) {
    const char* PIN = "246810";
    ASSERT_EQ(fido_dev_set_pin(dev, PIN, nullptr), FIDO_OK);
    // A fresh key after the PIN is set: no alwaysUv, minimum length 4, no forced change.
    EXPECT_EQ(qz_info(), std::make_tuple(false, uint64_t(4), false));

    // Each toggle flips alwaysUv. The next checks follow it on and back off across the two
    // clients.
    with_token<Config>(PIN, ClientPin::AUTHENTICATOR_CFG).toggle_always_uv();
    EXPECT_EQ(libfido2_info(), std::make_tuple(true, uint64_t(4), false));
    ASSERT_EQ(fido_dev_toggle_always_uv(dev, PIN), FIDO_OK);
    EXPECT_EQ(qz_info(), std::make_tuple(false, uint64_t(4), false));

    // A minimum above the PIN's length forces a change.
    ASSERT_EQ(fido_dev_set_pin_minlen(dev, 8, PIN), FIDO_OK);
    EXPECT_EQ(qz_info(), std::make_tuple(false, uint64_t(8), true));
    // A new eight-digit PIN clears the forced change.
    ASSERT_EQ(fido_dev_set_pin(dev, "13579135", PIN), FIDO_OK);
    EXPECT_EQ(qz_info(), std::make_tuple(false, uint64_t(8), false));

    // qzfido2 raises the minimum to 10 with a token from the current PIN, and libfido2 then sees a
    // change forced.
    with_token<Config>("13579135", ClientPin::AUTHENTICATOR_CFG).set_min_pin_length(10);
    EXPECT_EQ(libfido2_info(), std::make_tuple(false, uint64_t(10), true));
    ClientPin(*ctap).change_pin("13579135", "1357913579");
    // After qzfido2 changes to a ten-digit PIN, libfido2 forces a change explicitly, and qzfido2
    // sees it set.
    ASSERT_EQ(fido_dev_force_pin_change(dev, "1357913579"), FIDO_OK);
    EXPECT_EQ(qz_info(), std::make_tuple(false, uint64_t(10), true));
}

}  // namespace
