// The `otp` command group: slot commands, code calculation and keyboard layouts, spoken
// to the OTP application over the opened key's APDU channel.
#include "qorvan/otp/otp.hpp"

#include <any>
#include <utility>
#include <variant>

#include "qorvan/front/cli_parser.hpp"
#include "qorvan/front/groups.hpp"
#include "qorvan/keys/key_commands.hpp"
#include "utils/codec/otp_codec.hpp"
#include "qorvan/front/output.hpp"
#include "qorvan/front/util.hpp"
#include "utils/codec/hex.hpp"
#include "utils/transport/apdu.hpp"
#include "utils/platform/definition.hpp"

namespace qorvan::otp {
namespace {

/// Ends a command early; the record printed is the one as it stood.
struct EndEarly {};

const char* const SLOT_HELP = "slot 0 or 1";
const char* const TYPE_HELP = "type, TOTP or HOTP or STATIC_PASSWORD or CHALLENGE_RESPONSE";
// Raw status words compared against answers. SW_WRONG_LENGTH triggers the fixed-text fallback
// APDUs in list_slot and reset.
constexpr std::uint32_t SW_OK = 0x9000;
constexpr std::uint32_t SW_WRONG_LENGTH = 0x6700;

/// The bytes of hexadecimal option text; text that is not hex ends the command.
Bytes hex_or_end(const std::string& text) {
    // Most callers have already run even_hex. A failed decode still throws EndEarly, which each
    // public function catches and turns into an empty Record.
    auto bytes = hex::try_decode(text);
    if (!bytes) throw EndEarly{};
    return std::move(*bytes);
}

/// Sends one command (Le 00 when it has no data) and returns the answer and status word.
std::pair<Bytes, std::uint32_t> send(ApduChannel& dev, std::uint8_t ins, std::uint8_t p1,
                                     std::uint8_t p2,
                                     const std::optional<Bytes>& data = std::nullopt) {
    return dev.sendApdu(APDU::build(0x00, ins, p1, p2, data));
}

/// Sends one command with P1 00 and returns the status record of its answer.
Record status_of(ApduChannel& dev, std::uint8_t ins, std::uint8_t p2,
                 const std::optional<Bytes>& data = std::nullopt) {
    return SW::get_info(send(dev, ins, 0x00, p2, data).second);
}

// A missing type or hash becomes None in the map rather than being left out; the name is shown as
// hex text.
Map entry_map(const ListEntry& e) {
    auto text_or_none = [](const std::optional<std::string>& s) {
        return s ? Value(*s) : Value(None{});
    };
    return Map{{OTP_STR_SLOT, e.slot},
               {OTP_STR_TYPE, text_or_none(e.type)},
               {OTP_STR_HASH, text_or_none(e.hash)},
               {OTP_STR_NAME, hex::encode(e.name)}};
}

/// One slot's LIST with its retries; appends the entries and returns false for a short-form key.
bool list_slot(ApduChannel& dev, int slot, const std::string& slot_name, Record& rec,
               std::string& slots_text, std::vector<ListEntry>& entries) {
    // Makes up to three LIST tries. A SW_WRONG_LENGTH answer swaps in the fixed APDU text for that
    // try and marks the key short-form, which makes this return false so `list` stops after this
    // slot. Each try's status is merged into rec, so the last try's status wins.
    bool short_form = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto [resp, sw] = send(dev, OTP_LIST, 0x00, std::uint8_t(slot));
        if (sw == SW_WRONG_LENGTH) {
            short_form = true;
            std::tie(resp, sw) = dev.sendApdu("00170000");
        }
        rec.update(SW::get_info(sw));
        if (sw == SW_OK) {
            // slots_text collects the names of slots that answered OK, concatenated without a
            // separator; find keeps a name from being added twice.
            if (slots_text.find(slot_name) == std::string::npos) slots_text += slot_name;
            try {
                // A malformed answer ends the whole listing through EndEarly. `list` then returns
                // rec holding only the statuses merged so far.
                for (auto& e : parse_list(slot, resp)) entries.push_back(std::move(e));
            } catch (const MalformedReply&) { throw EndEarly{}; }
            break;
        }
        // After a status other than OK, the OTP application is selected again before the next try.
        // This SELECT's status is ignored.
        dev.sendApdu(APDU::build(0x00, 0xA4, 0x04, 0x00, hex::decode(AID_OTP)));
    }
    return !short_form;
}

/// The DATA of `otp list`: slot 0's default entries first, or every entry when none.
List list_data(ApduChannel& dev, const std::vector<ListEntry>& entries) {
    // The GET_DEFAULT answer is compared as hex against each slot-0 name, both whole and with its
    // first six hex digits dropped. Example: answer "AABBCC4142" matches a slot-0 name "4142".
    // Matches come first; when any slot-0 entry matches, the other slot-0 entries are omitted.
    // Otherwise every entry is listed in the order collected.
    auto [resp, sw] = send(dev, OTP_GET_DEFAULT, 0x00, 0x00);
    std::vector<const ListEntry*> defaults;
    if (sw == SW_OK && !resp.empty()) {
        const std::string active = hex::encode(resp);
        const std::string bare = active.size() >= 6 ? active.substr(6) : std::string();
        for (const auto& e : entries) {
            const std::string name = hex::encode(e.name);
            if (e.slot == 0 && (name == active || name == bare)) defaults.push_back(&e);
        }
    }
    List data;
    for (const auto* e : defaults) data.push_back(entry_map(*e));
    for (const auto& e : entries)
        if (defaults.empty() || e.slot != 0) data.push_back(entry_map(e));
    return data;
}

// Returns nothing when valid_slot accepts the value; otherwise returns slot_error()'s text.
std::optional<std::string> check_slot(std::int64_t slot) {
    return valid_slot(slot) ? std::nullopt : std::optional(slot_error());
}

/// Validation of `otp put` in its order; the first failure's message.
std::optional<std::string> check_put(const PutOptions& o, const std::string& key) {
    if (auto e = check_slot(o.slot)) return e;
    if (!even_hex(key)) return "key error.";
    if (key.size() / 2 > MAX_SECRET)
        return "key error: at most " + std::to_string(MAX_SECRET) + " bytes.";
    if (!hash_code(o.hash_algorithm)) return hash_error();
    if (!type_code(o.type)) return type_error();
    if (o.digits && *o.digits != 0 && *o.digits != 6 && *o.digits != 8) return digits_error();
    if (!even_hex(o.name)) return "name error.";
    return std::nullopt;
}

/// P1 and challenge bytes of `otp calc` for its type; an error record's INFO on failure.
std::variant<std::pair<std::uint8_t, Bytes>, std::string> calc_challenge(std::uint8_t type,
                                                                         const CalcOptions& o) {
    // HOTP uses P1 01 and static password uses P1 00, both with no challenge. Challenge-response
    // needs a non-empty, even-length hex challenge after blanks are stripped. Every other type,
    // TOTP included, uses P1 01 with the be64 form of totp_counter's result, where the period
    // defaults to 30. A BadTime becomes its text with TOTP_HINT appended.
    switch (type) {
    case OTP_TYPE_HOTP: return std::pair<std::uint8_t, Bytes>{0x01, {}};
    case OTP_TYPE_STATIC_PASSWORD: return std::pair<std::uint8_t, Bytes>{0x00, {}};
    case OTP_TYPE_CHALLENGE_RESPONSE: {
        if (!o.challenge || o.challenge->empty()) return std::string("challenge error.");
        const std::string digits = hex::strip_blanks(*o.challenge);
        if (!even_hex(digits)) return std::string("challenge error.");
        return std::pair<std::uint8_t, Bytes>{0x00, hex_or_end(digits)};
    }
    default:
        try {
            const std::uint64_t counter =
                totp_counter(o.challenge.value_or(""), o.period.value_or(30));
            return std::pair<std::uint8_t, Bytes>{0x01, be64(counter)};
        } catch (const BadTime& e) { return std::string(e.what()) + TOTP_HINT; }
    }
}

}  // namespace

// The shared shape of every validation failure in this file: the customer-error status text as SW
// and the message as INFO.
Record error_record(const std::string& info) {
    return Record{{RES_SW, SW::to_text(SW::ERR_CUSTOMER)}, {RES_INFO, info}};
}

// Walks dict_slot in its order, stopping after the first slot for which list_slot returns false.
// On EndEarly, the record so far is returned without INFO or DATA. Otherwise SW is forced to OK
// whatever LIST status was merged last, and INFO names the slots that answered.
Record list(ApduChannel& dev) {
    Record rec;
    std::string slots_text;
    std::vector<ListEntry> entries;
    try {
        for (const auto& [slot, slot_name] : dict_slot())
            if (!list_slot(dev, slot, slot_name, rec, slots_text, entries)) break;
    } catch (const EndEarly&) { return rec; }
    rec[RES_INFO] = slots_text;
    List data = list_data(dev, entries);
    rec[RES_SW] = SW::to_text(SW::OK);
    rec[RES_DATA] = std::move(data);
    return rec;
}

Record put(ApduChannel& dev, const PutOptions& o) {
    // Only the key has its blanks stripped; the name is validated and decoded as given.
    const std::string key = hex::strip_blanks(o.key);
    if (auto e = check_put(o, key)) return error_record(*e);
    try {
        const Bytes secret = hex_or_end(key);
        const Bytes name = hex_or_end(o.name);
        std::optional<std::uint8_t> touch;
        if (o.onkeydown) {
            // An onkeydown outside 0–255 ends the command with an empty Record rather than an
            // error record. When onkeydown is absent, touch stays unset for put_data.
            if (*o.onkeydown < 0 || *o.onkeydown > 255) throw EndEarly{};
            touch = std::uint8_t(*o.onkeydown);
        }
        // Absent digits or 0 give OTP_DIGITS[0]; 6 and 8 are passed through as given.
        const auto digits = std::uint8_t(o.digits.value_or(0) ? *o.digits : OTP_DIGITS[0]);
        const Bytes data =
            put_data(*hash_code(o.hash_algorithm), *type_code(o.type), digits, secret, name, touch);
        // The slot number becomes P2. check_put has already confirmed that hash_code and type_code
        // return values, so dereferencing them here is valid.
        return status_of(dev, OTP_PUT, std::uint8_t(o.slot), data);
    } catch (const EndEarly&) { return Record{}; }
}

Record remove(ApduChannel& dev, std::int64_t slot, const std::string& name_text) {
    // The name has its blanks stripped before checking, unlike set_default, which checks the name
    // as given.
    const std::string name = hex::strip_blanks(name_text);
    if (auto e = check_slot(slot)) return error_record(*e);
    if (!even_hex(name)) return error_record("name error.");
    try {
        return status_of(dev, OTP_DELETE, std::uint8_t(slot), tlv(OTP_NAME, hex_or_end(name)));
    } catch (const EndEarly&) { return Record{}; }
}

Record reset(ApduChannel& dev) {
    std::uint32_t sw = send(dev, OTP_RESET, 0x00, 0x00).second;
    // A SW_WRONG_LENGTH answer triggers one retry with the fixed APDU text, and the retry's status
    // is the one reported.
    if (sw == SW_WRONG_LENGTH) sw = dev.sendApdu("00070000").second;
    return SW::get_info(sw);
}

// Sends no data with P2 00 and reports only the status record.
Record swap(ApduChannel& dev) { return status_of(dev, OTP_SWAP_SLOT, 0x00); }

Record set_default(ApduChannel& dev, std::int64_t slot, const std::string& name) {
    if (auto e = check_slot(slot)) return error_record(*e);
    if (!even_hex(name)) return error_record("name error.");
    try {
        return status_of(dev, OTP_SET_DEFAULT, std::uint8_t(slot), tlv(OTP_NAME, hex_or_end(name)));
    } catch (const EndEarly&) { return Record{}; }
}

Record get_default(ApduChannel& dev, std::int64_t slot) {
    if (auto e = check_slot(slot)) return error_record(*e);
    // The slot becomes P2. DATA is the answer's bytes after the first three, as hex. An answer of
    // three bytes or fewer leaves DATA out even on success.
    auto [resp, sw] = send(dev, OTP_GET_DEFAULT, 0x00, std::uint8_t(slot));
    Record rec = SW::get_info(sw);
    if (sw == SW_OK && resp.size() > 3)
        rec[RES_DATA] = hex::encode({resp.data() + 3, resp.size() - 3});
    return rec;
}

Record set_language(ApduChannel& dev, const std::string& country) {
    // layout_table gives nothing for an unknown country, which produces "country error.";
    // otherwise its bytes are sent with P2 01.
    const auto table = layout_table(country);
    if (!table) return error_record("country error.");
    return SW::get_info(send(dev, OTP_LANGUAGE, 0x00, 0x01, *table).second);
}

// Slot, type and name are checked before the challenge is built. A status other than OK returns
// just the status record. HOTP and TOTP answers go through truncated_code, and INFO is left as
// get_info set it when that yields nothing. Other types report the answer after its first three
// bytes as hex, or empty text when the answer is three bytes or shorter.
Record calc(ApduChannel& dev, const CalcOptions& o) {
    if (auto e = check_slot(o.slot)) return error_record(*e);
    const auto type = type_code(o.type);
    if (!type) return error_record(type_error());
    if (!even_hex(o.name)) return error_record("name error.");
    try {
        auto chosen = calc_challenge(*type, o);
        if (auto* info = std::get_if<std::string>(&chosen)) return error_record(*info);
        const auto& [p1, challenge] = std::get<std::pair<std::uint8_t, Bytes>>(chosen);
        const Bytes data = calc_data(challenge, hex_or_end(o.name));
        auto [resp, sw] = send(dev, OTP_CALCULATE, p1, std::uint8_t(o.slot), data);
        Record rec = SW::get_info(sw);
        if (sw != SW_OK) return rec;
        if (*type == OTP_TYPE_HOTP || *type == OTP_TYPE_TOTP) {
            if (auto code = truncated_code(resp)) rec[RES_INFO] = *code;
            return rec;
        }
        rec[RES_INFO] =
            resp.size() > 3 ? hex::encode({resp.data() + 3, resp.size() - 3}) : std::string();
        return rec;
    } catch (const EndEarly&) { return Record{}; }
}

}  // namespace qorvan::otp

namespace qorvan {
namespace {

using namespace qorvan::otp;

// Expects the resolver's ApduChannel* in ctx.obj["dev"]; the otp group's require_dev_callback ends
// any command whose context holds no "dev".
ApduChannel& dev_of(cli::Context& ctx) { return *std::any_cast<ApduChannel*>((*ctx.obj)["dev"]); }

// Builds a required or optional option typed as Integer or Text. The handlers read required
// options with value<> and optional ones with get<>.
cli::Param option(const char* s, const char* l, const char* help, bool required, bool integer) {
    return {.short_name = s,
            .long_name = l,
            .help = help,
            .type = integer ? cli::Integer() : cli::Text(),
            .required = required};
}

cli::Param slot_option() { return option("-s", "--slot", SLOT_HELP, true, true); }
cli::Param name_option() { return option("-n", "--name", "name", true, false); }

void register_slot_commands(cli::Group& otp) {
    otp.command("list", "List the credentials of every slot.",
                [](cli::Context& ctx) { echo(otp::list(dev_of(ctx))); });
    otp.command("put", "Write a credential into a slot.",
                [](cli::Context& ctx) {
                    // Each field is read under its option's long name without the dashes, e.g.
                    // --hash_algorithm becomes "hash_algorithm".
                    PutOptions o{.slot = ctx.value<std::int64_t>("slot"),
                                 .key = ctx.value<std::string>("key"),
                                 .hash_algorithm = ctx.value<std::string>("hash_algorithm"),
                                 .type = ctx.value<std::string>("type"),
                                 .digits = ctx.get<std::int64_t>("digits"),
                                 .name = ctx.value<std::string>("name"),
                                 .onkeydown = ctx.get<std::int64_t>("onkeydown")};
                    echo(otp::put(dev_of(ctx), o));
                })
        .option(slot_option())
        .option(option("-k", "--key", "key", true, false))
        .option(option("-a", "--hash_algorithm", "hash algorithm, SHA1 or SHA256", true, false))
        .option(option("-t", "--type", TYPE_HELP, true, false))
        .option(option("-d", "--digits", "digits, 6 or 8", false, true))
        .option(name_option())
        .option(option("-o", "--onkeydown", "onkeydown, 1(need touch) or 0(not need touch)", false,
                       true));
    otp.command("delete", "Delete a credential from a slot.",
                [](cli::Context& ctx) {
                    echo(otp::remove(dev_of(ctx), ctx.value<std::int64_t>("slot"),
                                     ctx.value<std::string>("name")));
                })
        .option(slot_option())
        .option(name_option());
    otp.command("reset", "Delete every credential.",
                [](cli::Context& ctx) { echo(otp::reset(dev_of(ctx))); });
    otp.command("swap", "Swap slots 0 and 1.",
                [](cli::Context& ctx) { echo(otp::swap(dev_of(ctx))); });
}

void register_default_commands(cli::Group& otp) {
    otp.command("set_default", "Make a credential the default of its slot.",
                [](cli::Context& ctx) {
                    echo(otp::set_default(dev_of(ctx), ctx.value<std::int64_t>("slot"),
                                          ctx.value<std::string>("name")));
                })
        .option(slot_option())
        .option(name_option());
    otp.command("get_default", "Show the default credential of a slot.",
                [](cli::Context& ctx) {
                    echo(otp::get_default(dev_of(ctx), ctx.value<std::int64_t>("slot")));
                })
        .option(slot_option());
    otp.command("set_language", "Load the keyboard layout the key types with.",
                [](cli::Context& ctx) {
                    echo(otp::set_language(dev_of(ctx), ctx.value<std::string>("country")));
                })
        .option(option("-c", "--country", "Country code, for example(en, fr)", true, false));
}

void register_calc_command(cli::Group& otp) {
    otp.command("calc", "Calculate the code of a credential.",
                [](cli::Context& ctx) {
                    CalcOptions o{.slot = ctx.value<std::int64_t>("slot"),
                                  .challenge = ctx.get<std::string>("challenge"),
                                  .type = ctx.value<std::string>("type"),
                                  .name = ctx.value<std::string>("name"),
                                  .period = ctx.get<std::int64_t>("period")};
                    echo(otp::calc(dev_of(ctx), o));
                })
        .option(slot_option())
        .option(option("-c", "--challenge", "challenge", false, false))
        .option(option("-t", "--type", TYPE_HELP, true, false))
        .option(name_option())
        .option(option("-p", "--period", "period 30 or 60", false, true));
}

}  // namespace

void register_otp_commands(cli::Group& otp) {
    otp.help = "Manage the OTP application.";
    // The group callback ends any otp command whose context has no key. The switch added last
    // comes from otp_switch(), which is unguarded, so its get_application and set_application let
    // transport exceptions propagate.
    require_dev_callback(otp);
    register_slot_commands(otp);
    register_default_commands(otp);
    register_calc_command(otp);
    add_application_switch(otp, otp_switch());
}

}  // namespace qorvan
