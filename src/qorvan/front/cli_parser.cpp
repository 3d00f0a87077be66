// The command-line parser: option scanning, value conversion, help and usage texts.
#include "qorvan/front/cli_parser.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "qorvan/front/output.hpp"

namespace qorvan::cli {

namespace {

constexpr std::size_t kWidth = 80;      // help and usage line width
constexpr std::size_t kColMax = 30;     // widest first column of a definition list
constexpr std::size_t kColSpacing = 2;  // blanks between the two columns
const char* const kHelpText = "Show this message and exit.";

// ------------------------------------------------------------------ value types

class TextType : public ParamType {
public:
    std::string metavar() const override { return "TEXT"; }
    std::any convert(const std::string& text) const override { return text; }
};

class IntegerType : public ParamType {
public:
    std::string metavar() const override { return "INTEGER"; }
    std::any convert(const std::string& text) const override {
        auto first = text.find_first_not_of(" \t\n\r\f\v");
        auto last = text.find_last_not_of(" \t\n\r\f\v");
        std::string t = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        bool ok = i < t.size();
        for (std::size_t k = i; k < t.size(); ++k)
            ok = ok && std::isdigit(static_cast<unsigned char>(t[k]));
        errno = 0;
        long long v = ok ? std::strtoll(t.c_str(), nullptr, 10) : 0;
        if (!ok || errno == ERANGE) throw BadParameter(text + " is not a valid integer");
        return static_cast<std::int64_t>(v);
    }
};

class ChoiceType : public ParamType {
public:
    explicit ChoiceType(std::vector<std::string> choices) : choices_(std::move(choices)) {}
    std::vector<std::string> choices() const override { return choices_; }
    std::string metavar() const override {
        std::string m = "[";
        for (std::size_t i = 0; i < choices_.size(); ++i) m += (i ? "|" : "") + choices_[i];
        return m + "]";
    }
    std::any convert(const std::string& text) const override {
        if (std::find(choices_.begin(), choices_.end(), text) != choices_.end()) return text;
        std::string all;
        for (std::size_t i = 0; i < choices_.size(); ++i) all += (i ? ", " : "") + choices_[i];
        throw BadParameter("invalid choice: " + text + ". (choose from " + all + ")");
    }

private:
    std::vector<std::string> choices_;  ///< accepted texts
};

class FileType : public TextType {
public:
    std::string metavar() const override { return "FILENAME"; }
    bool keeps_case() const override { return true; }
};

const ParamType& type_of(const Param& p) {
    static const TextType text;
    return p.type ? *p.type : text;
}

// ------------------------------------------------------------------ text layout

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!w.empty()) words.push_back(std::move(w)), w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(std::move(w));
    return words;
}

/// Wraps `text` to `width`, first line prefixed by `first`, the others by `rest`. Blanks
/// between words on one line are kept as given ("help  [required]").
std::string wrap(const std::string& text, std::size_t width, const std::string& first,
                 const std::string& rest) {
    std::string out, line = first;
    bool line_has_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t word_at = text.find_first_not_of(" \t\n\r\f\v", i);
        if (word_at == std::string::npos) break;
        std::size_t word_end = word_at;
        while (word_end < text.size() && !std::isspace(static_cast<unsigned char>(text[word_end])))
            ++word_end;
        const std::string gap(word_at - i, ' ');
        const std::string word = text.substr(word_at, word_end - word_at);
        if (line_has_word && line.size() + gap.size() + word.size() > width) {
            out += line + "\n";
            line = rest;
            line_has_word = false;
        }
        line += (line_has_word ? gap : "") + word;
        line_has_word = true;
        i = word_end;
    }
    return out + line;
}

/// The first sentence of a help text, at most `limit` characters ("..." when cut).
std::string short_help(const std::string& help, std::size_t limit) {
    std::string out;
    std::size_t total = 0;
    for (const auto& word : split_words(help)) {
        bool done = !word.empty() && word.back() == '.';
        std::size_t add = out.empty() ? word.size() : word.size() + 1;
        if (total + add > limit) {
            out += "...";
            done = true;
        } else {
            if (!out.empty()) out += ' ';
            out += word;
        }
        if (done) break;
        total += add;
    }
    return out;
}

/// A two-column definition list, click style.
std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t widest = 0;
    for (const auto& r : rows) widest = std::max(widest, r.first.size());
    const std::size_t first_col = std::min(widest, kColMax) + kColSpacing;
    const std::size_t indent = 2;
    std::string out;
    for (const auto& [term, def] : rows) {
        std::string line = std::string(indent, ' ') + term;
        if (def.empty()) {
            out += line + "\n";
            continue;
        }
        if (term.size() <= first_col - kColSpacing) {
            line += std::string(first_col - term.size(), ' ');
        } else {
            out += line + "\n";
            line = std::string(first_col + indent, ' ');
        }
        const std::size_t text_width = std::max<std::size_t>(kWidth - first_col - indent, 10);
        std::string wrapped = wrap(def, text_width, "", std::string(first_col + indent, ' '));
        out += line + wrapped + "\n";
    }
    return out;
}

std::string argument_metavar(const Param& p) {
    if (!p.metavar.empty()) return p.metavar;
    std::string m = p.dest();
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
    return m;
}

std::string option_term(const Param& p) {
    std::string term = p.short_name;
    if (!p.long_name.empty()) term += (term.empty() ? "" : ", ") + p.long_name;
    if (!p.is_flag) term += " " + (p.metavar.empty() ? type_of(p).metavar() : p.metavar);
    return term;
}

std::string option_help(const Param& p) {
    std::vector<std::string> extra;
    if (p.show_default && p.default_value) extra.push_back("default: " + *p.default_value);
    if (p.required) extra.push_back("required");
    if (extra.empty()) return p.help;
    std::string joined;
    for (std::size_t i = 0; i < extra.size(); ++i) joined += (i ? "; " : "") + extra[i];
    return (p.help.empty() ? "" : p.help + "  ") + "[" + joined + "]";
}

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

ParamTypePtr Text() {
    static const auto t = std::make_shared<const TextType>();
    return t;
}

ParamTypePtr Integer() {
    static const auto t = std::make_shared<const IntegerType>();
    return t;
}

ParamTypePtr Choice(std::vector<std::string> choices) {
    return std::make_shared<const ChoiceType>(std::move(choices));
}

ParamTypePtr File() {
    static const auto t = std::make_shared<const FileType>();
    return t;
}

// ------------------------------------------------------------------ Param

std::string Param::dest() const {
    std::string d = name;
    if (d.empty()) d = !long_name.empty() ? long_name.substr(2) : short_name.substr(1);
    std::replace(d.begin(), d.end(), '-', '_');
    return d;
}

std::string Param::display_name() const {
    if (is_argument()) return "\"" + argument_metavar(*this) + "\"";
    std::string s;
    if (!short_name.empty()) s = "\"" + short_name + "\"";
    if (!long_name.empty()) s += (s.empty() ? "\"" : " / \"") + long_name + "\"";
    return s;
}

// ------------------------------------------------------------------ Command and Group

Command::Command(std::string n, std::string h, Callback body)
    : name(std::move(n)), help(std::move(h)), callback(std::move(body)) {}

Command& Command::option(Param p) {
    params.push_back(std::move(p));
    return *this;
}

Command& Command::argument(Param p) {
    p.short_name.clear();
    p.long_name.clear();
    if (!p.default_value) p.required = true;
    params.push_back(std::move(p));
    return *this;
}

Group::Group(std::string n, std::string h, Callback cb)
    : Command(std::move(n), std::move(h), std::move(cb)) {}

Command& Group::command(std::string n, std::string h, Callback body) {
    commands.push_back(std::make_unique<Command>(std::move(n), std::move(h), std::move(body)));
    return *commands.back();
}

Group& Group::group(std::string n, std::string h, Callback cb) {
    commands.push_back(std::make_unique<Group>(std::move(n), std::move(h), std::move(cb)));
    return static_cast<Group&>(*commands.back());
}

Command* Group::find(const std::string& n) const {
    for (const auto& c : commands)
        if (c->name == n) return c.get();
    return nullptr;
}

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

std::string Context::get_usage() const {
    std::string pieces = "[OPTIONS]";
    if (command.is_group()) {
        pieces += " COMMAND [ARGS]...";
    } else {
        for (const auto& p : command.params)
            if (p.is_argument())
                pieces +=
                    " " + (p.required ? argument_metavar(p) : "[" + argument_metavar(p) + "]");
    }
    const std::string prefix = "Usage: " + command_path() + " ";
    return wrap(pieces, kWidth, prefix, std::string(prefix.size(), ' '));
}

std::string Context::get_help() const {
    std::string out = get_usage() + "\n";
    if (!command.help.empty()) out += "\n" + wrap(command.help, kWidth, "  ", "  ") + "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : command.params)
        if (!p.is_argument()) rows.emplace_back(option_term(p), option_help(p));
    rows.emplace_back("-h, --help", kHelpText);
    out += "\nOptions:\n" + definition_list(rows);
    if (command.is_group()) {
        const auto& group = static_cast<const Group&>(command);
        std::vector<const Command*> subs;
        for (const auto& c : group.commands) subs.push_back(c.get());
        std::sort(subs.begin(), subs.end(),
                  [](const Command* a, const Command* b) { return a->name < b->name; });
        std::size_t widest = 0;
        for (const auto* c : subs) widest = std::max(widest, c->name.size());
        const std::size_t limit = kWidth > widest + 6 ? kWidth - 6 - widest : 10;
        std::vector<std::pair<std::string, std::string>> cmd_rows;
        for (const auto* c : subs) cmd_rows.emplace_back(c->name, short_help(c->help, limit));
        if (!cmd_rows.empty()) out += "\nCommands:\n" + definition_list(cmd_rows);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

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
