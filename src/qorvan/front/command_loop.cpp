// The command loop and the root of the command tree.
#include "qorvan/front/command_loop.hpp"

#include <stdexcept>
#include <streambuf>

#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"
#include "utils/platform/definition.hpp"

namespace qorvan {

namespace {

std::vector<std::function<void()>>& exit_hooks() {
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

/// Holds the cross-process lock for one command line, when the line needs it.
class LineLock {
public:
    explicit LineLock(bool take) : held_(take) {
        if (held_) m_lock().acquire();
    }
    ~LineLock() {
        if (held_) m_lock().release();
    }
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

private:
    bool held_;  ///< taken by this line
};

/// The `cli` callback: a fresh context object; the key resolver under `dev` for the
/// groups that do not find the key themselves.
void cli_callback(cli::Context& ctx) {
    ctx.obj = std::make_shared<QorvanContextObject>();
    const std::string group = ctx.invoked_subcommand;
    if (group_opens_own_key(group)) return;
    cli::Context* root = &ctx;
    ctx.obj->add_resolver("dev", [group, root]() -> std::any {
        const auto& factory = key_resolver_factory();
        if (!factory) throw std::runtime_error("No key resolver installed.");
        return factory(group, *root);
    });
}

}  // namespace

bool group_opens_own_key(const std::string& group) {
    return group == "device" || group == "qr" || group == "batch";
}

std::unique_ptr<cli::Group> make_cli_root() {
    auto root = std::make_unique<cli::Group>("cli", "", cli_callback);
    root->option(
        {.short_name = "-d", .long_name = "--device", .type = cli::Integer(), .metavar = "SERIAL"});
    return root;
}

/// The words of the line as typed, when they line up one for one with the lower-cased
/// words (lower-casing never adds or removes a quote, blank or backslash); else empty.
static std::vector<std::string> typed_words(const std::string& typed, std::size_t count) {
    if (typed.empty()) return {};
    try {
        auto words = shell_split(typed);
        if (words.size() == count) return words;
    } catch (const std::invalid_argument&) {}
    return {};
}

void help_word_as_option(const cli::Group& root, std::vector<std::string>& words) {
    if (words.empty() || words.back() != "help") return;
    const cli::Group* group = &root;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const cli::Command* sub = group->find(words[i]);
        if (!sub || !sub->is_group()) return;  // "help" is then some command's value
        group = static_cast<const cli::Group*>(sub);
    }
    if (!group->find("help")) words.back() = "-h";
}

Record error_record(const std::string& info) {
    return Record{{RES_SW, SW::to_text(SW::ERR_CUSTOMER)}, {RES_INFO, info}};
}

std::string run_line(const cli::Group& root, const std::string& line, const std::string& typed) {
    OutputCapture capture;
    try {
        std::vector<std::string> words;
        try {
            words = shell_split(line);
        } catch (const std::invalid_argument& e) {
            echo("Usage: cli [OPTIONS] COMMAND [ARGS]...\nTry \"-h\" for help.\n\nError: " +
                 std::string(e.what()));
            return capture.finish();
        }
        help_word_as_option(root, words);
        // The monitor commands take the lock themselves where they touch the key.
        LineLock lock(cli::invoked_subcommand(root, words) != "monitor");
        cli::invoke(root, words, "cli", typed_words(typed, words.size()));
    } catch (const std::exception& e) {
        // An unexpected failure ends the command; the controlling application still gets
        // a record saying so (after whatever the command printed before).
        echo(error_record(e.what()));
    } catch (...) { echo(error_record("Unknown error.")); }
    return capture.finish();
}

void add_exit_hook(std::function<void()> hook) { exit_hooks().push_back(std::move(hook)); }

namespace {

/// Splits what was read up to a line feed into lines the way a universal-newline reader
/// does: "\r\n" ends one line, a lone "\r" ends a line too.
std::vector<std::string> physical_lines(std::string raw) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t cr; (cr = raw.find('\r', start)) != std::string::npos; start = cr + 1)
        lines.push_back(raw.substr(start, cr - start));
    lines.push_back(raw.substr(start));
    return lines;
}

/// Runs one line; false when it is the exit line.
bool handle_line(const cli::Group& root, std::string typed) {
    const std::string line = lower_line(typed);
    if (line == "exit") return false;
    emit_command_output(run_line(root, line, typed));
    return true;
}

}  // namespace

LineRead read_bounded_line(std::istream& in, std::string& line, std::size_t limit) {
    line.clear();
    std::streambuf* sb = in.rdbuf();
    bool any = false, too_long = false;
    for (;;) {
        const int c = sb ? sb->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any) return LineRead::END;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() < limit)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;  // the rest of the line is read and dropped
    }
    if (too_long) line.clear();
    return too_long ? LineRead::TOO_LONG : LineRead::LINE;
}

int run_loop(const cli::Group& root, std::istream& in) {
    std::string raw;
    bool going = true;
    while (going) {
        const LineRead got = read_bounded_line(in, raw, MAX_LINE_BYTES);
        if (got == LineRead::END) break;
        if (got == LineRead::TOO_LONG) {
            emit_command_output(
                record_text(error_record("Command line too long: more than " +
                                         std::to_string(MAX_LINE_BYTES) + " bytes.")) +
                "\n");
            continue;
        }
        if (raw.find('\r') == std::string::npos) {
            going = handle_line(root, std::move(raw));
            continue;
        }
        for (auto& line : physical_lines(std::move(raw)))
            if (going) going = handle_line(root, std::move(line));
    }
    auto& hooks = exit_hooks();
    while (!hooks.empty()) {
        auto hook = std::move(hooks.back());
        hooks.pop_back();
        try {
            hook();
        } catch (...) {
            // leaving anyway
        }
    }
    return 0;
}

}  // namespace qorvan
