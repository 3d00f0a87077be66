// Key state: profiles, persistence to the state file, interface switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim_test_util.hpp"
#include "utils/platform/definition.hpp"

namespace qz::sim {
namespace {
using test::hex;
using test::sw_of;
using test::to_hex;
namespace fs = std::filesystem;

// Each test gets its own folder and key.json. open() passes a fallback profile, which applies only
// when the file holds none.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qz-sim-state-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "key.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::shared_ptr<SimKey> open(const std::string& profile = "full") {
        return SimKey::open(path_, profile_by_name(profile), nullptr, nullptr);
    }
    fs::path dir_;
    std::string path_;
};

// Each case checks the profile fields that the controlling application reads: interface set,
// OpenPGP presence, the FIDO state command, the key index, USB ids, a 42-byte CPLC and the ATR.
TEST(Profiles, ModelsDifferWhereTheBackEndLooks) {
    struct Case {
        const char* name;
        std::uint8_t interfaces;
        bool openpgp;
        bool fido_state_command;
        const char* key_index;
    };
    const Case cases[] = {
        {"full", iface::ALL, true, true, "00000001"},
        {"xr3", iface::ALL, false, true, "00000001"},
        {"xr5", iface::ALL, false, true, "00000002"},
        {"native", iface::FIDO | iface::KB, false, false, "00000001"},
        {"ccid", iface::CCID, true, true, "00000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p = profile_by_name(c.name);
        EXPECT_EQ(p.interfaces, c.interfaces);
        EXPECT_EQ(p.has("openpgp"), c.openpgp);
        EXPECT_EQ(p.fido_state_command, c.fido_state_command);
        EXPECT_EQ(to_hex(p.key_index), c.key_index);
        EXPECT_TRUE(qorvan::is_qz_key(p.vendor_id, p.product_id)) << std::hex << p.product_id;
        EXPECT_EQ(p.cplc.size(), 42u);
        // A T=1-only ATR: TD1 says T=1 and the check byte makes the XOR come out 0.
        ASSERT_GE(p.atr.size(), 4u);
        // In ISO 7816-3, TD1's low nibble is the protocol, so 1 here means T=1.
        EXPECT_EQ(p.atr[2] & 0x0F, 1);
        std::uint8_t x = 0;
        // The loop starts at index 1 because TS is left out of the check-byte XOR.
        for (std::size_t i = 1; i < p.atr.size(); ++i) x ^= p.atr[i];
        EXPECT_EQ(x, 0);
        // Its JSON form reads back the same.
        nlohmann::json j = p;
        // The round trip must reproduce the same JSON, so no profile field is lost or renamed on
        // the way.
        Profile back = j.get<Profile>();
        EXPECT_EQ(nlohmann::json(back), j);
    }
    EXPECT_EQ(profile_by_name("native").product_id, qorvan::NATIVE_PID_1);
    EXPECT_EQ(profile_by_name("native").fido.usage_page, 0xF1D0);
    // An unknown profile name throws rather than falling back to a default.
    EXPECT_THROW(profile_by_name("xr9"), std::invalid_argument);
}

TEST(Profiles, NativeModelRefusesTheFidoStateCommand) {
    // The empty path gives a key without a state file. The first APDU is a select, and after it
    // the native model answers 6D00 (instruction not supported).
    SimKey key(profile_by_name("native"), "", nullptr, nullptr);
    key.process(Channel::Hid, hex("00A4040008A0000006472F0001"));
    EXPECT_EQ(sw_of(key.process(Channel::Hid, hex("80E100CB00"))), 0x6D00u);
    SimKey xr3(profile_by_name("xr3"), "", nullptr, nullptr);
    // The xr3 model lacks OpenPGP, so its select gives 6A82, and the command that follows also
    // gets 6A82.
    EXPECT_EQ(sw_of(xr3.process(Channel::Ccid, hex("00A4040006D27600012401"))), 0x6A82u);
    EXPECT_EQ(sw_of(xr3.process(Channel::Ccid, hex("00E102CB00"))), 0x6A82u);
}

TEST_F(StateFile, NewOrEmptyFileGetsTheDefaultKey) {
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file);
        // Removed first so that each pass starts without a file. The second pass then writes a
        // file holding only a newline.
        fs::remove(path_);
        if (empty_file) std::ofstream(path_) << "\n";
        auto key = open("xr3");
        EXPECT_EQ(key->profile().name, "xr3");
        ASSERT_TRUE(fs::exists(path_));
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        // A missing file and a blank one both get the default key in the given profile, and the
        // new file is readable and writable by the owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(StateFile, StateSurvivesReopening) {
    {
        auto key = open("xr5");
        key->process(Channel::Ccid, hex("80E100DB0101"));
        key->process(Channel::Ccid, hex("00A4040007D2760000850101"));
        key->process(Channel::Ccid, hex("00A4000C02E104"));
        key->process(Channel::Ccid, hex("00D60000050003D00000"));
        key->process(Channel::Ccid, hex("00E103DB0100"));
        key->process(Channel::Ccid, hex("80E1FF000140"));
        // The interface switch takes effect only on settle(), as InterfaceSwitch shows, so it must
        // run before the key is dropped and the file is reread.
        key->settle();
    }
    auto key = open("full");  // the file's profile wins over the fallback
    EXPECT_EQ(key->profile().name, "xr5");
    EXPECT_EQ(to_hex(key->profile().key_index), "00000002");
    EXPECT_EQ(key->fido_state(), fido_state::U2F);
    EXPECT_EQ(key->app_state("ndef"), 0);
    EXPECT_EQ(key->app_state("piv"), 1);
    // The switch made by the first key survives reopening. Only CCID is left.
    EXPECT_EQ(key->interface_mask(), iface::CCID);
    key->process(Channel::Ccid, hex("00E103DB0101"));  // NDEF back on: its file is served again
    key->process(Channel::Ccid, hex("00A4040007D2760000850101"));
    key->process(Channel::Ccid, hex("00A4000C02E104"));
    EXPECT_EQ(to_hex(key->process(Channel::Ccid, hex("00B0000005"))), "0003D000009000");
    // Nothing but the state file is left in the directory (no temp files, no lock file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(StateFile, UnreadableFileIsRefusedAndKept) {
    // Three contents: malformed text, valid JSON of the wrong kind, and a wrong field type. Each
    // must throw and leave the file byte for byte as written.
    for (const char* text : {"{not json", "[1,2]", "{\"profile\": 5}"}) {
        SCOPED_TRACE(text);
        std::ofstream(path_) << text;
        EXPECT_THROW(open(), std::runtime_error);
        std::ifstream in(path_);
        std::string kept((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(kept, text);
    }
}

TEST(InterfaceSwitch, TakesEffectAfterTheAnswer) {
    struct Case {
        const char* profile;
        const char* apdu;
        unsigned sw;
        std::uint8_t shown_after;
    };
    const Case cases[] = {
        {"full", "80E1FF000120", 0x9000, iface::FIDO},
        {"full", "80E1FF000150", 0x9000, iface::KB | iface::CCID},
        {"full", "80E1FF000100", 0x6A80, iface::ALL},  // no interface at all
        {"full", "80E1FF000180", 0x6A80, iface::ALL},  // not an interface bit
        {"full", "80E1FF00", 0x6700, iface::ALL},
        {"native", "80E1FF000140", 0x6A80, iface::FIDO | iface::KB},  // it has no CCID
        {"native", "80E1FF000170", 0x9000, iface::FIDO | iface::KB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.apdu);
        SimKey key(profile_by_name(c.profile), "", nullptr, nullptr);
        // The generation number is compared before and after settle() to tell whether the switch
        // was applied.
        const auto gen = key.generation();
        EXPECT_EQ(sw_of(key.process(Channel::Ccid, hex(c.apdu))), c.sw);
        // Even a successful switch leaves the generation unchanged until settle(), so the status
        // word can be sent over the old interfaces.
        EXPECT_EQ(key.generation(), gen);  // the answer goes out first
        key.settle();
        EXPECT_EQ(key.shown_interfaces(), c.shown_after);
        // The generation moves only when the command succeeded, so refused switches leave the
        // shown interfaces at their start value.
        EXPECT_EQ(key.generation() != gen, c.sw == 0x9000);
    }
}

}  // namespace
}  // namespace qz::sim
