// The command-line parser's help and usage texts: click-style layout of the usage line,
// the option and command lists, wrapped to 80 columns.
#include <algorithm>
#include <cctype>

#include "qorvan/front/cli_internal.hpp"

namespace qorvan::cli {

namespace {

constexpr std::size_t kWidth = 80;      // help and usage line width
constexpr std::size_t kColMax = 30;     // widest first column of a definition list
constexpr std::size_t kColSpacing = 2;  // blanks between the two columns
const char* const kHelpText = "Show this message and exit.";

// ------------------------------------------------------------------ text layout

std::vector<std::string> split_words(const std::string& text) {
    // Splits on any whitespace and keeps no empty pieces, so leading, trailing or repeated blanks
    // produce no empty words; an all-blank or empty text gives an empty vector.
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // The word is moved into the vector and then cleared, because a moved-from string has
            // a valid but unspecified value.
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
    // Each word is added to the current line unless the line already holds a word and would grow
    // past `width`, prefix included. So every line carries at least one word, and a word longer
    // than `width` sits alone, unbroken. Whitespace before the first word and after the last is
    // dropped. Example: with width 10, first "" and text "aaaa bbbb cc", "aaaa bbbb" is 9
    // characters and adding " cc" would make 12, so "cc" starts a new line after `rest`.
    std::string out, line = first;
    bool line_has_word = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t word_at = text.find_first_not_of(" \t\n\r\f\v", i);
        if (word_at == std::string::npos) break;
        std::size_t word_end = word_at;
        while (word_end < text.size() && !std::isspace(static_cast<unsigned char>(text[word_end])))
            ++word_end;
        // Keeps as many blanks as the original gap had, but as spaces, so a tab or newline counts
        // as one space.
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
    // Stops after a word ending in '.', or when the next word and its separating blank would push
    // `total` past `limit`. In that case "..." is appended and is not counted against the limit.
    // Example: limit 10 and "Program a slot now." give 7, then 9, then 14 > 10, so the result is
    // "Program a...".
    std::string out;
    std::size_t total = 0;
    for (const auto& word : split_words(help)) {
        // Checked before the limit test, so a sentence-ending word that still fits is kept and
        // ends the text.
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
    // The first column is as wide as the longest term, capped at kColMax, plus kColSpacing. Terms
    // wider than the cap get a line of their own, and their definition starts on the next line,
    // aligned with the others. Example: widest term 12 gives first_col 14, so "-h, --help" (10) is
    // padded with 4 blanks and its text starts at column 16.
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
        // The room left of 80 columns after the indent and first column, e.g. 80 - 14 - 2 = 64.
        const std::size_t text_width = std::max<std::size_t>(kWidth - first_col - indent, 10);
        // Continuation lines are indented by `first_col + indent`, so they line up under the first
        // line of the definition.
        std::string wrapped = wrap(def, text_width, "", std::string(first_col + indent, ' '));
        out += line + wrapped + "\n";
    }
    return out;
}

// Builds e.g. "-s, --slot INTEGER". A flag gets no value name, and an explicit `metavar` wins over
// the type's.
std::string option_term(const Param& p) {
    std::string term = p.short_name;
    if (!p.long_name.empty()) term += (term.empty() ? "" : ", ") + p.long_name;
    if (!p.is_flag) term += " " + (p.metavar.empty() ? type_of(p).metavar() : p.metavar);
    return term;
}

// Appends notes in brackets after two blanks, which wrap keeps, e.g. "slot 0 or 1  [required]". A
// default is shown only when `show_default` is set and a default exists.
std::string option_help(const Param& p) {
    std::vector<std::string> extra;
    if (p.show_default && p.default_value) extra.push_back("default: " + *p.default_value);
    if (p.required) extra.push_back("required");
    if (extra.empty()) return p.help;
    std::string joined;
    for (std::size_t i = 0; i < extra.size(); ++i) joined += (i ? "; " : "") + extra[i];
    return (p.help.empty() ? "" : p.help + "  ") + "[" + joined + "]";
}

}  // namespace

// ------------------------------------------------------------------ Context

std::string Context::get_usage() const {
    // A group shows the generic "COMMAND [ARGS]...". A command lists its arguments in declaration
    // order and puts optional ones in brackets.
    std::string pieces = "[OPTIONS]";
    if (command.is_group()) {
        pieces += " COMMAND [ARGS]...";
    } else {
        for (const auto& p : command.params)
            if (p.is_argument())
                pieces +=
                    " " + (p.required ? argument_metavar(p) : "[" + argument_metavar(p) + "]");
    }
    // Continuation lines are indented by the width of the prefix, so wrapped pieces line up after
    // "Usage: cli otp ".
    const std::string prefix = "Usage: " + command_path() + " ";
    return wrap(pieces, kWidth, prefix, std::string(prefix.size(), ' '));
}

std::string Context::get_help() const {
    std::string out = get_usage() + "\n";
    if (!command.help.empty()) out += "\n" + wrap(command.help, kWidth, "  ", "  ") + "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : command.params)
        if (!p.is_argument()) rows.emplace_back(option_term(p), option_help(p));
    // The help row is always last, after the command's own options.
    rows.emplace_back("-h, --help", kHelpText);
    out += "\nOptions:\n" + definition_list(rows);
    if (command.is_group()) {
        const auto& group = static_cast<const Group&>(command);
        // A sorted copy of pointers, so `group.commands` keeps its registration order.
        std::vector<const Command*> subs;
        for (const auto& c : group.commands) subs.push_back(c.get());
        std::sort(subs.begin(), subs.end(),
                  [](const Command* a, const Command* b) { return a->name < b->name; });
        std::size_t widest = 0;
        for (const auto* c : subs) widest = std::max(widest, c->name.size());
        // The room left for short help, e.g. widest name 4 gives 80 - 6 - 4 = 70. Names of 74 or
        // more characters fall back to 10.
        const std::size_t limit = kWidth > widest + 6 ? kWidth - 6 - widest : 10;
        std::vector<std::pair<std::string, std::string>> cmd_rows;
        for (const auto* c : subs) cmd_rows.emplace_back(c->name, short_help(c->help, limit));
        if (!cmd_rows.empty()) out += "\nCommands:\n" + definition_list(cmd_rows);
    }
    // The returned help ends without a trailing newline.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
}  // namespace qorvan::cli
