// A FUSE file system serving hidraw-like nodes, one per FIDO HID interface (CtaphidFunction).
// Each node takes 65-byte writes (report ID 0 + one output report) and gives 64-byte reads
// (one input report); every open file sees every input report, as with hidraw; poll() and
// O_NONBLOCK work; the hidraw identity ioctls (HIDIOCGRAWINFO, HIDIOCGRAWNAME, -PHYS, -UNIQ,
// HIDIOCGRDESCSIZE, HIDIOCGRDESC) answer with the node's identity and a FIDO report
// descriptor (usage page 0xF1D0).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/fido/ctaphid_function.hpp"

namespace qz::sim::hidfs {

/// What a node tells about itself through the hidraw ioctls.
struct NodeIdentity {
    std::uint16_t vendor_id = 0;   ///< HIDIOCGRAWINFO vendor
    std::uint16_t product_id = 0;  ///< HIDIOCGRAWINFO product
    std::string name;              ///< HIDIOCGRAWNAME ("Manufacturer Product")
    std::string phys;              ///< HIDIOCGRAWPHYS
    std::string uniq;              ///< HIDIOCGRAWUNIQ (serial number)
};

/// One node to serve: its file name in the mount directory and the interface behind it.
struct NodeSpec {
    std::string file_name;      ///< e.g. "hidraw0"
    CtaphidFunction* function;  ///< must outlive the server
    NodeIdentity identity;      ///< ioctl answers
};

/// The one user who may open the nodes: they are files of mode 0600 owned by this user, and
/// the server refuses every open by another user (root included) with EACCES.
struct NodeOwner {
    uid_t uid = 0;  ///< owner of the nodes; the only caller uid whose opens succeed
    gid_t gid = 0;  ///< group shown on the nodes
};

/// The report descriptor every node returns: FIDO usage page, 64-byte input and output reports.
const std::vector<std::uint8_t>& fido_report_descriptor();

/// Mounts the nodes and serves them until SIGINT/SIGTERM/SIGHUP; unmounts on exit.
class HidFs {
public:
    explicit HidFs(std::vector<NodeSpec> nodes);
    ~HidFs();
    HidFs(const HidFs&) = delete;
    HidFs& operator=(const HidFs&) = delete;

    /// Serves `mountpoint` (an existing directory; a stale mount left by a dead server is
    /// detached first) for `owner` alone (other users reach the mount only when the owner is
    /// not the serving user). Returns 0 after a clean unmount, else an errno-style code.
    int run(const std::string& mountpoint, NodeOwner owner);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qz::sim::hidfs
