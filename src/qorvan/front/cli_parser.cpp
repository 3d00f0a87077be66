// The command-line parser: option scanning, value conversion and checks, running a
// command path, usage errors. Types and the command tree are in cli_params.cpp, help and
// usage texts in cli_help.cpp.
#include "qorvan/front/cli_parser.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "qorvan/front/output.hpp"
#include "qorvan/front/cli_internal.hpp"

namespace qorvan::cli {

namespace {

bool is_help_option(const std::string& token) { return token == "-h" || token == "--help"; }
// ------------------------------------------------------------------ parsing

/// Where a value was given: its text and where that text starts among the invocation's
/// words (to find the same value as typed).
struct Given {
    std::string text;        ///< the value as the parser sees it (lower-cased)
    std::size_t word = 0;    ///< index of its word among all words of the invocation
    std::size_t offset = 0;  ///< byte offset of the value in that word ("--x=V", "-xV")
};

/// What the scan of one level's words found.
struct Scan {
    std::size_t base = 0;                 ///< index of this level's first word
    std::map<const Param*, Given> given;  ///< last value given per option/argument
    std::vector<const Param*> order;      ///< params in order of first appearance
    std::vector<std::string> rest;        ///< words left (group: subcommand onwards)
    bool help = false;                    ///< -h/--help seen
};

const Param* find_option(const Command& cmd, const std::string& name) {
    for (const auto& p : cmd.params)
        if (!p.is_argument() && (p.short_name == name || p.long_name == name)) return &p;
    return nullptr;
}

void note(Scan& scan, const Param* p, std::string value, std::size_t index,
          std::size_t offset = 0) {
    if (!scan.given.count(p)) scan.order.push_back(p);
    scan.given[p] = Given{std::move(value), scan.base + index, offset};
}

/// Handles one option word at `args[i]`; may consume the next word as its value.
void scan_option(const Command& cmd, const std::vector<std::string>& args, std::size_t& i,
                 Scan& scan) {
    const std::string& tok = args[i];
    if (tok.rfind("--", 0) == 0) {
        const auto eq = tok.find('=');
        const std::string name = tok.substr(0, eq);
        const Param* p = find_option(cmd, name);
        if (!p && is_help_option(name) && eq == std::string::npos) {
            scan.help = true;
            return;
        }
        if (!p) throw UsageError("no such option: " + name);
        if (p->is_flag) {
            if (eq != std::string::npos) throw UsageError(name + " option does not take a value");
            note(scan, p, "", i);
        } else if (eq != std::string::npos) {
            note(scan, p, tok.substr(eq + 1), i, eq + 1);
        } else {
            if (i + 1 >= args.size()) throw UsageError(name + " option requires an argument");
            ++i;
            note(scan, p, args[i], i);
        }
        return;
    }
    for (std::size_t k = 1; k < tok.size(); ++k) {
        const std::string name = std::string("-") + tok[k];
        const Param* p = find_option(cmd, name);
        if (!p && name == "-h") {
            scan.help = true;
            continue;
        }
        if (!p) throw UsageError("no such option: " + name);
        if (p->is_flag) {
            note(scan, p, "", i);
            continue;
        }
        if (k + 1 < tok.size()) {
            note(scan, p, tok.substr(k + 1), i, k + 1);
            return;
        }
        if (i + 1 >= args.size()) throw UsageError(name + " option requires an argument");
        ++i;
        note(scan, p, args[i], i);
        return;
    }
}

Scan scan_words(const Command& cmd, const std::vector<std::string>& args, std::size_t base) {
    Scan scan;
    scan.base = base;
    std::vector<std::size_t> positional;  // indexes of the positional words
    bool only_positional = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& tok = args[i];
        if (!only_positional && tok == "--") {
            only_positional = true;
            continue;
        }
        if (!only_positional && tok.size() > 1 && tok[0] == '-') {
            scan_option(cmd, args, i, scan);
            continue;
        }
        if (cmd.is_group()) {  // the subcommand and everything after it
            scan.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            scan.base += i;
            return scan;
        }
        positional.push_back(i);
    }
    std::size_t next = 0;
    for (const auto& p : cmd.params)
        if (p.is_argument() && next < positional.size()) {
            note(scan, &p, args[positional[next]], positional[next]);
            ++next;
        }
    for (; next < positional.size(); ++next) scan.rest.push_back(args[positional[next]]);
    return scan;
}

std::string missing_message(const Param& p) {
    std::string msg = p.is_argument() ? "Missing argument " : "Missing option ";
    msg += p.display_name() + ".";
    const auto choices = type_of(p).choices();
    if (!choices.empty()) {
        msg += "  Choose from:\n\t";
        for (std::size_t i = 0; i < choices.size(); ++i) msg += (i ? ",\n\t" : "") + choices[i];
        msg += ".";
    }
    return msg;
}

/// The text of a given value: as typed for case-keeping types, when the typed words
/// are known and line up with the parsed ones.
std::string given_text(Context& ctx, const Param& p, const Given& g) {
    const auto& typed = ctx.root().typed_words;
    if (!type_of(p).keeps_case() || g.word >= typed.size() || g.offset > typed[g.word].size())
        return g.text;
    return typed[g.word].substr(g.offset);
}

/// Converts, checks and stores the value of one parameter.
void process_param(Context& ctx, const Param& p, const Scan& scan) {
    auto it = scan.given.find(&p);
    std::any value;
    try {
        if (p.is_flag) {
            value = it != scan.given.end();
        } else if (it != scan.given.end()) {
            value = type_of(p).convert(given_text(ctx, p, it->second));
        } else if (p.default_value) {
            value = type_of(p).convert(*p.default_value);
        }
        if (p.required && !value.has_value()) throw UsageError(missing_message(p));
        if (p.callback) value = p.callback(ctx, p, value);
    } catch (const BadParameter& e) {
        throw UsageError("Invalid value for " + p.display_name() + ": " + e.what());
    }
    ctx.params[p.dest()] = std::move(value);
}

void process_params(Context& ctx, const Scan& scan) {
    std::vector<const Param*> order = scan.order;
    for (const auto& p : ctx.command.params)
        if (!scan.given.count(&p)) order.push_back(&p);
    for (const Param* p : order) process_param(ctx, *p, scan);
}

/// Shows the usage error for `ctx` and ends the invocation.
[[noreturn]] void show_usage_error(const Context& ctx, const std::string& message) {
    // The hint names what to type at the back end's prompt: the path below the root.
    const std::string path = ctx.command_path();
    const std::size_t root_end = path.find(' ');
    const std::string below = root_end == std::string::npos ? "" : path.substr(root_end + 1) + " ";
    std::string text = ctx.get_usage() + "\nTry \"" + below + "-h\" for help.\n\n";
    text += "Error: " + message;
    echo(text);
    throw Exit(2);
}

void run_level(Context& ctx, const std::vector<std::string>& args, std::size_t base);

void run_group(Context& ctx, const Scan& scan) {
    const auto& group = static_cast<const Group&>(ctx.command);
    if (scan.rest.empty()) ctx.fail("Missing command.");
    const std::string& name = scan.rest.front();
    const Command* sub = group.find(name);
    if (!sub) ctx.fail("No such command \"" + name + "\".");
    ctx.invoked_subcommand = name;
    if (group.callback) group.callback(ctx);
    Context child(*sub, name, &ctx);
    run_level(child, std::vector<std::string>(scan.rest.begin() + 1, scan.rest.end()),
              scan.base + 1);
}

void run_level(Context& ctx, const std::vector<std::string>& args, std::size_t base) {
    Scan scan;
    try {
        if (ctx.command.is_group() && args.empty()) {
            echo(ctx.get_help());
            throw Exit();
        }
        scan = scan_words(ctx.command, args, base);
        if (scan.help) {
            echo(ctx.get_help());
            throw Exit();
        }
        process_params(ctx, scan);
        if (!ctx.command.is_group()) {
            if (!scan.rest.empty()) {
                std::string extra;
                for (const auto& w : scan.rest) extra += (extra.empty() ? "" : " ") + w;
                ctx.fail(std::string("Got unexpected extra argument") +
                         (scan.rest.size() > 1 ? "s" : "") + " (" + extra + ")");
            }
            if (ctx.command.callback) ctx.command.callback(ctx);
            return;
        }
    } catch (const UsageError& e) { show_usage_error(ctx, e.what()); }
    // Group: resolve the subcommand; usage errors belong to this level until the child
    // context exists, after that to the child.
    try {
        run_group(ctx, scan);
    } catch (const UsageError& e) { show_usage_error(ctx, e.what()); }
}

}  // namespace
// ------------------------------------------------------------------ Context

Context::Context(const Command& cmd, std::string name, Context* parent_ctx)
    : command(cmd), info_name(std::move(name)), parent(parent_ctx) {
    if (parent) obj = parent->obj;
}

Context::~Context() = default;

bool Context::has(const std::string& key) const {
    auto it = params.find(key);
    return it != params.end() && it->second.has_value();
}

void Context::call_on_close(std::function<void()> f) {
    root().close_callbacks_.push_back(std::move(f));
}

std::string Context::command_path() const {
    return parent ? parent->command_path() + " " + info_name : info_name;
}

Context& Context::root() { return parent ? parent->root() : *this; }
void Context::close() {
    while (!close_callbacks_.empty()) {
        auto f = std::move(close_callbacks_.back());
        close_callbacks_.pop_back();
        try {
            f();
        } catch (...) {
            // a failing close must not hide the command's own outcome
        }
    }
}

// ------------------------------------------------------------------ invoke

int invoke(const Group& root, const std::vector<std::string>& args, const std::string& prog_name,
           const std::vector<std::string>& typed) {
    Context ctx(root, prog_name, nullptr);
    if (typed.size() == args.size()) ctx.typed_words = typed;
    struct Closer {
        Context& ctx;  ///< the root context to close
        ~Closer() { ctx.close(); }
    } closer{ctx};
    try {
        run_level(ctx, args, 0);
    } catch (const Exit& e) { return e.code(); }
    return 0;
}

std::string invoked_subcommand(const Group& root, const std::vector<std::string>& args) {
    // The scan of scan_words() for the root level, without recording values: options of
    // the root (a value in the same word or the next one), "--", then the subcommand.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& tok = args[i];
        if (tok == "--") return i + 1 < args.size() ? args[i + 1] : std::string();
        if (tok.size() < 2 || tok[0] != '-') return tok;
        if (tok.rfind("--", 0) == 0) {
            const auto eq = tok.find('=');
            const Param* p = find_option(root, tok.substr(0, eq));
            if (!p) return {};  // help, or a usage error: no subcommand runs
            if (!p->is_flag && eq == std::string::npos) ++i;
            continue;
        }
        for (std::size_t k = 1; k < tok.size(); ++k) {
            const Param* p = find_option(root, std::string{'-', tok[k]});
            if (!p) return {};
            if (p->is_flag) continue;
            if (k + 1 == tok.size()) ++i;  // the value is the next word
            break;
        }
    }
    return {};
}

}  // namespace qorvan::cli
