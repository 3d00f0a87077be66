// Sets a PIN (or uses the one set), makes a discoverable credential and lists the
// discoverable credentials stored on the authenticator.
//
//   fido2_credentials DEVICE PIN        e.g. fido2_credentials /dev/hidraw3 1234
//
// Build: c++ -std=c++20 fido2_credentials.cpp $(pkg-config --cflags --libs --static qzfido2)
#include <iostream>

#include <qzfido2/client.hpp>
#include <qzfido2/hid.hpp>
#include <qzfido2/utils.hpp>

using namespace qzfido2;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fido2_credentials DEVICE PIN\n";
        return 2;
    }
    const std::string pin = argv[2];
    try {
        auto device = hid::open_device(argv[1]);
        client::Fido2Client fido(*device);
        if (!fido.has_pin()) {
            fido.set_pin(pin);
            std::cout << "PIN set\n";
        }

        client::MakeCredentialOptions request;
        request.rp = {"example.com", "Example"};
        request.user = {Bytes{'a', 'l', 'i', 'c', 'e', '-', '1'}, "alice", "Alice"};
        request.client_data_hash = sha256(Bytes{'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'});
        request.resident_key = true;
        request.pin = pin;
        const client::Credential made = fido.make_credential(request);
        std::cout << "made " << to_hex(made.credential_id) << " ("
                  << (made.user_verified() ? "user verified" : "user present") << ")\n";

        const auto meta = fido.credentials_metadata(pin);
        std::cout << meta.existing << " stored, room for " << meta.remaining << " more\n";
        for (const auto& rp : fido.relying_parties(pin)) {
            std::cout << rp.id << "\n";
            for (const auto& c : fido.credentials(pin, rp.id))
                std::cout << "  " << c.user.name.value_or("?") << " " << to_hex(c.credential_id)
                          << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "fido2_credentials: " << e.what() << "\n";
        return 1;
    }
}
