// `batch seed` and the seed-file reader against a scripted seed library (the port's fake):
// the options and what reaches the library, the accounts built from its records, and the
// failures that end the import.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "qorvan/front/command_loop.hpp"
#include "qorvan/front/output.hpp"
#include "seed/header.hpp"
#include "seed/read_xml.hpp"
#include "utils/platform/ports.hpp"

namespace {

/// One record the fake library serves.
struct FakeRecord {
    std::string sn = "SN";                         ///< bytes copied into sn (may fill all 33)
    std::vector<std::uint8_t> key = {0x31, 0x32};  ///< bytes copied into key
    std::uint32_t type = 1;                        ///< token_type
    std::uint32_t algid = 0;                       ///< algid
    std::uint32_t interval = 30;                   ///< interval
    int read_rc = 0;                               ///< result of read_pskc_rec
    int decode_rc = 0;                             ///< result of decode_pdata
    std::int64_t key_len = -1;                     ///< key_len; -1: key.size()
    bool write_sn = true;                          ///< false: sn left as the buffer had it
};

/// What the fake library saw, shared by the port and every library it loads.
struct Script {
    bool loadable = true;                          ///< false: load() gives nothing
    int init_rc = 0;                               ///< result of init_pskc
    std::vector<FakeRecord> records;               ///< the file's records
    int loaded = 0, released = 0;                  ///< libraries loaded and destroyed
    int uninits = 0;                               ///< uninit_pskc calls with the context
    std::string seed, key, password;               ///< init_pskc's texts
    bool key_null = false, password_null = false;  ///< init_pskc got null pointers
    bool zeroed_before_read = true;                ///< every read found the buffer all zero
    bool wiped_at_uninit = false;                  ///< the buffer was all zero at uninit_pskc
    StTokenData* last = nullptr;                   ///< the buffer of the last read
    std::size_t current = 0;                       ///< index of the last read
    int token = 0;                                 ///< its address is the context
};

bool all_zero(const StTokenData* rec) {
    const auto* p = reinterpret_cast<const unsigned char*>(rec);
    return std::all_of(p, p + sizeof *rec, [](unsigned char c) { return c == 0; });
}

/// A loaded copy of the scripted library.
class FakeLibrary final : public qz::port::SeedLibrary {
public:
    explicit FakeLibrary(Script& s) : s_(s) { ++s_.loaded; }
    ~FakeLibrary() override { ++s_.released; }
    int init_pskc(const char* seed, const char* key, const char* password, void** ctx,
                  std::uint32_t* count) override {
        s_.seed = seed;
        s_.key_null = !key;
        s_.key = key ? key : "";
        s_.password_null = !password;
        s_.password = password ? password : "";
        if (s_.init_rc) return s_.init_rc;
        *ctx = &s_.token;
        *count = static_cast<std::uint32_t>(s_.records.size());
        return 0;
    }
    int read_pskc_rec(void* ctx, StTokenData* rec, std::uint32_t index) override {
        EXPECT_EQ(ctx, &s_.token);
        s_.zeroed_before_read = s_.zeroed_before_read && all_zero(rec);
        s_.last = rec;
        s_.current = index;
        const FakeRecord& r = s_.records.at(index);
        rec->pdata.token_type = r.type;
        rec->pdata.algid = r.algid;
        rec->pdata.otp_len = 6;
        rec->pdata.interval = r.interval;
        if (r.write_sn)
            std::memcpy(rec->pdata.sn, r.sn.data(), std::min(r.sn.size(), sizeof rec->pdata.sn));
        return r.read_rc;
    }
    int decode_pdata(StTokenData* rec) override {
        const FakeRecord& r = s_.records.at(s_.current);
        std::memcpy(rec->pdata.key, r.key.data(), std::min<std::size_t>(r.key.size(), 64));
        rec->pdata.key_len = static_cast<std::uint32_t>(r.key_len < 0 ? r.key.size() : r.key_len);
        return r.decode_rc;
    }
    int uninit_pskc(void* ctx) override {
        if (ctx == &s_.token) ++s_.uninits;
        s_.wiped_at_uninit = s_.last && all_zero(s_.last);
        return 0;
    }

private:
    Script& s_;  ///< the shared script
};

/// The port: a fresh FakeLibrary per load.
class FakePort final : public qz::port::SeedPort {
public:
    std::unique_ptr<qz::port::SeedLibrary> load() override {
        if (!script.loadable) return nullptr;
        return std::make_unique<FakeLibrary>(script);
    }
    Script script;  ///< what the libraries serve and saw
};

/// `cli` with the batch group; the process-wide seed port is the fake.
class BatchSeed : public ::testing::Test {
protected:
    void SetUp() override {
        root = qorvan::make_cli_root();
        qorvan::register_batch_commands(root->group("batch"));
        saved = qz::port::platform().seed;
        qz::port::platform().seed = &port;
    }
    void TearDown() override { qz::port::platform().seed = saved; }

    /// What the loop writes for `line` typed as it stands (without the empty line).
    std::string run(const std::string& line) {
        std::string out = qorvan::run_line(*root, qorvan::lower_line(line), line);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::unique_ptr<qorvan::cli::Group> root;
    FakePort port;
    qz::port::SeedPort* saved = nullptr;
};

TEST_F(BatchSeed, PathsAndPasswordReachTheLibraryAsTyped) {
    port.script.records = {{.sn = "A1"}};
    EXPECT_EQ(run("BATCH SEED -s /Tmp/Seeds.XML -b '/Tmp/My Key.bin' -p PassWörd"),
              "{'SW': '9000', 'DATA': [{'type': 'TOTP', 'hash': 'SHA1', 'name': 'A1', 'key': "
              "'3132', 'digits': '6', 'period': '30'}]}");
    EXPECT_EQ(port.script.seed, "/Tmp/Seeds.XML");
    EXPECT_EQ(port.script.key, "/Tmp/My Key.bin");
    EXPECT_EQ(port.script.password, "PassWörd");  // UTF-8 bytes, case kept
    EXPECT_EQ(run("batch seed --xml_file /x/S.xml"), "{'SW': '9000', 'DATA': [{'type': 'TOTP', "
                                                     "'hash': 'SHA1', 'name': 'A1', 'key': "
                                                     "'3132', 'digits': '6', 'period': '30'}]}");
    EXPECT_TRUE(port.script.key_null);
    EXPECT_TRUE(port.script.password_null);
    // Loaded and released once per command; the context released each time.
    EXPECT_EQ(port.script.loaded, 2);
    EXPECT_EQ(port.script.released, 2);
    EXPECT_EQ(port.script.uninits, 2);
}

TEST_F(BatchSeed, UsageAndLibraryFailures) {
    EXPECT_NE(run("batch seed").find("Error: Missing option \"-s\" / \"--xml_file\""),
              std::string::npos);
    EXPECT_EQ(port.script.loaded, 0);
    port.script.loadable = false;
    EXPECT_EQ(run("batch seed -s a.xml"), "{'SW': '80900000', 'INFO': 'Load library error'}");
    port.script.loadable = true;
    port.script.init_rc = 4;
    EXPECT_EQ(run("batch seed -s a.xml -p x"),
              "{'SW': '80900000', 'INFO': 'Init seed file error'}");
    EXPECT_EQ(port.script.uninits, 0);
    EXPECT_EQ(port.script.released, 1);
}

TEST_F(BatchSeed, AccountsFromRecords) {
    const std::string sn32(32, 'Z');
    std::vector<std::uint8_t> key20(64, 0xEE);
    for (std::uint8_t i = 0; i < 20; ++i) key20[i] = i;
    port.script.records = {
        {.sn = "HOTP-1", .type = 0, .algid = 1, .interval = 0},
        {.sn = "SKIP-ALG", .algid = 2},
        {.sn = sn32, .key = key20, .interval = 60, .key_len = 20},
        {.sn = "SKIP-TYPE", .type = 7},
        {.sn = "SKIP-READ", .read_rc = 6},
        {.sn = "SKIP-DECODE", .decode_rc = 6},
        {.write_sn = false},  // the buffer's serial is not the previous record's
        {.sn = "Tōkyō"},
    };
    EXPECT_EQ(run("batch seed -s f"),
              "{'SW': '9000', 'DATA': ["
              "{'type': 'HOTP', 'hash': 'SHA256', 'name': 'HOTP-1', 'key': '3132', 'digits': '6', "
              "'period': '0'}, "
              "{'type': 'TOTP', 'hash': 'SHA1', 'name': '" +
                  sn32 +
                  "', 'key': '000102030405060708090A0B0C0D0E0F10111213', 'digits': '6', "
                  "'period': '60'}, "
                  "{'type': 'TOTP', 'hash': 'SHA1', 'name': '', 'key': '3132', 'digits': '6', "
                  "'period': '30'}, "
                  "{'type': 'TOTP', 'hash': 'SHA1', 'name': 'Tōkyō', 'key': '3132', 'digits': "
                  "'6', 'period': '30'}]}");
    EXPECT_TRUE(port.script.zeroed_before_read);
    EXPECT_TRUE(port.script.wiped_at_uninit);
    EXPECT_EQ(port.script.uninits, 1);
}

TEST_F(BatchSeed, BadRecordsEndTheImportAndReleaseTheContext) {
    const FakeRecord bad[] = {
        {.sn = std::string(33, 'S')},        // no terminator within the field
        {.key_len = 65},                     // more than the key field holds
        {.sn = std::string("\xC3\x28", 2)},  // not UTF-8
    };
    for (const auto& b : bad) {
        port.script.records = {{.sn = "OK"}, b};
        EXPECT_EQ(run("batch seed -s f"), "{'SW': '80900000', 'INFO': 'Read seed file error'}");
    }
    EXPECT_EQ(port.script.uninits, 3);
    EXPECT_EQ(port.script.released, 3);
    EXPECT_TRUE(port.script.wiped_at_uninit);
}

TEST(ReadXml, NoPortMeansNoLibrary) {
    seed::Read_XML reader(nullptr);
    EXPECT_EQ(reader.get_data("a", std::nullopt).view(),
              "{'SW': '80900000', 'INFO': 'Load library error'}");
}

}  // namespace
