// An outside program built against an installed qzfido2: encodes and decodes a CBOR map and
// lists FIDO devices (none are expected). Prints "qzfido2 ok" when all went well.
#include <cstdio>

#include <qzfido2/cbor.hpp>
#include <qzfido2/hid.hpp>

int main() {
    namespace cbor = qzfido2::cbor;
    const cbor::Map map{{cbor::Value(1), cbor::Value("fido")}};
    const auto bytes = cbor::encode(cbor::Value(map));
    const auto back = cbor::encode(cbor::decode(bytes));
    if (bytes != back || bytes.size() != 7) {
        std::puts("qzfido2 round trip failed");
        return 1;
    }
    std::printf("qzfido2 ok, %zu devices\n", qzfido2::hid::list_devices().size());
    return 0;
}
