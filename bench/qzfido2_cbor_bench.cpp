// CBOR encode+decode of CTAP-sized payloads (a getInfo answer, a makeCredential request, an
// attestation object): this library against libcbor. After the runs it prints, per payload,
// the ratio libcbor CPU time / our CPU time (above 1: ours is faster).
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <cbor.h>

#include "qzfido2/cbor.hpp"

using namespace qzfido2::cbor;
using qzfido2::Bytes;

namespace {

// Times CBOR encode plus decode of three CTAP-sized payloads, once with this library's encode and
// decode and once with libcbor, under Google Benchmark. Each payload is built as a Value tree;
// to_lib turns it into a libcbor item tree whose serialization is checked to match ours byte for
// byte before libcbor's timed loop starts. Both benchmarks take the payload index 0 to 2 from
// their range argument. RatioReporter prints the usual console output and also keeps each run's
// CPU time per iteration by run name, which main then pairs up into the per-payload ratio table.
Value get_info_answer() {
    return Map{
        {1, Array{"U2F_V2", "FIDO_2_0", "FIDO_2_1"}},
        {2, Array{"credProtect", "hmac-secret", "largeBlobKey", "credBlob", "minPinLength"}},
        {3, Bytes(16, 0x2F)},
        {4, Map{{"rk", true},
                {"up", true},
                {"plat", false},
                {"alwaysUv", false},
                {"credMgmt", true},
                {"authnrCfg", true},
                {"clientPin", true},
                {"largeBlobs", true},
                {"pinUvAuthToken", true},
                {"setMinPINLength", true},
                {"makeCredUvNotRqd", false},
                {"credentialMgmtPreview", true}}},
        {5, 1200},
        {6, Array{2, 1}},
        {7, 8},
        {8, 128},
        {9, Array{"usb"}},
        {10,
         Array{Map{{"alg", -7}, {"type", "public-key"}}, Map{{"alg", -8}, {"type", "public-key"}}}},
        {11, 1024},
        {12, false},
        {13, 4},
        {14, 328715},
        {15, 32},
        {16, 64},
        {20, 25},
    };
}

// The three exclusion entries differ only in the fill byte of their 64-byte id (0, 1 and 2).
Value make_credential_request() {
    Array exclude;
    for (int i = 0; i < 3; ++i)
        exclude.push_back(Map{{"id", Bytes(64, uint8_t(i))}, {"type", "public-key"}});
    return Map{
        {1, Bytes(32, 0xC1)},
        {2, Map{{"id", "example.com"}, {"name", "Example"}}},
        {3, Map{{"id", Bytes(32, 0x55)}, {"name", "user@example.com"}, {"displayName", "User"}}},
        {4, Array{Map{{"alg", -7}, {"type", "public-key"}},
                  Map{{"alg", -257}, {"type", "public-key"}}}},
        {5, std::move(exclude)},
        {6, Map{{"credProtect", 2}, {"hmac-secret", true}}},
        {7, Map{{"rk", true}}},
        {8, Bytes(32, 0xA5)},
        {9, 2},
    };
}

// Only byte-string lengths matter here (196, 71 and 712 bytes); their contents are filler.
Value attestation_object() {
    return Map{
        {1, "packed"},
        {2, Bytes(196, 0x37)},
        {3, Map{{"alg", -7}, {"sig", Bytes(71, 0x30)}, {"x5c", Array{Bytes(712, 0x82)}}}},
    };
}

// libcbor items built from our values (map keys inserted in canonical order).
struct ItemRef {
    // Deleter for Item: drops one libcbor reference, so an Item frees its tree once no container
    // holds it.
    void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using Item = std::unique_ptr<cbor_item_t, ItemRef>;

// Recursively copies a Value into a new libcbor tree owned by the returned Item.
Item to_lib(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int: {  // the narrowest width, so both sides write the same bytes
        const Int& n = v.as_integer();
        const uint64_t a = n.arg;
        // Worked example: 1200 is above 0xFF but within 0xFFFF, so it becomes a 16-bit integer;
        // 328715 is above 0xFFFF, so it becomes a 32-bit one.
        if (a <= 0xFF)
            return Item(n.negative ? cbor_build_negint8(uint8_t(a)) : cbor_build_uint8(uint8_t(a)));
        if (a <= 0xFFFF)
            return Item(n.negative ? cbor_build_negint16(uint16_t(a))
                                   : cbor_build_uint16(uint16_t(a)));
        if (a <= 0xFFFFFFFF)
            return Item(n.negative ? cbor_build_negint32(uint32_t(a))
                                   : cbor_build_uint32(uint32_t(a)));
        return Item(n.negative ? cbor_build_negint64(a) : cbor_build_uint64(a));
    }
    case Value::Kind::Bytes:
        return Item(cbor_build_bytestring(v.as_bytes().data(), v.as_bytes().size()));
    case Value::Kind::Text: return Item(cbor_build_stringn(v.as_text().data(), v.as_text().size()));
    case Value::Kind::Bool: return Item(cbor_build_bool(v.as_bool()));
    case Value::Kind::Array: {
        cbor_item_t* a = cbor_new_definite_array(v.as_array().size());
        // release hands the child's reference to cbor_move, so the array ends up as the child's
        // only owner.
        for (const auto& e : v.as_array()) cbor_array_push(a, cbor_move(to_lib(e).release()));
        return Item(a);
    }
    case Value::Kind::Map: {
        // Canonical order for this data set: our encoder's order, read back from its output.
        const Value sorted = decode(encode(v));
        cbor_item_t* m = cbor_new_definite_map(sorted.as_map().size());
        for (const auto& [k, e] : sorted.as_map())
            cbor_map_add(m,
                         cbor_pair{cbor_move(to_lib(k).release()), cbor_move(to_lib(e).release())});
        return Item(m);
    }
    // Any other kind ends the program; the three payloads use only the kinds handled above.
    default: std::abort();
    }
}

// Any index other than 0 or 1 gives the attestation object.
Value payload(int which) {
    switch (which) {
    case 0: return get_info_answer();
    case 1: return make_credential_request();
    default: return attestation_object();
    }
}

// Indexed by the benchmark's range argument, in the same order as payload.
const char* const NAMES[] = {"getInfo", "makeCredential", "attestationObject"};

void BM_Ours(benchmark::State& state) {
    const Value v = payload(static_cast<int>(state.range(0)));
    // Both directions are inside the timed loop, and a fresh Bytes is made each round, just as
    // libcbor's side allocates a fresh buffer.
    for (auto _ : state) {
        Bytes enc = encode(v);
        Value back = decode(enc);
        benchmark::DoNotOptimize(back);
    }
    state.SetLabel(NAMES[state.range(0)]);
}

void BM_Libcbor(benchmark::State& state) {
    const Value v = payload(static_cast<int>(state.range(0)));
    const Item item = to_lib(v);
    {
        unsigned char* buf = nullptr;
        size_t cap = 0;
        const size_t len = cbor_serialize_alloc(item.get(), &buf, &cap);
        const bool same = Bytes(buf, buf + len) == encode(v);
        std::free(buf);
        // Google Benchmark then runs no timed iterations for this payload.
        if (!same) state.SkipWithError("libcbor bytes differ from ours");
    }
    for (auto _ : state) {
        unsigned char* buf = nullptr;
        size_t cap = 0;
        const size_t len = cbor_serialize_alloc(item.get(), &buf, &cap);
        cbor_load_result res;
        // Each round serializes into a newly allocated buffer and parses it back; both the parsed
        // tree and the buffer are freed inside the loop.
        cbor_item_t* back = cbor_load(buf, len, &res);
        benchmark::DoNotOptimize(back);
        cbor_decref(&back);
        std::free(buf);
    }
    state.SetLabel(NAMES[state.range(0)]);
}

// Range 0 to 2 yields run names such as BM_Ours/0, which main looks up.
BENCHMARK(BM_Ours)->DenseRange(0, 2);
BENCHMARK(BM_Libcbor)->DenseRange(0, 2);

// Console output plus a record of each run's time per iteration, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the mean is used; otherwise the single run.
        for (const auto& r : runs) {
            // A mean always overwrites the entry, while a plain run writes only while no mean for
            // that name has been seen, so a recorded mean stays.
            const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if (mean || (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
                         !has_mean.count(r.run_name.str())))
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
            if (mean) has_mean.insert(r.run_name.str());
        }
    }
    std::map<std::string, double> times;  // CPU time per iteration, by run name
    std::set<std::string> has_mean;       // runs whose mean aggregate was seen
};

}  // namespace

int main(int argc, char** argv) {
    // Consumes Google Benchmark's own flags, such as repetitions and filters, before running.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio libcbor/ours, CPU time of encode+decode (above 1: ours is faster):\n");
    // Counts 0 to 2 to match DenseRange; a payload whose two runs were not both recorded, for
    // instance because a filter left one out, prints no line.
    for (int i = 0; i < 3; ++i) {
        const std::string suffix = "/" + std::to_string(i);
        const auto ours = reporter.times.find("BM_Ours" + suffix);
        const auto theirs = reporter.times.find("BM_Libcbor" + suffix);
        if (ours != reporter.times.end() && theirs != reporter.times.end())
            std::printf("  %-18s %.2f\n", NAMES[i], theirs->second / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
