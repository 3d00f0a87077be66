// The command-line parser's parameters and command tree: the value types (TEXT, INTEGER,
// choices, FILENAME), parameter names, and building commands and groups.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "qorvan/front/cli_internal.hpp"

namespace qorvan::cli {

namespace {

// ------------------------------------------------------------------ value types

class TextType : public ParamType {
public:
    std::string metavar() const override { return "TEXT"; }
    std::any convert(const std::string& text) const override { return text; }
};

class IntegerType : public ParamType {
public:
    std::string metavar() const override { return "INTEGER"; }
    // Trims surrounding whitespace, allows one leading sign, then requires at least one digit and
    // nothing but digits. So "", "+", "1e3" and "0x10" are rejected, and " -42 " gives -42. The
    // error message quotes the untrimmed text.
    std::any convert(const std::string& text) const override {
        auto first = text.find_first_not_of(" \t\n\r\f\v");
        auto last = text.find_last_not_of(" \t\n\r\f\v");
        std::string t = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        bool ok = i < t.size();
        for (std::size_t k = i; k < t.size(); ++k)
            ok = ok && std::isdigit(static_cast<unsigned char>(t[k]));
        // Reset first, because strtoll only sets errno when it fails; ERANGE then marks values
        // outside the long long range.
        errno = 0;
        long long v = ok ? std::strtoll(t.c_str(), nullptr, 10) : 0;
        if (!ok || errno == ERANGE) throw BadParameter(text + " is not a valid integer");
        return static_cast<std::int64_t>(v);
    }
};

class ChoiceType : public ParamType {
public:
    // Comparison is exact and case-sensitive; the list keeps the given order for help and error
    // texts.
    explicit ChoiceType(std::vector<std::string> choices) : choices_(std::move(choices)) {}
    std::vector<std::string> choices() const override { return choices_; }
    // Builds e.g. "[ON|OFF]" from the choices in order.
    std::string metavar() const override {
        std::string m = "[";
        for (std::size_t i = 0; i < choices_.size(); ++i) m += (i ? "|" : "") + choices_[i];
        return m + "]";
    }
    std::any convert(const std::string& text) const override {
        if (std::find(choices_.begin(), choices_.end(), text) != choices_.end()) return text;
        std::string all;
        for (std::size_t i = 0; i < choices_.size(); ++i) all += (i ? ", " : "") + choices_[i];
        // Produces e.g. "invalid choice: x. (choose from ON, OFF)".
        throw BadParameter("invalid choice: " + text + ". (choose from " + all + ")");
    }

private:
    std::vector<std::string> choices_;  ///< accepted texts
};

// Converts exactly like TextType; it differs only in its value name and in asking for the text as
// typed.
class FileType : public TextType {
public:
    std::string metavar() const override { return "FILENAME"; }
    bool keeps_case() const override { return true; }
};

}  // namespace

// The function-local static stands in when `p.type` is null; the returned reference lives for the
// whole program.
const ParamType& type_of(const Param& p) {
    static const TextType text;
    return p.type ? *p.type : text;
}

// Without an explicit metavar, the value key is upper-cased, e.g. name "slot" gives "SLOT", and
// dest() has already turned "-" into "_".
std::string argument_metavar(const Param& p) {
    if (!p.metavar.empty()) return p.metavar;
    std::string m = p.dest();
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
    return m;
}

// Text, Integer and File each hand out one shared instance on every call; Choice builds a new type
// per call, because each call has its own choices.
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
    // With `name` empty, the long name loses its two dashes, or else the short name its one, e.g.
    // "--slot-id" becomes "slot_id".
    std::string d = name;
    if (d.empty()) d = !long_name.empty() ? long_name.substr(2) : short_name.substr(1);
    std::replace(d.begin(), d.end(), '-', '_');
    return d;
}

// An option with both names shows as "-s" / "--slot", each quoted.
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
    // Clearing both option names is what makes is_argument() true for this parameter.
    p.short_name.clear();
    p.long_name.clear();
    if (!p.default_value) p.required = true;
    params.push_back(std::move(p));
    return *this;
}

Group::Group(std::string n, std::string h, Callback cb)
    : Command(std::move(n), std::move(h), std::move(cb)) {}

Command& Group::command(std::string n, std::string h, Callback body) {
    // The unique_ptr keeps the command's address stable as the vector grows, so the returned
    // reference stays valid.
    commands.push_back(std::make_unique<Command>(std::move(n), std::move(h), std::move(body)));
    return *commands.back();
}

Group& Group::group(std::string n, std::string h, Callback cb) {
    commands.push_back(std::make_unique<Group>(std::move(n), std::move(h), std::move(cb)));
    return static_cast<Group&>(*commands.back());
}

// Linear search by exact name; with duplicate names the first one registered wins.
Command* Group::find(const std::string& n) const {
    for (const auto& c : commands)
        if (c->name == n) return c.get();
    return nullptr;
}
}  // namespace qorvan::cli
