// qz-hidfs: serves the FIDO HID interface of one or more simulated keys as hidraw-like nodes
// (hidraw0, hidraw1, ...) in a directory, through FUSE. Each key is loaded from (or created
// in) its state file and saved there as it changes. Runs in the foreground until SIGINT,
// SIGTERM or SIGHUP, then unmounts.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sim/hidfs/hidfs.hpp"
#include "sim/profile.hpp"
#include "sim/sim_key.hpp"

namespace {

const char* USAGE =
    "Usage: qz-hidfs [--profile NAME] [--allow-other] MOUNT-DIR STATE-FILE [STATE-FILE...]\n"
    "  Serves one hidraw-like node per state file in MOUNT-DIR (hidraw0, hidraw1, ...).\n"
    "  --profile NAME   key model for state files that do not exist yet (default: full)\n"
    "  --allow-other    let other users open the nodes\n";

} // namespace

// Exits 0 after help or a clean unmount, 2 on a usage error, and 1 on any other failure.
int main(int argc, char** argv) {
    std::string profile = "full";
    bool allow_other = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // A trailing "--profile" with no value fails this test and falls to the unknown-option
        // branch. For example, "qz-hidfs dir f --profile" exits with 2.
        if (a == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else if (a == "--allow-other") {
            allow_other = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "qz-hidfs: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    // positional[0] is the mount directory and the rest are state files, so at least one state
    // file is required.
    if (positional.size() < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        // The fallback profile is looked up once. SimKey::open uses it only for a state file that
        // is missing or blank.
        const auto fallback = qz::sim::profile_by_name(profile);
        std::vector<std::shared_ptr<qz::sim::SimKey>> keys;
        std::vector<qz::sim::hidfs::NodeSpec> nodes;
        // Node numbering starts at 0. The first state file (positional[1]) becomes hidraw0, the
        // second becomes hidraw1.
        for (std::size_t i = 1; i < positional.size(); ++i) {
            auto key = qz::sim::SimKey::open(positional[i], fallback, nullptr, nullptr);
            const auto& p = key->profile();
            // A single key without a FIDO interface stops the whole run with exit 1 before
            // anything is mounted.
            if (!(p.interfaces & qz::sim::iface::FIDO)) {
                std::fprintf(stderr, "qz-hidfs: %s: the key has no FIDO interface\n", positional[i].c_str());
                return 1;
            }
            qz::sim::hidfs::NodeSpec spec;
            spec.file_name = "hidraw" + std::to_string(i - 1);
            spec.function = &key->ctaphid();
            spec.identity.vendor_id = p.vendor_id;
            spec.identity.product_id = p.product_id;
            // The product is appended after a space only when it is non-empty. With an empty
            // product, the name is just the manufacturer.
            spec.identity.name = p.fido.manufacturer + (p.fido.product.empty() ? "" : " " + p.fido.product);
            spec.identity.phys = "qz-hidfs/" + spec.file_name;
            spec.identity.uniq = p.usb_serial;
            nodes.push_back(spec);
            // spec.function is a raw pointer into the key, so keys holds every key alive. fs is
            // declared after keys and is therefore destroyed first.
            keys.push_back(std::move(key));
        }
        qz::sim::hidfs::HidFs fs(std::move(nodes));
        std::fprintf(stderr, "qz-hidfs: serving %zu node(s) in %s\n", keys.size(), positional[0].c_str());
        // A non-zero result from run() is printed as an errno text and mapped to exit 1.
        const int rc = fs.run(positional[0], allow_other);
        if (rc != 0) std::fprintf(stderr, "qz-hidfs: %s\n", std::strerror(rc));
        return rc == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qz-hidfs: %s\n", e.what());
        return 1;
    }
}
