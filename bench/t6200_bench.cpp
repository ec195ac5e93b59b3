// A T6200 card in process (og-cardsim's card on the in-process PC/SC backend) and through
// the machine's pcscd (og-cardsim in "Virtual PCD 00 00"): token construction plus first
// load cold (empty registry trees) and warm (the family cache entry of an earlier load),
// with the card commands of each by instruction; sign latency for RSA-2048 and P-256; a
// plain and a FIPS (secure key injection) RSA-2048 import. In process also the load of a card
// whose CA bundle is made of compression bombs (62 KB and 1 MB of them) beside a plain load.
//
//   og_bench_t6200 inproc
//   og_bench_t6200 pcscd     (pcscd started with scripts/harness.sh, under flock /tmp/og-pcscd.lock)
//
// Through pcscd the warm load follows an entry written by another process (this program
// started again with "load"); in process the entry comes from the previous token object.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "bench_rig.h"
#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t6200.h"
#include "middleware/reader/screader.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/zlib_stream.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/journal.hpp"
#include "tools/cardsim/state.hpp"

namespace og::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using PO = piv::Object;
using O = T6200Card::Object;
namespace fs = std::filesystem;
namespace inproc = platform::pcsc::inproc;

constexpr const char* INPROC_READER = "Bench Reader 00";
constexpr const char* VPCD_READER = "Virtual PCD 00 00";

// Fractional milliseconds on the steady clock, so a wall-clock adjustment during a run cannot skew
// a timing.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Lists the readers afresh on each call and matches the name exactly; null when the listing fails
// or nothing matches, which present() and load() rely on.
std::shared_ptr<SCReader> find_reader(const std::string& name) {
    if (auto all = SCReader::get_all_readers())
        for (auto& r : *all)
            if (r->name() == name) return r;
    return nullptr;
}

// Where the card lives: its reader and the commands it has received so far.
class Source {
public:
    // Needed because main owns the source through a std::unique_ptr<Source>.
    virtual ~Source() = default;
    virtual bool insert(const std::string& fixture) = 0;
    // The commands the current card has received, in order. Callers take the size as a mark before
    // a step and count from it afterwards, so the list must only grow while one card stays
    // inserted.
    virtual std::vector<cardsim::Bytes> commands() = 0;
    virtual std::string reader() const = 0;
};

// The simulated card runs inside this process; be_ is declared before scoped_, so it is built
// first and destroyed last, which scoped_ needs since it is built from be_.
class InprocSource : public Source {
public:
    InprocSource() { be_.add_reader(INPROC_READER); }
    bool insert(const std::string& fixture) override {
        // On the first insert card_ is still null and there is nothing to remove.
        if (card_) be_.remove_card(INPROC_READER);
        card_ = std::make_shared<cardsim::Card>(cardsim::load_fixture(cardsim::resolve_fixture(fixture)));
        be_.insert_card(INPROC_READER, card_);
        return true;
    }
    // Journal entries with an empty event are commands; all others are skipped. card_ is
    // dereferenced, so insert must come first.
    std::vector<cardsim::Bytes> commands() override {
        return card_->with_journal([](cardsim::Journal& j) {
            std::vector<cardsim::Bytes> out;
            for (const auto& e : j.entries())
                if (e.event.empty()) out.push_back(e.command);
            return out;
        });
    }
    std::string reader() const override { return INPROC_READER; }
    // The rule belongs to the current card only: the next insert replaces card_ and the rule with
    // it.
    void fault(const std::string& json) { card_->add_fault(cardsim::FaultRule::from_json(nlohmann::json::parse(json))); }

private:
    inproc::InprocBackend be_;
    inproc::ScopedBackend scoped_{be_};
    std::shared_ptr<cardsim::Card> card_;
};

// The card is a simulator process behind the system pcscd; its commands come from a journal file
// under the given directory.
class PcscdSource : public Source {
public:
    explicit PcscdSource(fs::path dir) : journal_(std::move(dir) / "journal.jsonl") {}
    ~PcscdSource() override { stop(); }
    bool insert(const std::string& fixture) override {
        stop();
        std::error_code ec;
        // The old journal goes so that marks count from zero for the new card; the error code
        // swallows the case of no file yet.
        fs::remove(journal_, ec);
        // Succeeds only once the reader is listed and a card token can be made for it, waiting at
        // most 15 s.
        return sim_.start({.fixture = fixture, .reader = 0, .journal = journal_}) &&
               wait_for([] { return find_reader(VPCD_READER) && present(); }, 15s);
    }
    // Reads the whole journal file on every call, so marks and counts see what the simulator
    // process has written so far.
    std::vector<cardsim::Bytes> commands() override {
        std::vector<cardsim::Bytes> out;
        for (const auto& e : cardsim::read_journal_file(journal_))
            if (e.event.empty()) out.push_back(e.command);
        return out;
    }
    std::string reader() const override { return VPCD_READER; }

private:
    static bool present() {
        auto r = find_reader(VPCD_READER);
        // The card counts as present only when a token can be created for it, not merely when the
        // reader is listed.
        return r && TessarineCard::create(r) != nullptr;
    }
    void stop() {
        // Only a running simulator is stopped, so insert and the destructor may both call this.
        if (sim_.running()) {
            sim_.stop();
            std::this_thread::sleep_for(500ms);
        }
    }
    fs::path journal_;
    Simulator sim_;
};

// The commands sent since `mark`, counted by instruction.
std::string by_instruction(Source& source, size_t mark) {
    std::map<int, int> counts;
    const auto all = source.commands();
    // The instruction is the second byte of each command (CLA INS ...); shorter commands are
    // neither counted nor part of the total. Commands A4, CB, CB after the mark give "3 commands:
    // A4:1 CB:2", ordered by instruction.
    for (size_t i = mark; i < all.size(); ++i)
        if (all[i].size() > 1) ++counts[all[i][1]];
    std::string out;
    size_t total = 0;
    for (auto [ins, n] : counts) {
        out += fmt::format(" {:02X}:{}", ins, n);
        total += static_cast<size_t>(n);
    }
    return fmt::format("{} commands:{}", total, out);
}

std::shared_ptr<T6200Card> load(Source& source) {
    // Null when the reader is missing, creation fails or the card is not a T6200.
    auto token = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(find_reader(source.reader())));
    // Asking for the objects is the load the benchmark times; the list itself is discarded.
    if (token) (void)token->objects();
    return token;
}

void timed_load(Source& source, const char* what) {
    // The mark is taken and the journal read before t0, and the counts after the time is taken, so
    // journal reading stays out of the measurement.
    const size_t mark = source.commands().size();
    const auto t0 = Clock::now();
    auto token = load(source);
    const double ms = ms_since(t0);
    std::printf("%-34s %9.1f ms  %s\n", what, ms, token ? by_instruction(source, mark).c_str() : "no token");
}

// PKCS #8 DER of the private key; spki_of below gives the public key's SubjectPublicKeyInfo DER.
Bytes pkcs8_of(const CryptoPP::PKCS8PrivateKey& key) {
    std::string out;
    CryptoPP::StringSink sink(out);
    key.DEREncode(sink);
    return Bytes(out.begin(), out.end());
}

Bytes spki_of(const CryptoPP::X509PublicKey& key) {
    std::string out;
    CryptoPP::StringSink sink(out);
    key.DEREncode(sink);
    return Bytes(out.begin(), out.end());
}

DEREncodedKeyPair rsa2048() {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, 2048, CryptoPP::Integer(65537));
    CryptoPP::RSAFunction pub(key);
    // 256 is the modulus length in bytes.
    return DEREncodedKeyPair{AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0}, spki_of(pub), pkcs8_of(key)};
}

DEREncodedKeyPair p256() {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP> key;
    key.Initialize(rng, CryptoPP::ASN1::secp256r1());
    // Curve parameters are encoded as the named-curve OID instead of explicit parameters, in both
    // keys.
    key.AccessGroupParameters().SetEncodeAsOID(true);
    CryptoPP::DL_PublicKey_EC<CryptoPP::ECP> pub;
    key.MakePublicKey(pub);
    pub.AccessGroupParameters().SetEncodeAsOID(true);
    return DEREncodedKeyPair{AlgorithmInfo{crypto::Alg::ECC_P256, 32, USAGE_ANY, 0}, spki_of(pub), pkcs8_of(key)};
}

bool login(const std::shared_ptr<T6200Card>& t) {
    // The application PIN role, with the fixtures' six-digit PIN.
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    return bool(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
}

Slot generic(const std::shared_ptr<T6200Card>& t, int n) {
    // Slots count from 1: n = 3 gives GENERIC_SLOT_1 + 2, which presumes the generic slots are
    // consecutive values of Object.
    return t->slot_from_id(static_cast<O>(static_cast<int>(O::GENERIC_SLOT_1) + n - 1));
}

void timed_import(Source& source, const std::shared_ptr<T6200Card>& t, int slot, const char* what) {
    // Key generation comes before the mark and t0, so it is in neither the time nor the counts.
    const auto pair = rsa2048();
    const size_t mark = source.commands().size();
    const auto t0 = Clock::now();
    auto r = generic(t, slot).import_keypair(pair);
    const double ms = ms_since(t0);
    std::printf("%-34s %9.1f ms  %s\n", what, ms,
                r ? by_instruction(source, mark).c_str() : fmt::format("failed: {}", r.error()).c_str());
}

void sign_latency(const PrivateKey& key, const CryptoParams& params, const Bytes& data, const char* what) {
    // The mean over N signatures is printed; the first failure prints "failed" and no time.
    constexpr int N = 20;
    const auto t0 = Clock::now();
    for (int i = 0; i < N; ++i)
        if (!key.sign(params, data)) {
            std::printf("%-34s failed\n", what);
            return;
        }
    std::printf("%-34s %9.1f ms per signature (%d signatures)\n", what, ms_since(t0) / N, N);
}

// A CA bundle object (5F C1 50) of about `bytes` made of entries that each inflate to 3 MB,
// or (plain) of entries of the same size that hold an uncompressed label item.
Bytes bundle_answer(size_t bytes, bool bombs) {
    Bytes entry_value{0x01};
    const Bytes packed = test::zlib_zeros(3'000'000);
    entry_value.insert(entry_value.end(), packed.begin(), packed.end());
    if (!bombs) {
        // The plain entry keeps the bomb entry's size: a 9-byte header whose last four bytes hold
        // n little-endian, then n filler bytes. A 3001-byte bomb entry gives n = 2992 and 9 + 2992
        // = 3001.
        const size_t n = entry_value.size() - 9;
        entry_value = Bytes{0x00, 0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
        entry_value.resize(entry_value.size() + n, 'a');
    }
    Bytes content;
    // Entries are added until content reaches `bytes`, so it can overshoot by up to one entry;
    // tags cycle through C0 to CF and repeat every 16 entries.
    for (size_t i = 0; content.size() < bytes; ++i) {
        const Bytes e = asn1::Element(Bytes{static_cast<uint8_t>(0xC0 | (i & 0x0F))}, entry_value).encode();
        content.insert(content.end(), e.begin(), e.end());
    }
    return asn1::Element(Bytes{0x53}, content).encode();
}

// Construction and cold load of a T6200 whose CA bundle holds compression bombs, beside the
// plain card's: the bombs cost one bomb's worth of inflating, whatever their number.
void hostile_bundles(InprocSource& source) {
    const auto cold = [] {
        // Empties both registry trees named by the environment, which main set up, so the next
        // load finds no cache entry.
        fs::remove_all(fs::path(std::getenv("OG_REGISTRY_MACHINE")));
        fs::remove_all(fs::path(std::getenv("OG_REGISTRY_USER")));
    };
    for (size_t bytes : {size_t(62) << 10, size_t(1) << 20})
        for (bool bombs : {true, false}) {
            // Each case starts on a fresh card, so the fault added below never carries over.
            source.insert("t6200");
            const Bytes answer = bundle_answer(bytes, bombs);
            // Makes the card answer an instruction CB command for tag 5F C1 50 with the built
            // object.
            source.fault(fmt::format(R"({{"ins":"CB","tag":"5FC150","action":"reply","data":"{}"}})", hex_encode(answer)));
            cold();
            // The size shown is of the whole wrapped answer, in KB rounded down.
            timed_load(source, fmt::format("load, CA bundle {} KB, {}", answer.size() >> 10, bombs ? "bombs" : "plain").c_str());
        }
    // A last insert without a fault rule leaves the card that run() replaces straight away.
    source.insert("t6200");
    cold();
    timed_load(source, "load, the fixture's own card, cold");
}

int run(Source& source, const fs::path& self) {
    // Only the in-process card can take fault rules, so the hostile loads are skipped through
    // pcscd.
    if (auto* inproc = dynamic_cast<InprocSource*>(&source)) hostile_bundles(*inproc);
    if (!source.insert("t6200")) {
        std::printf("no card in the reader\n");
        return 1;
    }
    timed_load(source, "construction + load, cold");
    if (dynamic_cast<PcscdSource*>(&source)) {
        // Another process loads the card once, which leaves the entry this one starts from.
        fs::remove_all(fs::path(std::getenv("OG_REGISTRY_MACHINE")));
        fs::remove_all(fs::path(std::getenv("OG_REGISTRY_USER")));
        // Single quotes keep a path with spaces whole for the shell; the child inherits the
        // registry environment, so its entry lands in the trees this process reads.
        const std::string cmd = "'" + self.string() + "' load";
        if (std::system(cmd.c_str()) != 0) std::printf("the loading process failed\n");
    }
    timed_load(source, "construction + load, warm");

    auto t = load(source);
    if (!t || !login(t)) {
        std::printf("login failed\n");
        return 1;
    }
    CryptoParams pkcs1;
    pkcs1.padding = crypto::Padding::RSASSA_PKCS_15;
    pkcs1.hash = crypto::Hash::SHA_256;
    // Qualified through PIVCard; std::get throws if the object is not a private key.
    sign_latency(std::get<PrivateKey>(t->PIVCard::object_from_id(static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY))), pkcs1,
                 Bytes{'m'}, "sign RSA-2048 (9A, PKCS #1 v1.5)");
    auto ec = generic(t, 3).import_keypair(p256());
    // The P-256 signature is only timed when the import succeeded.
    if (ec)
        sign_latency(ec->private_key, CryptoParams{}, Bytes(32, 0x5A), "sign P-256 (imported, raw digest)");
    timed_import(source, t, 2, "plain RSA-2048 import");
    // The token is dropped before its card is replaced.
    t.reset();

    if (!source.insert("t6200-fips")) return 1;
    auto fips = load(source);
    if (!fips || !login(fips)) {
        std::printf("FIPS card: login failed\n");
        return 1;
    }
    // Two imports on the same card; the labels set the first, which makes a new SKI key, apart
    // from the second.
    timed_import(source, fips, 2, "FIPS RSA-2048 import (new SKI key)");
    timed_import(source, fips, 4, "FIPS RSA-2048 import");
    return 0;
}

} // namespace
} // namespace og::bench

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const std::string mode = argc > 1 ? argv[1] : "";
    // The child run by run(): it inserts nothing and loads whatever card is already in the reader.
    // The temporary source stops no simulator, since none was started; exit 0 only when a token
    // was made.
    if (mode == "load") return og::bench::load(*std::make_unique<og::bench::PcscdSource>(fs::temp_directory_path())) ? 0 : 1;
    if (mode != "inproc" && mode != "pcscd") {
        std::fprintf(stderr, "usage: og_bench_t6200 inproc|pcscd\n");
        // Exit 2 for a usage error, 1 for a failed run.
        return 2;
    }
    og::bench::TempDir dir("og-bench-t6200");
    if (!dir.ok()) return 1;
    const fs::path root = dir.path();
    og::bench::set_registry_env(root);
    int rc = 0;
    {
        std::unique_ptr<og::bench::Source> source;
        if (mode == "inproc")
            source = std::make_unique<og::bench::InprocSource>();
        else
            source = std::make_unique<og::bench::PcscdSource>(root);
        std::printf("T6200 card, %s\n", mode.c_str());
        // The resolved path of this binary, so the pcscd run can start itself again with "load".
        rc = og::bench::run(*source, fs::canonical("/proc/self/exe"));
    }
    dir.remove();
    return rc;
}
