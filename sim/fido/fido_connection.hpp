// In-process reach of the simulated key's FIDO HID interface for the FIDO2 client library:
// a packet connection on top of a CtaphidFunction, and a backend that lists such interfaces
// so that device listing and opening by path find the simulated key without any device node.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzfido2/hid.hpp"
#include "sim/fido/ctaphid_function.hpp"

namespace qz::sim {

/// One packet pipe to a CtaphidFunction, as if it were an opened hidraw node.
class FidoConnection : public qzfido2::hid::CtapHidConnection {
public:
    /// `fn` must outlive the connection.
    explicit FidoConnection(CtaphidFunction& fn) : fn_(fn) {}
    std::optional<qzfido2::Bytes> read_packet(std::chrono::milliseconds timeout) override;
    /// Takes up to 64 bytes (shorter packets are zero-padded); throws after close().
    void write_packet(std::span<const std::uint8_t> packet) override;
    void close() override { closed_ = true; }

private:
    CtaphidFunction& fn_;
    bool closed_ = false;
};

/// A qzfido2 HID backend serving in-process FIDO interfaces (install it with
/// qzfido2::hid::set_backend). Thread-safe.
class FidoBackend : public qzfido2::hid::Backend {
public:
    /// Adds an interface under `descriptor.path`; `fn` must stay alive until removed.
    void add(const qzfido2::hid::HidDescriptor& descriptor, CtaphidFunction& fn);
    /// Removes the interface at `path` (key unplugged); open connections keep working
    /// only as long as the function lives.
    void remove(const std::string& path);

    std::vector<qzfido2::hid::HidDescriptor> list_descriptors() override;
    /// Throws std::runtime_error("No such device: <path>") for an unknown path.
    qzfido2::hid::HidDescriptor get_descriptor(const std::string& path) override;
    std::unique_ptr<qzfido2::hid::CtapHidConnection>
    open_connection(const qzfido2::hid::HidDescriptor& descriptor) override;

private:
    struct Entry {
        qzfido2::hid::HidDescriptor descriptor;
        CtaphidFunction* fn;
    };
    const Entry& find(const std::string& path) const;

    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace qz::sim
