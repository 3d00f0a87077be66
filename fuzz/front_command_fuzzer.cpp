// Fuzzes the whole command tree on the simulated key: each input is one command line that
// runs as the loop runs it (lower-casing, splitting, the lock, the real groups and their
// commands, the key resolver, the transports, the simulated key's applications and the
// debug trace's redaction). Every so often a fresh key replaces the one the lines changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "qorvan/command_loop.hpp"
#include "qorvan/key_commands.hpp"
#include "qorvan/keys.hpp"
#include "qorvan/output.hpp"
#include "qorvan/util.hpp"
#include "sim/simulator.hpp"
#include "utils/monitor_win.hpp"
#include "utils/qz_ccid.hpp"
#include "utils/qz_hid.hpp"
#include "utils/qz_logger.hpp"

using namespace qorvan;

namespace {

/// Swallows everything written to it (records printed outside a command).
class NullBuf : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// The simulated bus, the back end's command tree, and a private lock.
struct World {
    qz::sim::Simulator sim{true};
    std::unique_ptr<cli::Group> root;
    NullBuf null_buf;
    std::ostream null_out{&null_buf};
    unsigned runs = 0;

    World() {
        static const std::string lock_name = "/qz_fuzz_cmd_lock_" + std::to_string(::getpid());
        set_m_lock_settings(LockSettings{.shm_name = lock_name});
        std::atexit([] { ::shm_unlink(lock_name.c_str()); });
        qz::port::set_platform(sim.platform());
        set_output_stream(&null_out);
        // Traced, but never written: a trace path that is not a regular file is dropped.
        QZ_Logger::set_path("/dev/null");
        QZ_Logger::setDebug(true);
        install_key_resolver();
        root = build_cli();
        fresh_key();
    }
    void fresh_key() {
        while (sim.unplug(0)) {}
        sim.set_fault(qz::sim::Fault{});
        sim.plug("full");
        m_hid_obj().release();
        m_ccid_obj().release();
        current_monitor().init_value();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (++world.runs % 64 == 0) world.fresh_key();
    const std::string typed(reinterpret_cast<const char*>(data), size);
    const std::string line = lower_line(typed);
    if (line == "exit") return 0;
    (void)filter_command_output(run_line(*world.root, line, typed));
    stop_monitor();  // a line may have started it
    return 0;
}
