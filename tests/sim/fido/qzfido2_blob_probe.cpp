// Test helper: qzfido2's large blobs and authenticator configuration on a hidraw(-like) node,
// for the shell checks against fido2-token. Keys are files with base64 text (as fido2-token
// reads them); blobs are raw files.
// Usage: qzfido2_blob_probe NODE COMMAND [ARGS...]
//   setpin PIN | changepin OLD NEW | info
//   get KEY-FILE OUT-FILE (exit 3 when there is none) | put KEY-FILE IN-FILE PIN
//   delete KEY-FILE PIN | toggle-uv PIN | minlen N PIN | force PIN
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "qzfido2/ctap2/blob.hpp"
#include "qzfido2/ctap2/config.hpp"
#include "qzfido2/ctap2/pin.hpp"
#include "qzfido2/hid/linux.hpp"
#include "qzfido2/utils.hpp"

namespace {

using qzfido2::Bytes;
using qzfido2::ctap2::ClientPin;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// The 32-byte key in a file of standard base64 text.
Bytes read_key(const std::string& path) {
    std::string text;
    for (uint8_t c : read_file(path)) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
        if (c != '\n' && c != '\r' && c != ' ') text.push_back(char(c));
    }
    return qzfido2::websafe_decode(text);
}

int run(qzfido2::ctap2::Ctap2& ctap, const std::string& cmd, char** a) {
    using namespace qzfido2::ctap2;
    auto token = [&](const std::string& pin, uint32_t perm) {
        ClientPin cp(ctap);
        return std::make_pair(cp.protocol_ptr(), cp.get_pin_token(pin, perm));
    };
    if (cmd == "setpin") {
        ClientPin(ctap).set_pin(a[0]);
    } else if (cmd == "changepin") {
        ClientPin(ctap).change_pin(a[0], a[1]);
    } else if (cmd == "info") {
        const auto info = ctap.get_info();
        std::printf("alwaysUv=%d minPINLength=%llu forcePINChange=%d\n",
                    int(info.option("alwaysUv")), (unsigned long long)info.min_pin_length,
                    int(info.force_pin_change));
    } else if (cmd == "get") {
        const auto blob = LargeBlobs(ctap).get_blob(read_key(a[0]));
        if (!blob) return 3;
        std::ofstream(a[1], std::ios::binary)
            .write(reinterpret_cast<const char*>(blob->data()), std::streamsize(blob->size()));
    } else if (cmd == "put" || cmd == "delete") {
        const auto [p, t] = token(cmd == "put" ? a[2] : a[1], ClientPin::LARGE_BLOB_WRITE);
        LargeBlobs blobs(ctap, p, t);
        if (cmd == "put")
            blobs.put_blob(read_key(a[0]), read_file(a[1]));
        else
            blobs.delete_blob(read_key(a[0]));
    } else if (cmd == "toggle-uv" || cmd == "minlen" || cmd == "force") {
        const auto [p, t] = token(cmd == "minlen" ? a[1] : a[0], ClientPin::AUTHENTICATOR_CFG);
        Config config(ctap, p, t);
        if (cmd == "toggle-uv")
            config.toggle_always_uv();
        else if (cmd == "minlen")
            config.set_min_pin_length(std::stoull(a[0]));
        else
            config.set_min_pin_length({}, {}, true);
    } else {
        std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qzfido2_blob_probe NODE COMMAND [ARGS...]\n");
        return 2;
    }
    try {
        const auto d = qzfido2::hid::os_linux::get_descriptor(argv[1]);
        qzfido2::hid::CtapHidDevice dev(d, qzfido2::hid::os_linux::open_connection(d));
        qzfido2::ctap2::Ctap2 ctap(dev);
        return run(ctap, argv[2], argv + 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzfido2_blob_probe: %s\n", e.what());
        return 1;
    }
}
