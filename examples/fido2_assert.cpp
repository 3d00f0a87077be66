// What a relying party and its client do together: make a credential, check its
// attestation, get an assertion and check the assertion's signature with the credential's
// public key.
//
//   fido2_assert DEVICE [PIN]     with a PIN the user is verified (and the PIN is set
//                                 first when the authenticator has none)
//
// Build: c++ -std=c++20 fido2_assert.cpp $(pkg-config --cflags --libs --static qzfido2)
#include <iostream>

#include <qzfido2/attestation.hpp>
#include <qzfido2/client.hpp>
#include <qzfido2/hid.hpp>
#include <qzfido2/utils.hpp>

using namespace qzfido2;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: fido2_assert DEVICE [PIN]\n";
        return 2;
    }
    try {
        auto device = hid::open_device(argv[1]);
        client::Fido2Client fido(*device);
        if (argc == 3 && !fido.has_pin()) fido.set_pin(argv[2]);

        // Registration. The client data hash stands for SHA-256 of the client data JSON.
        client::MakeCredentialOptions reg;
        reg.rp = {"example.org", std::nullopt};
        reg.user = {Bytes{0x01, 0x02, 0x03}, "bob", std::nullopt};
        reg.client_data_hash = sha256(Bytes{'r', 'e', 'g'});
        if (argc == 3) reg.pin = argv[2];
        const client::Credential cred = fido.make_credential(reg);
        const auto checked = attestation::Attestation::for_type(cred.fmt)->verify(
            cred.attestation_object.att_statement, cred.auth_data, reg.client_data_hash);
        std::cout << "attestation " << cred.fmt << " "
                  << attestation::to_string(checked.attestation_type) << " verified\n";

        // Authentication with that credential.
        client::GetAssertionOptions auth;
        auth.rp_id = "example.org";
        auth.client_data_hash = sha256(Bytes{'a', 'u', 't', 'h'});
        auth.allow_list = {cred.credential_id};
        if (argc == 3) auth.pin = argv[2];
        const client::Assertion a = fido.get_assertions(auth).front();
        a.verify(auth.client_data_hash, *cred.key);
        std::cout << "assertion verified, counter " << a.counter()
                  << (a.user_verified() ? ", user verified" : "") << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "fido2_assert: " << e.what() << "\n";
        return 1;
    }
}
