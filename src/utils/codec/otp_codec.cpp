// Pure data layouts of the OTP application: names and codes, command data builders,
// answer parsers, layout tables and the TOTP moving factor.
#include "utils/codec/otp_codec.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "utils/codec/hex.hpp"

namespace qorvan::otp {
namespace {

// Each character goes through unsigned char before std::toupper, because toupper takes only values
// an unsigned char can hold or EOF.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

/// "[a, b]" or "['a', 'b']": the list forms used inside the validation messages.
template <typename Items, typename Show>
std::string bracket(const Items& items, Show show) {
    // The separator goes before every item but the first, so two items give "[a, b]" and an empty
    // list gives "[]".
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + show(items[i]);
    return s + "]";
}

std::string quoted_names(const std::vector<std::pair<std::uint8_t, std::string>>& dict) {
    return bracket(dict, [](const auto& e) { return "'" + e.second + "'"; });
}

// The layout tables as sent: three-byte entries (character, HID modifier, HID usage ID).
constexpr std::string_view LAYOUT_EN = "0D002831001E32001F33002034002135002236002337002438002539002"
                                       "6300027610004620005630006640007650008"
                                       "66000967000A68000B69000C6A000D6B000E6C000F6D00106E00116F001"
                                       "2700013710014720015730016740017750018"
                                       "76001977001A78001B79001C7A001D41020442020543020644020745020"
                                       "846020947020A48020B49020C4A020D4B020E"
                                       "4C020F4D02104E02114F021250021351021452021553021654021755021"
                                       "856021957021A58021B59021C5A021D270035"
                                       "2D002D3D002E5B002F5D00303B00336000345C00312C00362E00372F003"
                                       "820002C7E02355F022D2B022E7B022F7D0230"
                                       "3A02332202347C02313C02363E02373F023821021E40021F23022024022"
                                       "12502225E02232602242A0225280226290227";
// Kept as hex text and turned into bytes by hex::decode in layout_table on each call, so any
// character here that is not a hex digit would surface there as std::invalid_argument.
constexpr std::string_view LAYOUT_FR =
    "0D002831021E32021F3302203402213502223602233702243802253902263002276100146200056300066400076500"
    "08"
    "66000967000A68000B69000C6A000D6B000E6C000F6D00336E00116F00127000137100047200157300167400177500"
    "18"
    "76001977001D78001B79001C7A001A41021442020543020644020745020846020947020A48020B49020C4A020D4B02"
    "0E"
    "4C020F4D02334E02114F021250021351020452021553021654021755021856021957021D58021B59021C5A021A2740"
    "24"
    "2D00233D002E5B40225D402D3B00366040245C40252C00102E02362F023720002C7E401F5F00252B022E7B40217D40"
    "2E"
    "3A00372202347C40233F02102100384040272340202400302502345E402626001E2A003128002229002D";

/// Reads a run of `min`..`max` decimal digits at `pos`; nullopt when there is none.
std::optional<int> digits_at(std::string_view s, std::size_t& pos, std::size_t min,
                             std::size_t max) {
    // Reading stops after max digits even when more follow, so with max 4 the text "20201" leaves
    // pos on the fifth digit and the caller then fails on the separator. pos stays advanced when
    // fewer than min digits are found. Every caller here reads at most four digits, so from_chars
    // cannot overflow int.
    std::size_t start = pos;
    while (pos < s.size() && pos - start < max && std::isdigit(static_cast<unsigned char>(s[pos])))
        ++pos;
    if (pos - start < min) return std::nullopt;
    int v = 0;
    std::from_chars(s.data() + start, s.data() + pos, v);
    return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

/// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the previous year; for
    // 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

// Leap years follow the Gregorian rule, so February has 29 days in 2000 and 28 in 1900; m must be
// 1 to 12, which parse_wall_clock checks before it calls this.
unsigned days_in_month(int y, int m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

// The function-local static builds the table once on first use and returns the same reference on
// every later call.
const std::vector<std::pair<std::uint8_t, std::string>>& dict_type() {
    static const std::vector<std::pair<std::uint8_t, std::string>> d{
        {OTP_TYPE_HOTP, "HOTP"},
        {OTP_TYPE_TOTP, "TOTP"},
        {OTP_TYPE_STATIC_PASSWORD, "STATIC_PASSWORD"},
        {OTP_TYPE_CHALLENGE_RESPONSE, "CHALLENGE_RESPONSE"}};
    return d;
}

const std::vector<std::pair<std::uint8_t, std::string>>& dict_hash() {
    static const std::vector<std::pair<std::uint8_t, std::string>> d{{1, "SHA1"}, {2, "SHA256"}};
    return d;
}

const std::vector<std::pair<int, std::string>>& dict_slot() {
    static const std::vector<std::pair<int, std::string>> d{
        {0, "slot_1"}, {1, "slot_2"}, {240, "slot_default"}};
    return d;
}

namespace {
std::optional<std::uint8_t> code_of(const std::vector<std::pair<std::uint8_t, std::string>>& dict,
                                    std::string_view name) {
    // Only the query is upper-cased, so "sha256" and "Sha256" both find code 2; the table names
    // must stay in upper case to match.
    const std::string u = upper(name);
    for (const auto& [code, n] : dict)
        if (n == u) return code;
    return std::nullopt;
}
std::optional<std::string> name_of(const std::vector<std::pair<std::uint8_t, std::string>>& dict,
                                   std::uint8_t code) {
    for (const auto& [c, n] : dict)
        if (c == code) return n;
    return std::nullopt;
}
}  // namespace

std::optional<std::uint8_t> type_code(std::string_view name) { return code_of(dict_type(), name); }
std::optional<std::uint8_t> hash_code(std::string_view name) { return code_of(dict_hash(), name); }
std::optional<std::string> type_name(std::uint8_t code) { return name_of(dict_type(), code); }
std::optional<std::string> hash_name(std::uint8_t code) { return name_of(dict_hash(), code); }

std::string slot_error() {
    return "slot must be in " +
           bracket(dict_slot(), [](const auto& e) { return std::to_string(e.first); }) + ".";
}
std::string hash_error() { return "hash_algorithm must be in " + quoted_names(dict_hash()) + "."; }
std::string type_error() { return "type must be in " + quoted_names(dict_type()) + "."; }
std::string digits_error() { return "digits must be in [6, 8]."; }

bool valid_slot(long long slot) {
    return std::any_of(dict_slot().begin(), dict_slot().end(),
                       [&](const auto& e) { return e.first == slot; });
}

Bytes put_data(std::uint8_t hash, std::uint8_t type, std::uint8_t digits, const Bytes& secret,
               const Bytes& name, std::optional<std::uint8_t> touch) {
    // 124 bytes of secret plus the three leading bytes make a 127-byte value, the largest with a
    // one-byte length, so out[1] below is always that length byte.
    if (secret.size() > MAX_SECRET) throw std::length_error("secret too long");
    Bytes key{hash, type, digits};
    key.insert(key.end(), secret.begin(), secret.end());
    Bytes out = tlv(OTP_KEY, key);
    out[1] -= 1;  // the key counts type, digits and secret, not the leading hash byte
    Bytes n = tlv(OTP_NAME, name);
    out.insert(out.end(), n.begin(), n.end());
    if (touch) {
        Bytes t = tlv(OTP_KEYDOWN, {*touch});
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

Bytes calc_data(const Bytes& challenge, const Bytes& name) {
    Bytes out = tlv(OTP_CHALLENGE, challenge);
    Bytes n = tlv(OTP_NAME, name);
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

std::vector<ListEntry> parse_list(int slot, const Bytes& reply) {
    std::vector<ListEntry> entries;
    // An answer of up to three bytes counts as empty before any TLV is read, so such an answer
    // returns no entries instead of throwing.
    if (reply.size() <= 3) return entries;
    for (const auto& t : read_tlvs(reply)) {
        if (t.value.empty()) throw MalformedReply("TLV with an empty value");
        ListEntry e;
        e.slot = slot;
        // The first value byte carries both codes: 0x21 gives type 0x20 "TOTP" and hash 0x01
        // "SHA1". A nibble missing from the tables leaves that field nullopt rather than failing
        // the list.
        e.type = type_name(t.value[0] & 0xF0);
        e.hash = hash_name(t.value[0] & 0x0F);
        e.name.assign(t.value.begin() + 1, t.value.end());
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<Bytes> layout_table(std::string_view country) {
    const std::string c = upper(country);
    if (c == "EN") return hex::decode(LAYOUT_EN);
    if (c == "FR") return hex::decode(LAYOUT_FR);
    return std::nullopt;
}

long long parse_wall_clock(std::string_view text) {
    const std::string form =
        "time data '" + std::string(text) + "' does not match format '%Y-%m-%d %H:%M:%S'";
    std::size_t pos = 0;
    // Each field is read only when the field before it and its separator matched; once ok is false
    // the rest stay nullopt, so the check on s alone catches every earlier failure.
    auto y = digits_at(text, pos, 4, 4);
    bool ok = y && expect(text, pos, '-');
    auto mo = ok ? digits_at(text, pos, 1, 2) : std::nullopt;
    ok = mo && expect(text, pos, '-');
    auto d = ok ? digits_at(text, pos, 1, 2) : std::nullopt;
    ok = d && expect(text, pos, ' ');
    auto h = ok ? digits_at(text, pos, 1, 2) : std::nullopt;
    ok = h && expect(text, pos, ':');
    auto mi = ok ? digits_at(text, pos, 1, 2) : std::nullopt;
    ok = mi && expect(text, pos, ':');
    auto s = ok ? digits_at(text, pos, 1, 2) : std::nullopt;
    // pos must reach the end, so trailing text such as a time zone is a format error rather than
    // being ignored.
    if (!s || pos != text.size()) throw BadTime(form);
    // Range checks run only once the form is right, giving the second message; "2021-02-29
    // 00:00:00" fails here because days_in_month gives 28.
    if (*mo < 1 || *mo > 12 || *d < 1 || unsigned(*d) > days_in_month(*y, *mo) || *h > 23 ||
        *mi > 59 || *s > 59)
        throw BadTime("time data '" + std::string(text) + "' is not a valid date and time");
    // Example: "2020-02-02 00:02:00" is day 18294, giving 18294 * 86400 + 120 = 1580601720
    // seconds.
    return days_from_civil(*y, unsigned(*mo), unsigned(*d)) * 86400 + *h * 3600LL + *mi * 60LL + *s;
}

std::uint64_t totp_counter(std::string_view text, long long period) {
    // Empty text gets its own message before parsing, and the parse runs before the period check,
    // so a bad text is reported ahead of a zero period.
    if (text.empty()) throw BadTime("challenge is missing");
    const long long seconds = parse_wall_clock(text) - TOTP_BASE_OFFSET;
    if (period == 0) throw BadTime("period must not be 0");
    // Times before 1970-01-01 08:00:00 give negative seconds; "1970-01-01 08:01:00" with period 30
    // gives 60 / 30, counter 2.
    if (seconds < 0 || period < 0) throw BadTime("counter is negative");
    return std::uint64_t(seconds / period);
}

Bytes be64(std::uint64_t v) {
    Bytes b(8);
    // Fills from the last byte, shifting eight bits per step, so 2 becomes 00 00 00 00 00 00 00
    // 02.
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = std::uint8_t(v);
    return b;
}

std::optional<std::string> truncated_code(const Bytes& reply) {
    if (reply.size() < 7) return std::nullopt;
    const unsigned d = reply[2];
    if (d > 8) return std::nullopt;
    // The top bit of the first truncated byte is masked off, leaving a 31-bit value as RFC 4226
    // dynamic truncation does.
    const std::uint32_t value = std::uint32_t(reply[3] & 0x7F) << 24 |
                                std::uint32_t(reply[4]) << 16 | std::uint32_t(reply[5]) << 8 |
                                reply[6];
    std::uint32_t mod = 1;
    // With d at most 8, mod reaches 100000000 at most; d of 0 leaves mod at 1.
    for (unsigned i = 0; i < d; ++i) mod *= 10;
    // Example: value 1234567 with d 6 gives "234567"; value 42 with d 6 is padded below to
    // "000042".
    std::string code = std::to_string(value % mod);
    if (code.size() < d) code.insert(0, d - code.size(), '0');
    std::string info;
    // Each digit becomes its ASCII code in hex, 0x30 to 0x39, so "000042" becomes "303030303432".
    for (char c : code) info += std::string("3") + c;
    return info;
}

}  // namespace qorvan::otp
