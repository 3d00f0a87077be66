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

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/front/record.hpp"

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

/// "help" typed where a command name is expected (alone, or after the names of groups, as
/// in "otp help") becomes "-h", so it shows the same help. Other words are left alone.
void help_word_as_option(const cli::Group& root, std::vector<std::string>& words);

/// Lower-cases ASCII letters of `line` (the loop's step 2).
std::string lower_line(std::string line);

/// The longest command line the loop runs (bytes before the line feed). A longer line is
/// read to its end and dropped; it is answered with an error record.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

/// The error record (SW 80900000) with `info`.
Record error_record(const std::string& info);

/// Runs one (already lower-cased) line: split, lock unless the line's command group is
/// `monitor`, invoke with output captured; returns the captured buffer. A line that
/// cannot be split gives a usage-style text ending in "Error: ...". A failure that
/// escapes the command adds an error record with its message. Never throws. `typed` is the line as it was
/// typed, before lower-casing (empty: not known); File() values are taken from it.
std::string run_line(const cli::Group& root, const std::string& line,
                     const std::string& typed = {});

/// Registers an operation run when the loop ends ("exit" or end of input), e.g. stopping
/// the monitor thread. Hooks run latest first.
void add_exit_hook(std::function<void()> hook);

/// What read_bounded_line() found.
enum class LineRead {
    LINE,      ///< a line (without its line feed)
    TOO_LONG,  ///< a line longer than the limit, read to its end and dropped
    END,       ///< the end of input, nothing read
};

/// Reads one line from `in` keeping at most `limit` bytes of it; the rest of a longer
/// line is consumed up to its line feed and dropped (`line` is then empty).
LineRead read_bounded_line(std::istream& in, std::string& line, std::size_t limit);

/// Reads lines from `in` until "exit" (after lower-casing) or the end of input; writes
/// each line's filtered output and one line end. Lines longer than MAX_LINE_BYTES get an
/// error record. Returns 0.
int run_loop(const cli::Group& root, std::istream& in);

}  // namespace qorvan
