// Linux hidraw backend: enumeration through the hidraw ioctls and report-ID-0 writes.
#if defined(__linux__)

#include "qzfido2/hid/linux.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <glob.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qzfido2/utils.hpp"

namespace qzfido2::hid::os_linux {

namespace {

// errno is read when the exception is built, so this must be called straight after the failing
// call, before anything can overwrite errno.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A read-only node handle that closes itself.
class Node {
public:
    // Read-only access is enough for the info ioctls, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    explicit Node(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw_errno(path);
    }
    ~Node() { ::close(fd_); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Returns the ioctl's non-negative result; for the name and uniq requests this is the string
    // length that string_field uses.
    int ioctl(unsigned long request, void* arg, const char* what) const {
        const int rc = ::ioctl(fd_, request, arg);
        if (rc < 0) throw_errno(what);
        return rc;
    }

private:
    int fd_;
};

// A name or serial string: absent unless the returned length (with its zero byte) exceeds 1.
std::optional<std::string> string_field(const char* buf, int len, const char* what) {
    // The length includes the zero byte: 1 means an empty string, and "Key" with length 4 gives
    // "Key".
    if (len <= 1) return std::nullopt;
    std::string s(buf, static_cast<size_t>(len - 1));
    if (!is_valid_utf8(s)) throw std::runtime_error(std::string("Invalid UTF-8 in device ") + what);
    return s;
}

std::vector<std::string> matching_paths() {
    std::vector<std::string> paths;
    // Every pattern is globbed, and a pattern with no match adds nothing. globfree runs on every
    // result, failures included, which is why g starts zeroed.
    for (const auto& pattern : node_patterns()) {
        glob_t g{};
        if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
        ::globfree(&g);
    }
    return paths;
}

}  // namespace

std::vector<std::string> node_patterns() {
    const char* env = std::getenv(HIDRAW_GLOB_ENV);
    // A non-empty environment value replaces both default patterns; an empty value counts as
    // unset.
    if (env && *env) return {env};
    return {DEFAULT_HIDRAW_GLOB, QZFIDO2_VIRTUAL_KEY_RUN_DIR "/hid/hidraw*"};
}

LinuxCtapHidConnection::LinuxCtapHidConnection(const HidDescriptor& descriptor)
    : FileCtapHidConnection(descriptor) {}

void LinuxCtapHidConnection::write_packet(std::span<const uint8_t> packet) {
    // A hidraw write starts with the report ID byte, so 0 is put in front and a 64-byte packet
    // becomes a 65-byte write.
    Bytes report(packet.size() + 1, 0);
    std::copy(packet.begin(), packet.end(), report.begin() + 1);
    write_all_once(report);
}

HidDescriptor get_descriptor(const std::string& path) {
    Node node(path);
    hidraw_devinfo info{};
    node.ioctl(HIDIOCGRAWINFO, &info, "HIDIOCGRAWINFO");
    char name[128] = {};
    const int name_len = node.ioctl(HIDIOCGRAWNAME(sizeof name), name, "HIDIOCGRAWNAME");
    char uniq[64] = {};
    const int uniq_len = node.ioctl(HIDIOCGRAWUNIQ(sizeof uniq), uniq, "HIDIOCGRAWUNIQ");
    int desc_size = 0;
    node.ioctl(HIDIOCGRDESCSIZE, &desc_size, "HIDIOCGRDESCSIZE");
    // The size is bounded before it becomes desc.size, so the kernel is never asked for more bytes
    // than desc.value can hold.
    if (desc_size < 0 || desc_size > HID_MAX_DESCRIPTOR_SIZE)
        throw std::runtime_error("Invalid report descriptor size");
    hidraw_report_descriptor desc{};
    desc.size = static_cast<uint32_t>(desc_size);
    node.ioctl(HIDIOCGRDESC, &desc, "HIDIOCGRDESC");
    // The size the kernel reports is clamped to the size that was requested before parsing.
    const size_t got = std::min<size_t>(desc.size, static_cast<size_t>(desc_size));
    const ReportSizes sizes = parse_report_descriptor(std::span<const uint8_t>(desc.value, got));

    HidDescriptor d;
    d.path = path;
    d.vid = static_cast<uint16_t>(info.vendor);
    d.pid = static_cast<uint16_t>(info.product);
    d.report_size_in = sizes.input;
    d.report_size_out = sizes.output;
    // Each length is capped at its buffer so string_field never reads past the array.
    d.product_name = string_field(name, std::min<int>(name_len, sizeof name), "name");
    d.serial_number = string_field(uniq, std::min<int>(uniq_len, sizeof uniq), "serial");
    return d;
}

std::vector<HidDescriptor> list_descriptors() {
    std::vector<HidDescriptor> found;
    // system_error is logged with its reason, runtime_error is dropped silently, and anything else
    // gets a generic log line; the loop always continues to the next path.
    for (const auto& path : matching_paths()) {
        try {
            found.push_back(get_descriptor(path));
            log_debug("Found CTAP device: " + path);
        } catch (const std::system_error& e) {
            log_debug(std::string("Skip device: ") + e.what());
        } catch (const std::runtime_error&) {
            // Not a FIDO device (or unreadable strings): left out silently.
        } catch (const std::exception&) { log_debug("Failed opening device"); }
    }
    return found;
}

std::unique_ptr<LinuxCtapHidConnection> open_connection(const HidDescriptor& descriptor) {
    return std::make_unique<LinuxCtapHidConnection>(descriptor);
}

}  // namespace qzfido2::hid::os_linux

#endif  // __linux__
