// The command loop on standard input and output, and the root of the command tree.
//
//   auto cli = qorvan::build_cli();           // `cli` with the nine groups registered
//   qorvan::run_loop(*cli, std::cin);          // until "exit" or end of input
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "qorvan/cli_parser.hpp"
#include "qorvan/groups.hpp"

namespace qorvan {

/// Groups whose commands find the key themselves (no `dev` resolver is registered).
bool group_opens_own_key(const std::string& group);

/// The top-level group `cli` with its `-d/--device SERIAL` option and its callback
/// (fresh context object; `dev` resolver for key-using groups). No groups yet.
std::unique_ptr<cli::Group> make_cli_root();

/// `cli` with the nine groups registered in order.
inline std::unique_ptr<cli::Group> build_cli() {
    auto root = make_cli_root();
    register_device_commands(root->group("device"));
    register_fido_commands(root->group("fido"));
    register_u2f_commands(root->group("u2f"));
    register_otp_commands(root->group("otp"));
    register_ndef_commands(root->group("ndef"));
    register_piv_commands(root->group("piv"));
    register_monitor_commands(root->group("monitor"));
    register_qr_commands(root->group("qr"));
    register_batch_commands(root->group("batch"));
    return root;
}

/// Splits a command line into words by the POSIX shell rules, without expansions.
/// Throws std::invalid_argument ("No closing quotation", "No escaped character") for a
/// line that cannot be split.
std::vector<std::string> shell_split(const std::string& line);

/// Lower-cases ASCII letters of `line` (the loop's step 2).
std::string lower_line(std::string line);

/// Runs one (already lower-cased) line: lock unless it holds "monitor ", split, invoke
/// with output captured; returns the captured buffer. A line that cannot be split gives
/// a usage-style text ending in "Error: ...". Never throws. `typed` is the line as it was
/// typed, before lower-casing (empty: not known); File() values are taken from it.
std::string run_line(const cli::Group& root, const std::string& line,
                     const std::string& typed = {});

/// Registers an operation run when the loop ends ("exit" or end of input), e.g. stopping
/// the monitor thread. Hooks run latest first.
void add_exit_hook(std::function<void()> hook);

/// Reads lines from `in` until "exit" (after lower-casing) or the end of input; writes
/// each line's filtered output (Part of the protocol) and one line end. Returns 0.
int run_loop(const cli::Group& root, std::istream& in);

} // namespace qorvan
