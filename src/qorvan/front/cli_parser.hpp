// The back end's command-line parser: a small tree of groups and commands with options
// (short and long names; text, integer, choice and flag values; required options;
// defaults shown in help), positional arguments, -h/--help, usage errors and help texts
// laid out 80 columns wide.
//
// How a group module registers its commands (e.g. qorvan/otp/otp.cpp):
//
//   #include "qorvan/front/cli_parser.hpp"
//   #include "qorvan/front/output.hpp"
//   #include "qorvan/front/util.hpp"
//
//   void qorvan::register_otp_commands(cli::Group& otp) {
//       otp.help = "Manage the OTP application.";
//       // Group callback: postponed until the command body first reads ctx.obj.
//       otp.callback = click_postpone_execution([](cli::Context& ctx) {
//           if (!ctx.obj->contains("dev")) throw cli::Exit{};  // end silently without a key
//       });
//       cli::Command& put = otp.command("put", "Program a slot.", [](cli::Context& ctx) {
//           auto* dev = std::any_cast<ApduChannel*>((*ctx.obj)["dev"]);  // runs the resolver
//           std::int64_t slot = ctx.value<std::int64_t>("slot");          // required option
//           std::optional<std::string> name = ctx.get<std::string>("name"); // absent: nullopt
//           std::int64_t algo = ctx.value<std::int64_t>("algorithm");     // EnumChoice member
//           auto [resp, sw] = dev->sendApdu("00A4040009D15600013283260101");
//           Record rec = SW::get_info(sw);
//           rec["DATA"] = Map{{"SLOT", slot}};
//           echo(rec);                                    // prints {'SW': ..., ...}
//       });
//       put.option({.short_name = "-s", .long_name = "--slot", .help = "slot 0 or 1",
//                   .type = cli::Integer(), .required = true});
//       put.option({.short_name = "-n", .long_name = "--name", .help = "Name."});  // text
//       put.option({.short_name = "-a", .long_name = "--algorithm", .help = "Algorithm.",
//                   .type = EnumChoice({{"HMAC_SHA1", 1}, {"HMAC_SHA256", 2}}),
//                   .default_value = "HMAC-SHA1", .show_default = true});
//       put.option({.long_name = "--mode", .type = UpperCaseChoice({"ON", "OFF"})});
//       put.option({.short_name = "-k", .long_name = "--key", .help = "Key, hex.",
//                   .callback = click_callback([](cli::Context&, const cli::Param&,
//                                                 const std::any& v) -> std::any {
//                       return parse_hex(std::any_cast<std::string>(v));  // throw on bad input
//                   })});
//       put.option({.long_name = "--force", .help = "Do it.", .is_flag = true}); // bool
//       otp.command("list", "List slots.", list_body);
//       // positional argument (shown as SLOT in usage; value name "slot"):
//       // cmd.argument({.name = "slot", .callback = click_callback(parse_slot)});
//   }
//
// Values in `ctx.params` are std::any: Text() and choices give std::string, Integer()
// and EnumChoice give std::int64_t, flags give bool; a callback's result replaces the
// converted value. An option that was not given and has no default is absent.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorvan {
class QorvanContextObject;  // qorvan/front/util.hpp
}

namespace qorvan::cli {

class Context;
class Group;
struct Param;

/// A usage error: the parser prints the usage line, a hint, and "Error: " + message.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

/// A value that cannot be converted. The parser reports it as the usage error
/// 'Invalid value for "-s" / "--slot": <message>' (or "SLOT" for an argument).
class BadParameter : public std::runtime_error {
public:
    explicit BadParameter(const std::string& message) : std::runtime_error(message) {}
};

/// Ends the current invocation at once, normally and silently (help shown, a resolver
/// that found no key, a group callback that ends the command).
class Exit : public std::exception {
public:
    explicit Exit(int code = 0) : code_(code) {}
    const char* what() const noexcept override { return "exit"; }
    /// Result of the invocation: 0, or 2 after a usage error.
    int code() const { return code_; }

private:
    int code_;  ///< invocation result
};

/// Converts the text of an option or argument value. Throws BadParameter when it cannot.
class ParamType {
public:
    virtual ~ParamType() = default;
    /// The value name shown in help and usage ("TEXT", "INTEGER", "[ON|OFF]").
    virtual std::string metavar() const = 0;
    /// The converted value (std::string, std::int64_t, ...).
    virtual std::any convert(const std::string& text) const = 0;
    /// For choice types: the accepted texts (listed when the value is missing).
    virtual std::vector<std::string> choices() const { return {}; }
    /// True when the value is taken from the word as it was typed, before the loop
    /// lower-cased the line (file paths: Linux paths are case-sensitive).
    virtual bool keeps_case() const { return false; }
};
using ParamTypePtr = std::shared_ptr<const ParamType>;

/// Text values (std::string).
ParamTypePtr Text();
/// Integer values (std::int64_t), decimal with optional sign.
ParamTypePtr Integer();
/// One of a fixed set of texts (std::string), compared exactly.
ParamTypePtr Choice(std::vector<std::string> choices);
/// A file name (std::string, "-" for standard input or output), taken as it was typed:
/// the loop lower-cases every line, but a path keeps its case. Opening the file is the
/// command's (or a callback's) business.
ParamTypePtr File();

/// Post-conversion hook: gets the converted value (empty std::any when none was given)
/// and returns the parameter's value (empty std::any: absent). Throw BadParameter or
/// UsageError to reject it.
using ValueCallback = std::function<std::any(Context&, const Param&, const std::any&)>;

/// An option (`short_name`/`long_name` set) or a positional argument (`name` set, no
/// option names). Fields in declaration order, for designated initializers.
struct Param {
    std::string name{};                          ///< value key; empty: from long/short name
    std::string short_name{};                    ///< "-s"; empty when none
    std::string long_name{};                     ///< "--slot"; empty when none
    std::string help{};                          ///< help text of the option
    ParamTypePtr type = nullptr;                 ///< value type; nullptr means Text()
    std::string metavar{};                       ///< value name in help; empty: the type's
    bool required = false;                       ///< missing → usage error
    bool is_flag = false;                        ///< takes no value; bool true when given
    std::optional<std::string> default_value{};  ///< converted like a given value
    bool show_default = false;                   ///< help shows "[default: ...]"
    ValueCallback callback = nullptr;            ///< see click_callback (qorvan/front/util.hpp)

    /// True for a positional argument.
    bool is_argument() const { return short_name.empty() && long_name.empty(); }
    /// The key in ctx.params: `name`, else the long name without dashes with "-"→"_".
    std::string dest() const;
    /// "-s" / "--slot" for an option, "SLOT" for an argument (used in error texts).
    std::string display_name() const;
};

/// The body of a command, or the callback of a group.
using Callback = std::function<void(Context&)>;

/// A command: a name, help text, parameters and a body.
class Command {
public:
    Command(std::string name, std::string help, Callback body);
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    /// Adds an option (returns *this for chaining).
    Command& option(Param p);
    /// Adds a positional argument; `p.name` is its key ("slot" shows as SLOT).
    Command& argument(Param p);

    virtual bool is_group() const { return false; }

    std::string name;           ///< name on the command line
    std::string help;           ///< help text (first sentence is the short help)
    std::vector<Param> params;  ///< options and arguments in declaration order
    Callback callback;          ///< body; for a group the group callback
};

/// A group of commands and sub-groups. Shown alone it prints its help.
class Group : public Command {
public:
    explicit Group(std::string name, std::string help = {}, Callback callback = nullptr);

    /// Adds a command and returns it.
    Command& command(std::string name, std::string help, Callback body);
    /// Adds a sub-group and returns it.
    Group& group(std::string name, std::string help = {}, Callback callback = nullptr);
    /// The subcommand named `name`, nullptr when none.
    Command* find(const std::string& name) const;

    bool is_group() const override { return true; }

    std::vector<std::unique_ptr<Command>> commands;  ///< in registration order
};

/// One level of an invocation (the root group, a group, the command).
class Context {
public:
    Context(const Command& command, std::string info_name, Context* parent);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// The converted value of a parameter, or nullopt when it is absent.
    template <class T>
    std::optional<T> get(const std::string& key) const {
        auto it = params.find(key);
        if (it == params.end() || !it->second.has_value()) return std::nullopt;
        return std::any_cast<T>(it->second);
    }
    /// The converted value of a parameter; throws std::out_of_range when absent.
    template <class T>
    T value(const std::string& key) const {
        auto v = get<T>(key);
        if (!v) throw std::out_of_range("no value for parameter " + key);
        return *v;
    }
    /// True when the parameter has a value.
    bool has(const std::string& key) const;

    /// Runs `f` when the whole invocation ends (also on errors), latest first.
    void call_on_close(std::function<void()> f);
    /// Ends the invocation at once, silently.
    [[noreturn]] void exit() const { throw Exit{}; }
    /// Raises a usage error for this context.
    [[noreturn]] void fail(const std::string& message) const { throw UsageError(message); }
    /// "cli otp put": the names from the root to this context.
    std::string command_path() const;
    /// The root context of the invocation.
    Context& root();
    /// Runs and clears the close callbacks (the parser does this when the invocation
    /// ends); a failing callback does not stop the others.
    void close();
    /// Help text of this context's command, 80 columns.
    std::string get_help() const;
    /// The usage line ("Usage: cli otp put [OPTIONS]").
    std::string get_usage() const;

    const Command& command;                    ///< the command or group of this level
    std::string info_name;                     ///< name it was invoked by
    Context* parent;                           ///< enclosing context, nullptr at the root
    std::map<std::string, std::any> params;    ///< converted values by Param::dest()
    std::string invoked_subcommand;            ///< for a group: the subcommand's name
    std::shared_ptr<QorvanContextObject> obj;  ///< shared by all levels (set by callbacks)
    /// The invocation's words as typed (root only; empty when not known): the source of
    /// values whose type keeps_case().
    std::vector<std::string> typed_words;

private:
    std::vector<std::function<void()>> close_callbacks_;  ///< run at the end (root only)
};

/// Runs one invocation of `root` with `args` (the words after the program name). Help
/// requests and usage errors are printed through qorvan::echo (usage errors end with a
/// line "Error: ..."). Returns 0 on success, 2 on a usage error, 0 after an Exit. Other
/// exceptions propagate after the close callbacks ran.
/// `typed`, when given, holds the same words as typed (before lower-casing), one for each
/// word of `args`; values of case-keeping types (File) are taken from it.
int invoke(const Group& root, const std::vector<std::string>& args,
           const std::string& prog_name = "cli", const std::vector<std::string>& typed = {});

/// The name of the subcommand `invoke(root, args)` would run: the first word after the
/// root's options, as the parser scans them. Empty when there is none (help, an empty
/// line) or the root's options are a usage error. Prints nothing, runs nothing.
std::string invoked_subcommand(const Group& root, const std::vector<std::string>& args);

}  // namespace qorvan::cli
