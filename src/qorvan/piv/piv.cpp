// The `piv` command group: registration of every command with its options and help
// texts. The bodies live in piv_core.cpp and piv_objects.cpp.
#include "qorvan/piv/piv.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "qorvan/keys/keys.hpp"
#include "qorvan/front/output.hpp"

namespace qorvan {
namespace {

using namespace qorvan::piv;

// The group's context object must hold an ApduChannel* under "dev". Any other type stored there
// makes std::any_cast throw std::bad_any_cast. The pointer itself is dereferenced without a check,
// so it must not be null.
ApduChannel& dev_of(cli::Context& ctx) { return *std::any_cast<ApduChannel*>((*ctx.obj)["dev"]); }

/// Runs a command body on a session and prints its final record; the session resets the
/// card's security state when the body verified or authenticated anything.
void run(cli::Context& ctx, const std::function<Record(Session&)>& body) {
    // The session gets no printer or asker here, so Session's defaults apply for both.
    Session s(dev_of(ctx));
    Record rec;
    // Catching here turns a failing body into the error record (SW 80900000) carrying the
    // exception's text. It also lets s.end() run on that path, so a PIN verified before the
    // failure is still cleared.
    try {
        rec = body(s);
    } catch (const std::exception& e) { rec = error_record(e.what()); }
    // end() resets the card only when the body sent a VERIFY or AUTHENTICATE, and at most once. It
    // runs before the record is printed.
    s.end();
    echo(rec);
}

// ------------------------------------------------------------------ value parsers

std::any parse_slot_value(cli::Context&, const cli::Param&, const std::any& v) {
    // The slot is widened to int64 because the parser stores option values that way; slot_of
    // narrows it back to a byte.
    return static_cast<std::int64_t>(parse_slot(std::any_cast<std::string>(v)));
}

std::any parse_key_value(cli::Context&, const cli::Param&, const std::any& v) {
    // The stored value must be of the type that auth_of and change-management-key read back with
    // ctx.get<SecretBytes>.
    return parse_management_key(std::any_cast<std::string>(v));
}

/// Days of validity: at least one (fewer would end the certificate before it begins) and
/// no more than OpenSSL's day count takes.
std::any parse_days_value(cli::Context&, const cli::Param&, const std::any& v) {
    // The value arrives as int64 because the option's type is cli::Integer. For example, 0 is
    // refused with "0 (at least 1 day)", 365 passes unchanged, and 2147483648 is refused because
    // it exceeds INT_MAX.
    const auto days = std::any_cast<std::int64_t>(v);
    if (days < 1 || days > std::numeric_limits<int>::max())
        throw std::invalid_argument(std::to_string(days) + " (at least 1 day)");
    return days;
}

std::any parse_format_value(cli::Context&, const cli::Param&, const std::any& v) {
    // Matching ignores case: "der" and "Der" both become "DER". An unknown value such as "xml" is
    // reported with the user's original spelling, not the upper-cased copy.
    std::string f = std::any_cast<std::string>(v);
    for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (f != "PEM" && f != "DER") throw std::invalid_argument(std::any_cast<std::string>(v));
    // The option's stored value is a bool, true for DER and false for PEM, which the commands read
    // with ctx.value<bool>("format").
    return f == "DER";
}

/// Reads an input file named on the command line, as the parser opens input files: one
/// that cannot be read is a usage error. "-" (standard input) is refused: standard input
/// carries the command lines.
std::any read_input_file(cli::Context&, const cli::Param&, const std::any& v) {
    // An absent argument passes through as an empty std::any, so the parameter stays unset instead
    // of being read.
    if (!v.has_value()) return {};
    const std::string path = std::any_cast<std::string>(v);
    if (path == "-")
        throw cli::BadParameter(
            "Standard input cannot be read as a file: it carries the command lines.");
    try {
        // The stored value becomes the file's contents (SecretBytes, at most kMaxInputFile = 1
        // MiB), not its path. Any read_key_file failure, such as a missing file, a non-regular
        // file or one that is too large, turns into a usage error with the same message. Only
        // std::runtime_error is converted.
        return read_key_file(path, kMaxInputFile);
    } catch (const std::runtime_error& e) { throw cli::BadParameter(e.what()); }
}

// ------------------------------------------------------------------ parameters

cli::Param slot_argument() {
    // The callback replaces the slot text with its number, as int64.
    return {.name = "slot", .callback = click_callback(parse_slot_value)};
}
cli::Param input_file(const char* name, const char* metavar) {
    // The cli::File type is paired with read_input_file, so commands read this parameter as
    // SecretBytes contents with ctx.value<SecretBytes>.
    return {.name = name, .type = cli::File(), .metavar = metavar, .callback = read_input_file};
}
cli::Param output_file(const char* name, const char* metavar) {
    // Without a callback the path stays a std::string, and each command body opens or writes the
    // file itself.
    return {.name = name, .type = cli::File(), .metavar = metavar};
}
// The help text defaults to "PIN code."; change-pin overrides it to say which PIN it means.
cli::Param pin_option(const char* help = "PIN code.") {
    return {.short_name = "-p", .long_name = "--pin", .help = help};
}
cli::Param key_option() {
    return {.short_name = "-k",
            .long_name = "--management-key",
            .help = "Current management key.",
            .callback = click_callback(parse_key_value)};
}
cli::Param format_option() {
    return {.short_name = "-f",
            .long_name = "--format",
            .help = "Encoding format.",
            .metavar = "[PEM|DER]",
            .default_value = "PEM",
            .show_default = true,
            .callback = click_callback(parse_format_value)};
}
cli::Param pin_policy_option() {
    return {.long_name = "--pin-policy",
            .help = "PIN policy for slot.",
            .type = EnumChoice(pin_policy_members())};
}
cli::Param bio_policy_option() {
    return {.long_name = "--bio-policy",
            .help = "Bio policy for slot.",
            .type = EnumChoice(bio_policy_members())};
}

// The slot parameter must be present and hold an int64, which parse_slot_value guarantees. The
// narrowing to a byte keeps only the low eight bits.
std::uint8_t slot_of(cli::Context& ctx) {
    return static_cast<std::uint8_t>(ctx.value<std::int64_t>("slot"));
}
AuthOptions auth_of(cli::Context& ctx) {
    // Either part may be absent: an option not given stays std::nullopt, and Session decides
    // whether to prompt.
    return {ctx.get<std::string>("pin"), ctx.get<SecretBytes>("management_key")};
}
std::uint8_t policy_of(cli::Context& ctx, const char* key) {
    // A policy option that is not given yields 0. A given value is narrowed to its low byte.
    return static_cast<std::uint8_t>(ctx.get<std::int64_t>(key).value_or(0));
}

// ------------------------------------------------------------------ commands

void register_authentication(cli::Group& g) {
    // select does not go through run: it prints its own answer and returns no record.
    g.command("select", "Select the PIV application and show its answer.", [](cli::Context& ctx) {
        Session s(dev_of(ctx));
        piv::select(s);
    });
    g.command("reset", "Reset all PIV data (blocks the PIN and the PUK first).",
              [](cli::Context& ctx) { run(ctx, [](Session& s) { return piv::reset(s); }); });
    g.command("change-pin", "Change the PIN code.",
              [](cli::Context& ctx) {
                  // The lambda captures ctx by reference. This is valid because run calls the body
                  // synchronously, before the command callback returns.
                  run(ctx, [&](Session& s) {
                      return change_pin(s, ctx.get<std::string>("pin"),
                                        ctx.get<std::string>("new_pin"));
                  });
              })
        .option(pin_option("Current PIN code."))
        .option({.short_name = "-n", .long_name = "--new-pin", .help = "A new PIN."});
    g.command("change-puk", "Change the PUK code.",
              [](cli::Context& ctx) {
                  run(ctx, [&](Session& s) {
                      return change_puk(s, ctx.get<std::string>("puk"),
                                        ctx.get<std::string>("new_puk"));
                  });
              })
        .option({.short_name = "-p", .long_name = "--puk", .help = "Current PUK code."})
        .option({.short_name = "-n", .long_name = "--new-puk", .help = "A new PUK code."});
    g.command("change-management-key", "Change the management key.",
              [](cli::Context& ctx) {
                  run(ctx, [&](Session& s) {
                      // Authentication uses the current PIN and key. The new key has already been
                      // decoded to SecretBytes by parse_key_value, or is std::nullopt when -n is
                      // not given.
                      return change_management_key(s, auth_of(ctx),
                                                   ctx.get<SecretBytes>("new_management_key"));
                  });
              })
        .option(pin_option())
        .option(key_option())
        .option({.short_name = "-n",
                 .long_name = "--new-management-key",
                 .help = "A new management key.",
                 .callback = click_callback(parse_key_value)});
}

void register_keys(cli::Group& g) {
    g.command("generate-key", "Generate an asymmetric key pair in a slot and write its public key.",
              [](cli::Context& ctx) {
                  // All option values are read before the session opens. Algorithm and format
                  // arrive as int64 and bool; an unset policy becomes 0 through policy_of.
                  GenerateKeyOptions o{
                      .slot = slot_of(ctx),
                      .public_key_path = ctx.value<std::string>("public_key"),
                      .auth = auth_of(ctx),
                      .algorithm = static_cast<std::uint8_t>(ctx.value<std::int64_t>("algorithm")),
                      .der = ctx.value<bool>("format"),
                      .pin_policy = policy_of(ctx, "pin_policy"),
                      .bio_policy = policy_of(ctx, "bio_policy")};
                  run(ctx, [&](Session& s) { return generate_key(s, o); });
              })
        .argument(slot_argument())
        .argument(output_file("public_key", "PUBLIC-KEY"))
        .option(pin_option())
        .option(key_option())
        .option({.short_name = "-a",
                 .long_name = "--algorithm",
                 .help = "Algorithm to use in key generation.",
                 .type = EnumChoice(algo_members()),
                 .default_value = "RSA2048",
                 .show_default = true})
        .option(format_option())
        .option(pin_policy_option())
        .option(bio_policy_option());
    g.command("import-key", "Import a private key into a slot.",
              [](cli::Context& ctx) {
                  // key_file is the private key's contents, already read by read_input_file. The
                  // password stays optional so that a key without encryption is parsed without
                  // one.
                  ImportKeyOptions o{.slot = slot_of(ctx),
                                     .key_file = ctx.value<SecretBytes>("private_key"),
                                     .auth = auth_of(ctx),
                                     .pin_policy = policy_of(ctx, "pin_policy"),
                                     .bio_policy = policy_of(ctx, "bio_policy"),
                                     .password = ctx.get<std::string>("password")};
                  run(ctx, [&](Session& s) { return import_key(s, o); });
              })
        .argument(slot_argument())
        .argument(input_file("private_key", "PRIVATE-KEY"))
        .option(pin_option())
        .option(key_option())
        .option(pin_policy_option())
        .option(bio_policy_option())
        .option({.short_name = "-w",
                 .long_name = "--password",
                 .help = "Password used to decrypt the private key."});
}

void register_certificates(cli::Group& g) {
    g.command("import-certificate", "Import a certificate into a slot.",
              [](cli::Context& ctx) {
                  run(ctx, [&](Session& s) {
                      // The password is passed through because the certificate file may be an
                      // encrypted container.
                      return import_certificate(s, slot_of(ctx),
                                                ctx.value<SecretBytes>("certificate"), auth_of(ctx),
                                                ctx.get<std::string>("password"));
                  });
              })
        .argument(slot_argument())
        .argument(input_file("certificate", "CERTIFICATE"))
        .option(pin_option())
        .option(key_option())
        .option({.short_name = "-w",
                 .long_name = "--password",
                 .help = "A password may be needed to decrypt the data."});
    g.command("export-certificate", "Export the certificate of a slot.",
              [](cli::Context& ctx) {
                  run(ctx, [&](Session& s) {
                      // Export needs no PIN or management key. The path is passed as given, and
                      // the der flag selects the encoding.
                      return export_certificate(s, slot_of(ctx),
                                                ctx.value<std::string>("certificate"),
                                                ctx.value<bool>("format"));
                  });
              })
        .argument(slot_argument())
        .argument(output_file("certificate", "CERTIFICATE"))
        .option(format_option());
    g.command("delete-certificate", "Delete the certificate of a slot.",
              [](cli::Context& ctx) {
                  run(ctx, [&](Session& s) {
                      return delete_certificate(s, slot_of(ctx), auth_of(ctx));
                  });
              })
        .argument(slot_argument())
        .option(pin_option())
        .option(key_option());
    g.command("generate-certificate", "Generate a self-signed certificate for the key in a slot.",
              [](cli::Context& ctx) {
                  // valid_days has already passed parse_days_value, so it lies between 1 and
                  // INT_MAX. The default "365" goes through the same check.
                  SignedObjectOptions o{.slot = slot_of(ctx),
                                        .public_key_file = ctx.value<SecretBytes>("public_key"),
                                        .auth = auth_of(ctx),
                                        .subject = ctx.value<std::string>("subject"),
                                        .valid_days = ctx.value<std::int64_t>("valid_days")};
                  run(ctx, [&](Session& s) { return generate_certificate(s, o); });
              })
        .argument(slot_argument())
        .argument(input_file("public_key", "PUBLIC-KEY"))
        .option(pin_option())
        .option(key_option())
        .option({.short_name = "-s",
                 .long_name = "--subject",
                 .help = "Subject common name (CN) for the certificate.",
                 .required = true})
        .option({.short_name = "-d",
                 .long_name = "--valid-days",
                 .help = "Number of days until the certificate expires.",
                 .type = cli::Integer(),
                 .default_value = "365",
                 .show_default = true,
                 .callback = click_callback(parse_days_value)});
    g.command("generate-csr", "Generate a certificate signing request for the key in a slot.",
              [](cli::Context& ctx) {
                  // The management key is deliberately std::nullopt, and no -k option is
                  // registered for this command: only the PIN is used for the card's signature.
                  SignedObjectOptions o{.slot = slot_of(ctx),
                                        .public_key_file = ctx.value<SecretBytes>("public_key"),
                                        .auth = {ctx.get<std::string>("pin"), std::nullopt},
                                        .subject = ctx.value<std::string>("subject"),
                                        .csr_path = ctx.value<std::string>("csr")};
                  run(ctx, [&](Session& s) { return generate_csr(s, o); });
              })
        .argument(slot_argument())
        .argument(input_file("public_key", "PUBLIC-KEY"))
        .argument(output_file("csr", "CSR"))
        .option(pin_option())
        .option({.short_name = "-s",
                 .long_name = "--subject",
                 .help = "Subject common name (CN) for the requested certificate.",
                 .required = true});
    // Only the slot is needed; no authentication options are registered.
    g.command("read-object", "Show the certificate of a slot in short.", [](cli::Context& ctx) {
         run(ctx, [&](Session& s) { return read_object(s, slot_of(ctx)); });
     }).argument(slot_argument());
}

void register_fingerprint(cli::Group& g) {
    // These command names use underscores, unlike the hyphenated names elsewhere in the group;
    // they are what users type.
    g.command("has_fingerprint", "Whether the key supports fingerprints.",
              [](cli::Context& ctx) { run(ctx, [](Session& s) { return has_fingerprint(s); }); });
    g.command("set_biopolicy", "Set the bio policy of a slot.",
              [](cli::Context& ctx) {
                  run(ctx, [&](Session& s) {
                      // The bio policy is passed as an optional. Unlike policy_of, a missing
                      // option stays std::nullopt instead of 0.
                      return set_biopolicy(s, slot_of(ctx), ctx.get<std::int64_t>("bio_policy"));
                  });
              })
        .argument(slot_argument())
        .option(bio_policy_option());
    g.command("set_cachedtime", "Set the bio cached time.",
              [](cli::Context& ctx) {
                  // The time option is optional and untouched here: a missing --time reaches
                  // set_cachedtime as std::nullopt.
                  run(ctx,
                      [&](Session& s) { return set_cachedtime(s, ctx.get<std::int64_t>("time")); });
              })
        .option({.short_name = "-t",
                 .long_name = "--time",
                 .help = "Bio cached time. ",
                 .type = cli::Integer()});
}

}  // namespace

void register_piv_commands(cli::Group& group) {
    group.help = "Manage the PIV application.";
    // Applies the device requirement to the group, then the four command sets are added below.
    require_dev_callback(group);
    register_authentication(group);
    register_keys(group);
    register_certificates(group);
    register_fingerprint(group);
    // The application switch is added last, after every command.
    add_application_switch(group, piv_switch());
}

}  // namespace qorvan
