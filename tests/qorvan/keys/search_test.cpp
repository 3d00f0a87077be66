// Finding the key's interfaces against scripted ports: which HID interfaces of the maker's
// keys are taken and how they are told apart, the held search, and the smart-card readers
// taken for a key.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "utils/platform/definition.hpp"
#include "utils/transport/qz_ccid.hpp"
#include "utils/transport/qz_hid.hpp"

using namespace keys_test;
using qorvan::QZ_CCID;
using qorvan::QZ_HID;

// ---------------------------------------------------------------- HID search

namespace {

// Builds one listed interface; the defaults describe a FIDO interface of the maker (usage 1 on
// page F1D0, manufacturer "QZ", the maker's vendor ID, release 0), so each case spells out only
// what it varies.
HidDeviceInfo iface(std::uint16_t pid, std::string product, std::uint16_t usage = 1,
                    std::uint16_t release = 0, std::string path = "",
                    std::uint16_t usage_page = 0xF1D0, std::string maker = "QZ",
                    std::uint16_t vid = qorvan::QZ_VID) {
    HidDeviceInfo i;
    // With no path given, the path is product plus decimal PID, e.g. "KB" with PID 0x0010 gives
    // "KB16"; interfaces of one key thus differ by product, and the two-keys case gives its second
    // key paths of its own.
    i.path = path.empty() ? product + std::to_string(pid) : path;
    i.vendor_id = vid;
    i.product_id = pid;
    i.manufacturer = maker;
    i.product = product;
    i.serial = "SN" + std::to_string(pid);
    i.release = release;
    i.usage_page = usage_page;
    i.usage = usage;
    return i;
}

// The first PID listed for the maker's vendor that is neither native PID; 0 if every listed PID is
// native, and at() throws if the vendor has no entry.
std::uint16_t plain_pid() {
    for (auto pid : qorvan::DICT_VID_PID.at(qorvan::QZ_VID))
        if (pid != qorvan::NATIVE_PID_1 && pid != qorvan::NATIVE_PID_2) return pid;
    return 0;
}

}  // namespace

TEST(HidSearch, AcceptsAndClassifiesTheMakersInterfaces) {
    const std::uint16_t p = plain_pid(), n1 = qorvan::NATIVE_PID_1, n2 = qorvan::NATIVE_PID_2;
    const std::uint16_t other = p + 1 == n1 || p + 1 == n2 ? p + 3 : p;  // any listed model
    struct Case {
        const char* name;
        std::vector<HidDeviceInfo> list;
        std::size_t found;
        std::vector<std::string> transports;
        std::string cos;
    } cases[] = {
        {"keyboard and FIDO",
         {iface(p, "KB", 6, 0x0200), iface(p, "FIDO", 1, 0x0105)},
         2,
         {"OTP", "FIDO"},
         "0.1.05"},
        {"one interface that is both",
         {iface(p, "FIDO CCID KB", 1, 0x1234)},
         1,
         {"OTP", "FIDO"},
         "1.2.34"},
        {"keyboard usage never sets the version", {iface(p, "KB", 6, 0x0300)}, 1, {"OTP"}, ""},
        {"native HID after another is skipped",
         {iface(n2, "KB", 6), iface(n2, "HID")},
         1,
         {"OTP"},
         ""},
        {"native HID first counts", {iface(n2, "HID"), iface(n2, "KB", 6)}, 2, {"FIDO", "OTP"}, ""},
        {"native 1 needs the FIDO usage page", {iface(n1, "FIDO", 1, 0, "", 0x0001)}, 0, {}, ""},
        {"unknown manufacturer", {iface(p, "FIDO", 1, 0, "", 0xF1D0, "ACME")}, 0, {}, ""},
        {"other vendor", {iface(p, "FIDO", 1, 0, "", 0xF1D0, "QZ", 0x1050)}, 0, {}, ""},
        {"a keyboard is never the FIDO interface",
         {iface(p, "FIDO CCID KB", 6, 0, "", 0x01), iface(p, "FIDO CCID", 1, 0x0205)},
         2,
         {"OTP", "FIDO"},
         "0.2.05"},
        {"two keys",
         {iface(p, "KB", 6), iface(p, "FIDO"), iface(other, "KB", 6, 0, "kb2"),
          iface(other, "FIDO", 1, 0, "f2")},
         4,
         {"OTP", "FIDO"},
         ""},
    };
    // Each case gets a fresh platform and a fresh QZ_HID, so no held search or listing count
    // carries over from the case before.
    for (const auto& c : cases) {
        FakePlatform fp;
        fp.hid.devices = c.list;
        QZ_HID hid;
        EXPECT_EQ(hid.find().size(), c.found) << c.name;
        EXPECT_EQ(hid.get_hid_transport(), c.transports) << c.name;
        EXPECT_EQ(hid.cos_version, c.cos) << c.name;
        // Whatever the search took as the FIDO interface must not sit on usage page 0x01, where
        // the keyboard case puts its combined interface.
        if (hid.dev_fido) { EXPECT_NE(hid.dev_fido->usage_page, 0x01) << c.name; }
    }
}

TEST(HidSearch, WaitsForAStableCountAndHoldsItsResult) {
    FakePlatform fp;
    fp.hid.devices = {iface(plain_pid(), "FIDO")};
    QZ_HID hid;
    EXPECT_EQ(hid.find().size(), 1u);
    // Four listings and 400 ms of counted, not slept, waits pass before the count of one is taken
    // as stable.
    EXPECT_EQ(fp.hid.enumerations, 4) << "first pass compares with zero";
    EXPECT_EQ(fp.clock.total_ms, 400u);
    fp.hid.devices.clear();
    EXPECT_EQ(hid.find().size(), 1u) << "held until release";
    EXPECT_EQ(fp.hid.enumerations, 4);
    hid.release();
    EXPECT_EQ(hid.find().size(), 0u);
    // After release the now empty bus is listed again: three more listings, 4 to 7.
    EXPECT_EQ(fp.hid.enumerations, 7);
}

TEST(HidSearch, AFailedOpenSearchesAnewOnceWhenTheHeldSearchHadServed) {
    const std::uint16_t p = plain_pid();
    FakePlatform fp;
    // Each open_path gets a fresh handle playing a key that answers CTAPHID INIT and every message
    // with status 9000 and no data.
    fp.hid.make = [] {
        auto h = std::make_unique<FakeHidHandle>();
        h->respond = ctaphid_key([](const Bytes&) { return with_sw({}, 0x9000); });
        return h;
    };
    QZ_HID hid;
    fp.hid.devices = {iface(p, "FIDO", 1, 0x0105, "old")};
    ASSERT_EQ(hid.find().size(), 1u);
    // A successful open marks the held search as having served an opening; that is what later lets
    // a failed open search again.
    ASSERT_TRUE(hid.open());
    hid.close();
    // The key is swapped while nothing releases the search.
    fp.hid.devices = {iface(p, "FIDO", 1, 0x0207, "new")};
    // Only the new path opens, so the held entry for "old" fails.
    fp.hid.only_path = "new";
    ASSERT_EQ(hid.find().size(), 1u) << "the held search";
    const int enumerations = fp.hid.enumerations;
    EXPECT_TRUE(hid.open());
    EXPECT_GT(fp.hid.enumerations, enumerations) << "searched anew";
    // The version comes from the new interface's release 0x0207, which shows the fresh listing was
    // used.
    EXPECT_EQ(hid.get_hid_info().second, "0.2.07");
    hid.close();

    // A search that never served an opening is not made again: a key that does not
    // open would only double the wait.
    fp.hid.only_path = "elsewhere";
    hid.release();
    ASSERT_EQ(hid.find().size(), 1u);
    const int opens = fp.hid.opens, before = fp.hid.enumerations;
    EXPECT_FALSE(hid.open());
    // Three open attempts on the held entry, and no listing between or after them.
    EXPECT_EQ(fp.hid.opens - opens, 3);
    EXPECT_EQ(fp.hid.enumerations, before);
}

// ---------------------------------------------------------------- smart card

TEST(CardSearch, AcceptsTheKeysReaderNamesOnly) {
    // The cases fix the name rule as far as it goes: matching is case-sensitive ("qz key ccid" is
    // refused), "QZKey" run together or a maker name without "CCID" is refused, yet "QZ Morlink
    // Reader" is taken.
    struct Case {
        const char* reader;
        bool accepted;
    } cases[] = {
        {"QZ Key FIDO CCID 00 00", true}, {"KJ Token CCID", true}, {"VORNAKE Key CCID 00 00", true},
        {"QZ Morlink Reader", true},      {"QZ Key 00 00", false}, {"qz key ccid", false},
        {"Generic CCID Reader", false},   {"QZKey CCID", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qorvan::is_key_reader(c.reader), c.accepted) << c.reader;

    FakePlatform fp;
    fp.pcsc.readers = {"QZ Key FIDO CCID 00 00", "KJ Token CCID 00 00"};
    QZ_CCID cc;
    EXPECT_EQ(cc.find().size(), 2u);
    EXPECT_FALSE(cc.reader.has_value()) << "two keys: none held";
    const int listed = fp.pcsc.listings;
    fp.pcsc.readers = {"QZ Key FIDO CCID 00 00", "Generic Reader"};
    EXPECT_EQ(cc.find().size(), 1u);
    // Nothing was held after two readers, so this search asks the service again.
    EXPECT_GT(fp.pcsc.listings, listed);
    EXPECT_EQ(cc.get_ccid_transport(), std::vector<std::string>{"CCID"});
    // A failing list call would show if the service were asked; the held reader answers first.
    fp.pcsc.list_result = kPcscNoService;
    EXPECT_EQ(cc.find().size(), 1u) << "held reader, service not asked";
    // After release the failing service leaves nothing to take.
    cc.release();
    EXPECT_EQ(cc.find().size(), 0u) << "service failure";
}
