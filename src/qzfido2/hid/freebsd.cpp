// FreeBSD HID backend logic: uhid node names, sysctl pnpinfo parsing, report descriptors.
#include "qzfido2/hid/freebsd.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "qzfido2/utils.hpp"

namespace qzfido2::hid::os_freebsd {

// The structure and request number of the FreeBSD ABI (LP64 layout).
static_assert(offsetof(UsbGenDescriptor, ugd_lang_id) == sizeof(void*));
// These asserts fix the field offsets, and on 64-bit pointers the size and request number, so the
// ioctl argument matches the kernel's layout; any mismatch fails the build.
static_assert(offsetof(UsbGenDescriptor, ugd_offset) == sizeof(void*) + 6);
static_assert(offsetof(UsbGenDescriptor, ugd_config_index) == sizeof(void*) + 8);
static_assert(offsetof(UsbGenDescriptor, ugd_report_type) == sizeof(void*) + 13);
static_assert(offsetof(UsbGenDescriptor, reserved) == sizeof(void*) + 14);
static_assert(sizeof(void*) != 8 || sizeof(UsbGenDescriptor) == 32);
static_assert(sizeof(void*) != 8 || USB_GET_REPORT_DESC == 0xC0205515);
// ugd_maxlen is 16 bits wide, so the buffer size must fit for the cast in read_report_sizes to be
// exact.
static_assert(REPORT_DESC_BUFFER <= UINT16_MAX);

namespace {

constexpr const char* UHID_PREFIX = "uhid";
constexpr const char* DEV_DIR = "/dev";

// The value after `key` when `key` starts a word of `text` (start or after a blank).
std::optional<std::string_view> value_of(std::string_view text, std::string_view key) {
    // Every occurrence is tried in turn. A match inside another word, such as "xvendor=" for
    // "vendor=", is skipped and the search resumes one byte further on. The view returned runs to
    // the end of the text, so callers read only its prefix.
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t')
            return text.substr(at + key.size());
    }
    return std::nullopt;
}

// A 0x-prefixed hexadecimal 16-bit number at the start of `v`.
std::optional<uint16_t> hex16(std::string_view v) {
    // For example, "0x1050 product=..." takes the digits 1, 0, 5, 0 and stops at the blank, giving
    // 0x1050. Both "0x" with no digits and "0x10000" give nullopt.
    if (v.size() < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::nullopt;
    uint32_t n = 0;
    size_t i = 2;
    for (; i < v.size(); ++i) {
        const char c = v[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        n = n * 16 + static_cast<uint32_t>(d);
        // The check after each digit keeps n within 16 bits, so a long run of digits cannot
        // overflow it.
        if (n > 0xFFFF) return std::nullopt;
    }
    if (i == 2) return std::nullopt;
    return static_cast<uint16_t>(n);
}

// A sysctl text value: what the call stored, up to its zero byte.
std::optional<std::string> sysctl_text(NodeApi& api, const std::string& name) {
    char buf[SYSCTL_BUFFER] = {};
    size_t len = sizeof buf;
    // The call replaces len with the number of bytes it stored. The min guards against a len
    // larger than the buffer, and strnlen stops at the zero byte, so no terminator is required.
    if (api.sysctl_by_name(name, buf, len) != 0) return std::nullopt;
    return std::string(buf, ::strnlen(buf, std::min(len, sizeof buf)));
}

}  // namespace

PnpInfo parse_pnpinfo(std::string_view text) {
    PnpInfo info;
    if (auto v = value_of(text, "vendor=")) info.vendor_id = hex16(*v);
    if (auto v = value_of(text, "product=")) info.product_id = hex16(*v);
    // The serial is the text between the quotes. An empty serial or a missing closing quote leaves
    // serial_number unset.
    if (auto v = value_of(text, "sernum=\""))
        if (const auto end = v->find('"'); end != std::string_view::npos && end > 0)
            info.serial_number = std::string(v->substr(0, end));
    return info;
}

std::optional<unsigned> uhid_unit(std::string_view name) {
    const std::string_view prefix = UHID_PREFIX;
    // Digits must follow "uhid", so "uhid" alone is refused.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    unsigned n = 0;
    for (const char c : name.substr(prefix.size())) {
        // The cap is checked before multiplying, which allows at most six digits and keeps
        // unsigned from overflowing. "uhid12" gives 12, while "uhid1a" gives nullopt.
        if (c < '0' || c > '9' || n > 99999) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

std::optional<UhidNode> enumerate_node(NodeApi& api, unsigned unit) {
    const std::string base = "dev.uhid." + std::to_string(unit);
    const auto pnp = sysctl_text(api, base + ".%pnpinfo");
    // A unit whose pnpinfo sysctl cannot be read is skipped. The %desc value is optional, and an
    // empty one leaves product_name unset.
    if (!pnp) return std::nullopt;
    UhidNode node;
    node.unit = unit;
    // The path is rebuilt from the unit number, so unit 3 always becomes "/dev/uhid3".
    node.path = std::string(DEV_DIR) + "/" + UHID_PREFIX + std::to_string(unit);
    node.pnp = parse_pnpinfo(*pnp);
    if (auto desc = sysctl_text(api, base + ".%desc"); desc && !desc->empty())
        node.product_name = std::move(desc);
    return node;
}

std::vector<UhidNode> enumerate(NodeApi& api) {
    std::vector<UhidNode> nodes;
    for (const auto& name : api.list_directory(DEV_DIR))
        if (const auto unit = uhid_unit(name))
            if (auto node = enumerate_node(api, *unit)) nodes.push_back(std::move(*node));
    return nodes;
}

ReportSizes read_report_sizes(NodeApi& api, const std::string& path) {
    Bytes buf(REPORT_DESC_BUFFER);
    UsbGenDescriptor ugd;
    ugd.ugd_data = buf.data();
    ugd.ugd_maxlen = static_cast<uint16_t>(buf.size());
    {
        // The inner block closes the read-only node before parsing begins. An ioctl failure throws
        // runtime_error, which list_descriptors drops silently.
        const NodeHandle node(api, path);
        if (api.ioctl(node.fd(), USB_GET_REPORT_DESC, &ugd) != 0)
            throw std::runtime_error("ioctl failed");
    }
    // ugd_actlen is clamped to the buffer so the parser never reads beyond what was allocated.
    const size_t got = std::min<size_t>(ugd.ugd_actlen, buf.size());
    return parse_report_descriptor(std::span<const uint8_t>(buf.data(), got));
}

namespace {

HidDescriptor describe(NodeApi& api, const UhidNode& node) {
    const ReportSizes sizes = read_report_sizes(api, node.path);
    HidDescriptor d;
    d.path = node.path;
    // A missing or unparsable vendor or product id becomes 0.
    d.vid = node.pnp.vendor_id.value_or(0);
    d.pid = node.pnp.product_id.value_or(0);
    d.report_size_in = sizes.input;
    d.report_size_out = sizes.output;
    d.product_name = node.product_name;
    d.serial_number = node.pnp.serial_number;
    return d;
}

}  // namespace

// One bad node never ends the listing. An open failure is logged, and ioctl or parse failures are
// dropped; any other exception still propagates.
std::vector<HidDescriptor> list_descriptors(NodeApi& api) {
    std::vector<HidDescriptor> found;
    for (const auto& node : enumerate(api)) {
        try {
            found.push_back(describe(api, node));
            log_debug("Found CTAP device: " + node.path);
        } catch (const std::system_error&) {
            log_debug("Failed opening HID device");
        } catch (const std::runtime_error&) {
            // "ioctl failed" or "Not a FIDO device": left out silently.
        }
    }
    return found;
}

HidDescriptor get_descriptor(NodeApi& api, const std::string& path) {
    const std::string prefix = std::string(DEV_DIR) + "/";
    std::optional<unsigned> unit;
    // Only "/dev/uhidN" paths are accepted. The comparison with the rebuilt path refuses spellings
    // such as "/dev/uhid03", whose node path is "/dev/uhid3".
    if (path.rfind(prefix, 0) == 0) unit = uhid_unit(std::string_view(path).substr(prefix.size()));
    std::optional<UhidNode> node;
    if (unit) node = enumerate_node(api, *unit);
    if (!node || node->path != path) throw std::runtime_error("Device not found");
    return describe(api, *node);
}

std::unique_ptr<NodeCtapHidConnection> open_connection(NodeApi& api, const HidDescriptor& d) {
    // The connection opens the node read-write and throws a system_error if that fails.
    return std::make_unique<NodeCtapHidConnection>(api, d);
}

}  // namespace qzfido2::hid::os_freebsd
