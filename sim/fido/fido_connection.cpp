// In-process FIDO HID connection and backend of the simulated key.
#include "sim/fido/fido_connection.hpp"

#include <algorithm>
#include <stdexcept>

namespace qz::sim {

// Any negative timeout is passed to next_report as -1. A false return from next_report means no
// report arrived, and the caller gets nullopt instead of a packet.
std::optional<qzfido2::Bytes> FidoConnection::read_packet(std::chrono::milliseconds timeout) {
    if (closed_) throw std::runtime_error("connection closed");
    qzfido2::Bytes packet(ctaphid::REPORT_SIZE);
    if (!fn_.next_report(packet.data(), int(std::max<std::int64_t>(timeout.count(), -1))))
        return std::nullopt;
    return packet;
}

void FidoConnection::write_packet(std::span<const std::uint8_t> packet) {
    if (closed_) throw std::runtime_error("connection closed");
    // A packet larger than one report is refused rather than split. A shorter one is copied into a
    // zeroed report, so the rest of the report stays zero.
    if (packet.size() > ctaphid::REPORT_SIZE)
        throw std::runtime_error("failed to write entire packet");
    std::uint8_t report[ctaphid::REPORT_SIZE] = {};
    std::copy(packet.begin(), packet.end(), report);
    fn_.receive(report);
}

void FidoBackend::add(const qzfido2::hid::HidDescriptor& descriptor, CtaphidFunction& fn) {
    std::lock_guard lk(mu_);
    // Adding a path that is already listed replaces the earlier entry. Paths stay unique, and find
    // returns the newest function.
    std::erase_if(entries_, [&](const Entry& e) { return e.descriptor.path == descriptor.path; });
    entries_.push_back({descriptor, &fn});
}

void FidoBackend::remove(const std::string& path) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.descriptor.path == path; });
}

std::vector<qzfido2::hid::HidDescriptor> FidoBackend::list_descriptors() {
    std::lock_guard lk(mu_);
    std::vector<qzfido2::hid::HidDescriptor> out;
    for (const auto& e : entries_) out.push_back(e.descriptor);
    return out;
}

// Takes no lock of its own. get_descriptor and open_connection hold mu_ while calling it. An
// unknown path throws.
const FidoBackend::Entry& FidoBackend::find(const std::string& path) const {
    for (const auto& e : entries_)
        if (e.descriptor.path == path) return e;
    throw std::runtime_error("No such device: " + path);
}

qzfido2::hid::HidDescriptor FidoBackend::get_descriptor(const std::string& path) {
    std::lock_guard lk(mu_);
    return find(path).descriptor;
}

std::unique_ptr<qzfido2::hid::CtapHidConnection>
FidoBackend::open_connection(const qzfido2::hid::HidDescriptor& descriptor) {
    std::lock_guard lk(mu_);
    // The connection binds to the function itself, not to the entry, so a later remove() does not
    // close it.
    return std::make_unique<FidoConnection>(*find(descriptor.path).fn);
}

}  // namespace qz::sim
