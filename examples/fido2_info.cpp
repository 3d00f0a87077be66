// Lists the FIDO authenticators and shows what each one supports.
//
//   fido2_info            every authenticator found through hidraw
//   fido2_info /dev/hidrawN
//
// Build: c++ -std=c++20 fido2_info.cpp $(pkg-config --cflags --libs --static qzfido2)
#include <iostream>
#include <memory>
#include <vector>

#include <qzfido2/client.hpp>
#include <qzfido2/hid.hpp>
#include <qzfido2/utils.hpp>

using namespace qzfido2;

// Prints the path and product name, then stops after one line for a U2F-only device; for a CTAP2
// device it lists the versions, AAGUID and options, marking an option that is off with "=false",
// and then the PIN state.
static void show(hid::CtapHidDevice& device) {
    std::cout << device.descriptor().path << ": " << device.product_name().value_or("(no name)")
              << "\n";
    client::Fido2Client fido(device);
    if (!fido.is_ctap2()) {
        std::cout << "  U2F only\n";
        return;
    }
    const ctap2::Info& info = fido.info();
    std::cout << "  versions:";
    for (const auto& v : info.versions) std::cout << " " << v;
    std::cout << "\n  aaguid: " << to_hex(info.aaguid) << "\n  options:";
    for (const auto& [name, on] : info.options) std::cout << " " << name << (on ? "" : "=false");
    std::cout << "\n  PIN: " << (fido.has_pin() ? "set" : "not set");
    // The retry count is asked for only when a PIN is set.
    if (fido.has_pin()) std::cout << ", " << fido.pin_retries() << " attempts left";
    std::cout << "\n";
}

int main(int argc, char** argv) {
    try {
        std::vector<std::unique_ptr<hid::CtapHidDevice>> devices;
        // A path given on the command line opens only that device; otherwise every device that is
        // listed is shown. Any exception, whether from opening or from a query, ends the whole run
        // with status 1, so the devices after it are not shown.
        if (argc > 1)
            devices.push_back(hid::open_device(argv[1]));
        else
            devices = hid::list_devices();
        if (devices.empty()) std::cout << "no FIDO authenticator found\n";
        for (auto& d : devices) show(*d);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "fido2_info: " << e.what() << "\n";
        return 1;
    }
}
