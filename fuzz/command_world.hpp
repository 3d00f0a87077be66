// The world of the command-tree targets (front_command_fuzzer, front_faulty_key_fuzzer):
// the back end's command tree run as the loop runs it, over a simulated bus that is new for
// every input (one key in the same starting state, nothing open, no monitor), wired as
// `--simulate` wires it (HID, PC/SC and the FIDO2 library reach the same key). Each line
// runs in an empty private scratch folder, the current folder while it runs, so files named
// by relative paths land there; run as root, each line runs with the effective user "nobody" (the
// scratch folder is its), so a path anywhere else cannot overwrite the machine's files. The
// fuzzer writes its findings between lines, as root, or while a line runs into the artifact
// folder scripts/fuzz.sh opens to every user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/device/monitor.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"
#include "qzfido2/hid.hpp"
#include "sim/state/profile.hpp"
#include "sim/serve/screen_twin.hpp"
#include "sim/serve/simulator.hpp"
#include "utils/transport/monitor_win.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"
#include "utils/platform/qz_logger.hpp"
#include "fuzz_support.hpp"

namespace qz::fuzz {

using namespace qorvan;
namespace fs = std::filesystem;

/// Swallows everything written to it (records printed outside a command).
class NullBuf : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// The back end's command tree, a private lock and scratch folder, and the simulated bus of
/// the current input.
struct World {
    std::unique_ptr<qz::sim::Simulator> sim;
    std::unique_ptr<cli::Group> root;
    NullBuf null_buf;
    std::ostream null_out{&null_buf};
    fs::path scratch;
    fs::path home = fs::current_path();  ///< the current folder between lines
    uid_t line_uid = 0;                  ///< effective user while a line runs (0: unchanged)

    World() {
        static const std::string lock_name = "/qz_fuzz_cmd_lock_" + std::to_string(::getpid());
        set_m_lock_settings(LockSettings{.shm_name = lock_name});
        std::atexit([] { ::shm_unlink(lock_name.c_str()); });
        (void)m_lock();  // its shared memory is made now, by the harness's own user
        char tmpl[] = "/tmp/qz_fuzz_cmd_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        scratch = tmpl;
        static const fs::path cleanup = scratch;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(cleanup, ec);
        });
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(tmpl, nobody->pw_uid, nobody->pw_gid) != 0) std::abort();
            line_uid = nobody->pw_uid;
        }
        (void)scratch_files();  // read now, by the harness's own user
        (void)start_state();
        set_output_stream(&null_out);
        // Traced, but never written: a trace path that is not a regular file is dropped.
        QZ_Logger::set_path("/dev/null");
        QZ_Logger::setDebug(true);
        install_key_resolver();
        root = build_cli();
    }

    /// An empty scratch folder and a new bus with one key in the starting state, wired as
    /// `--simulate` wires it (run by the line's user: the key saves its state file in the
    /// scratch folder).
    void fresh_bus() {
        m_hid_obj().release();
        m_ccid_obj().release();
        current_monitor().init_value();
        sim.reset();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scratch, ec)) fs::remove_all(entry, ec);
        for (const auto& [name, text] : scratch_files())
            std::ofstream(scratch / name, std::ios::binary) << text;
        const std::string state_file = (scratch / "key.json").string();
        std::ofstream(state_file, std::ios::binary) << start_state();
        sim = std::make_unique<qz::sim::Simulator>(true);
        sim->plug(qz::sim::profile_by_name("full"), state_file);
        qzfido2::hid::set_backend(sim->fido_backend());
        qz::port::Platform p = sim->platform();
        p.screen = &qz::sim::file_screen();
        qz::port::set_platform(p);
    }

    /// The key every input starts from (fuzz/data/command_key.json): the "full" profile
    /// with the FIDO2 PIN "1234" set, PIV keys in 9A (P-256), 9C (P-384) and 9D (RSA 1024)
    /// with a certificate in 9A, PIV PIN 123456, PUK 12345678 and the default management
    /// key, and an OTP credential.
    /// The files every line finds in its scratch folder (fuzz/data/scratch/: a P-256 key
    /// in PEM and PKCS#12 with password "pw", its public key and certificate, a seed file
    /// seed.xml with its key file seed.key), by name.
    static const std::vector<std::pair<std::string, std::string>>& scratch_files() {
        static const auto files = [] {
            std::vector<std::pair<std::string, std::string>> all;
            for (const auto& entry : fs::directory_iterator(QZ_FUZZ_DATA_DIR "/scratch")) {
                std::ifstream in(entry.path(), std::ios::binary);
                all.emplace_back(entry.path().filename().string(),
                                 std::string((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>()));
            }
            return all;
        }();
        return files;
    }

    static const std::string& start_state() {
        static const std::string text = [] {
            std::ifstream in(QZ_FUZZ_DATA_DIR "/command_key.json", std::ios::binary);
            std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (t.empty()) std::abort();
            return t;
        }();
        return text;
    }
};

/// Runs one command line as the loop does (the random sources seeded from `data` first),
/// with the world's key misbehaving as `fault` says.
inline void run_command(const std::uint8_t* data, std::size_t size, const std::string& typed,
                        const qz::sim::Fault& fault = {}) {
    seed_random(data, size);
    static World world;
    if (::chdir(world.scratch.c_str()) != 0) std::abort();
    if (world.line_uid && ::seteuid(world.line_uid) != 0) std::abort();
    world.fresh_bus();
    world.sim->set_fault(fault);
    const std::string line = lower_line(typed);
    if (line != "exit") (void)filter_command_output(run_line(*world.root, line, typed));
    stop_monitor();  // a line may have started it
    if (world.line_uid && ::seteuid(0) != 0) std::abort();
    if (::chdir(world.home.c_str()) != 0) std::abort();
}

/// For LLVMFuzzerInitialize: the fuzzer's own paths stay valid while a line runs in the
/// scratch folder (a finding is written then): a relative -artifact_prefix is made absolute,
/// and the current folder is named when there is none.
inline void absolute_artifact_prefix(int* argc, char*** argv) {
    static std::vector<std::string> args;
    static std::vector<char*> ptrs;
    const std::string flag = "-artifact_prefix=";
    const std::string here = fs::current_path().string() + "/";
    bool seen = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (a.rfind(flag, 0) == 0) {
            seen = true;
            if (a.size() > flag.size() && a[flag.size()] != '/')
                a = flag + here + a.substr(flag.size());
        }
        args.push_back(a);
    }
    if (!seen) args.push_back(flag + here);
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = ptrs.data();
}

}  // namespace qz::fuzz
