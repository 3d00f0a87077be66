// In-process twins of the platform ports, reaching the keys of a Simulator.
#pragma once

#include <memory>

#include "utils/platform/ports.hpp"

namespace qz::sim {

class Simulator;

/// hidapi twin: the keys' FIDO and keyboard HID interfaces.
std::unique_ptr<qz::port::HidPort> make_hid_twin(Simulator& sim);
/// libusb-1.0 twin: the keys on the bus and the keyboard interface's control transfers.
std::unique_ptr<qz::port::UsbPort> make_usb_twin(Simulator& sim);
/// pcsc-lite twin: one reader per key showing its smart-card interface.
std::unique_ptr<qz::port::PcscPort> make_pcsc_twin(Simulator& sim);

}  // namespace qz::sim

namespace qzfido2::hid {
class Backend;
}

namespace qz::sim {
/// FIDO2 library backend twin: the keys' FIDO interfaces for qzfido2's device listing.
std::shared_ptr<qzfido2::hid::Backend> make_fido_backend_twin(Simulator& sim);
}  // namespace qz::sim
