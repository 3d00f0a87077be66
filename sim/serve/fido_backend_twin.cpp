// The FIDO2 library's HID backend on the simulated bus: lists the FIDO interfaces the
// plugged keys show (same paths as the hidapi twin) and opens packet pipes to them.
#include <stdexcept>

#include "qzfido2/hid.hpp"
#include "sim/fido/fido_connection.hpp"
#include "sim/serve/simulator.hpp"
#include "sim/serve/twins.hpp"

namespace qz::sim {
namespace {

// A packet pipe that keeps its key alive and dies with the key's generation.
class KeyConnection : public qzfido2::hid::CtapHidConnection {
public:
    // key_ is declared before generation_ and pipe_, so it is already set when their initializers
    // read it; the generation seen here is what check() compares against later.
    explicit KeyConnection(std::shared_ptr<SimKey> key)
        : key_(std::move(key)), generation_(key_->generation()), pipe_(key_->ctaphid()) {}
    std::optional<qzfido2::Bytes> read_packet(std::chrono::milliseconds timeout) override {
        check();
        return pipe_.read_packet(timeout);
    }
    void write_packet(std::span<const std::uint8_t> packet) override {
        check();
        pipe_.write_packet(packet);
    }
    // close() skips check(), so a pipe can still be closed after its key is gone.
    void close() override { pipe_.close(); }

private:
    // Throws once the key is unplugged or its generation no longer matches the one captured at
    // open, so a pipe never talks to a later incarnation of the key.
    void check() const {
        if (!key_->plugged() || key_->generation() != generation_)
            throw std::runtime_error("device disconnected");
    }
    std::shared_ptr<SimKey> key_;
    std::uint64_t generation_;
    FidoConnection pipe_;
};

class FidoBackendTwin : public qzfido2::hid::Backend {
public:
    explicit FidoBackendTwin(Simulator& sim) : sim_(sim) {}
    std::vector<qzfido2::hid::HidDescriptor> list_descriptors() override {
        std::vector<qzfido2::hid::HidDescriptor> out;
        for (auto& [key, d] : present()) out.push_back(d);
        return out;
    }
    qzfido2::hid::HidDescriptor get_descriptor(const std::string& path) override {
        for (auto& [key, d] : present())
            if (d.path == path) return d;
        throw std::runtime_error("No such device: " + path);
    }
    std::unique_ptr<qzfido2::hid::CtapHidConnection>
    open_connection(const qzfido2::hid::HidDescriptor& descriptor) override {
        // Matching against the freshly built list means a path carrying an old generation throws,
        // like an unknown device.
        for (auto& [key, d] : present())
            if (d.path == descriptor.path) return std::make_unique<KeyConnection>(key);
        throw std::runtime_error("No such device: " + descriptor.path);
    }

private:
    // Polls control lines and settles each key before building the list, so faults and interface
    // switches already take effect here; keys not showing the FIDO interface are skipped.
    std::vector<std::pair<std::shared_ptr<SimKey>, qzfido2::hid::HidDescriptor>> present() {
        sim_.poll_control();
        for (auto& k : sim_.keys()) k->settle();
        std::vector<std::pair<std::shared_ptr<SimKey>, qzfido2::hid::HidDescriptor>> out;
        for (auto& key : sim_.keys()) {
            if (!(key->shown_interfaces() & iface::FIDO)) continue;
            const Profile& p = key->profile();
            qzfido2::hid::HidDescriptor d;
            // The path is "sim:" then the key's number, its generation and "fido" (key 2 at
            // generation 5 gives "sim:2:5:fido"), so a new generation gives a new path.
            d.path = "sim:" + std::to_string(sim_.key_number(key)) + ":" +
                     std::to_string(key->generation()) + ":fido";
            d.vid = p.vendor_id;
            d.pid = p.product_id;
            if (!p.fido.product.empty()) d.product_name = p.fido.product;
            if (!p.usb_serial.empty()) d.serial_number = p.usb_serial;
            out.emplace_back(key, d);
        }
        return out;
    }
    Simulator& sim_;
};

}  // namespace

// The backend keeps a reference to sim, so the simulator must outlive it.
std::shared_ptr<qzfido2::hid::Backend> make_fido_backend_twin(Simulator& sim) {
    return std::make_shared<FidoBackendTwin>(sim);
}

}  // namespace qz::sim
