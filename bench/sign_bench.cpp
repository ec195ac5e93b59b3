// This module and OpenSC's side by side on one simulated personalised T6200 card in a
// reader of the machine's pcscd, as a standard client uses them:
//
//   1. token construction and the first listing: C_Initialize, the slot list, the token
//      information, a session, and every object with the attributes that
//      `pkcs11-tool --list-objects` reads;
//   2. one C_Login with the user PIN;
//   3. rounds of C_SignInit + C_Sign with the RSA-2048 authentication key
//      (CKM_SHA256_RSA_PKCS) and the P-256 signature key (CKM_ECDSA over a SHA-256
//      digest), with a context-specific login before each signature when the key reports
//      CKA_ALWAYS_AUTHENTICATE.
//
//   og_bench_sign [rounds (default 21)] [other module (default OpenSC's)]
//
// Prints per module: milliseconds (median of the rounds; the first, cold listing apart), on
// our rows their ratio to the other module's,
// signatures per second, and the APDUs the card saw, split into SELECT, VERIFY, GENERAL
// AUTHENTICATE (commands, a chained command counted once, and its exchanges with GET
// RESPONSE apart), GET DATA and other. Starts pcscd through scripts/harness.sh (run it
// under the machine's pcscd lock) and og-cardsim with the "t6200" fixture. Not a test.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_rig.h"
#include "p11/pkcs11.h"
#include "tools/cardsim/journal.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* READER = "Virtual PCD 00 00";
constexpr const char* OPENSC = "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so";
const std::string PIN = "123456";

// APDUs by kind between two points of the journal.
struct Apdus {
    size_t select = 0, verify = 0, general_authenticate = 0, ga_exchanges = 0, get_data = 0, other = 0;
    size_t total() const { return select + verify + ga_exchanges + get_data + other; }
};

class JournalWatch {
public:
    explicit JournalWatch(std::filesystem::path p) : path_(std::move(p)) {}
    size_t mark() const { return commands().size(); }
    Apdus since(size_t from) const {
        const auto all = commands();
        Apdus a;
        bool in_ga = false;  // a GENERAL AUTHENTICATE whose pieces or answer are still coming
        for (size_t i = from; i < all.size(); ++i) {
            const auto& c = all[i];
            if (c.size() < 2) continue;
            const uint8_t ins = c[1];
            if (ins == 0x87) {
                if (!in_ga) ++a.general_authenticate;
                ++a.ga_exchanges;
                in_ga = (c[0] & 0x10) != 0;
                continue;
            }
            if (ins == 0xC0 && i > from && (all[i - 1][1] == 0x87 || all[i - 1][1] == 0xC0) && is_ga_chain(all, i)) {
                ++a.ga_exchanges;
                continue;
            }
            in_ga = false;
            if (ins == 0xA4)
                ++a.select;
            else if (ins == 0x20)
                ++a.verify;
            else if (ins == 0xCB || ins == 0xCA)
                ++a.get_data;
            else
                ++a.other;
        }
        return a;
    }

private:
    // A GET RESPONSE that follows a GENERAL AUTHENTICATE (through other GET RESPONSEs).
    static bool is_ga_chain(const std::vector<og::cardsim::Bytes>& all, size_t i) {
        while (i > 0 && all[i - 1].size() > 1 && all[i - 1][1] == 0xC0) --i;
        return i > 0 && all[i - 1].size() > 1 && all[i - 1][1] == 0x87;
    }
    std::vector<og::cardsim::Bytes> commands() const {
        std::vector<og::cardsim::Bytes> out;
        for (auto& e : og::cardsim::read_journal_file(path_))
            if (e.event.empty()) out.push_back(e.command);
        return out;
    }
    std::filesystem::path path_;
};

struct Figures {
    std::vector<double> ms;
    std::vector<Apdus> apdus;
    void add(double m, const Apdus& a) {
        ms.push_back(m);
        apdus.push_back(a);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
Apdus median(const std::vector<Apdus>& v) {
    if (v.empty()) return {};
    auto pick = [&](size_t Apdus::*field) {
        std::vector<size_t> x;
        for (const auto& a : v) x.push_back(a.*field);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    Apdus m;
    m.select = pick(&Apdus::select);
    m.verify = pick(&Apdus::verify);
    m.general_authenticate = pick(&Apdus::general_authenticate);
    m.ga_exchanges = pick(&Apdus::ga_exchanges);
    m.get_data = pick(&Apdus::get_data);
    m.other = pick(&Apdus::other);
    return m;
}

std::string fmt_ratio(double r) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", r);
    return buf;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The attributes `pkcs11-tool --list-objects` reads, by object class (fetched one by one,
// as it does: a length query, then the value).
const std::map<CK_OBJECT_CLASS, std::vector<CK_ATTRIBUTE_TYPE>> LISTED = {
    {CKO_CERTIFICATE, {CKA_CLASS, CKA_LABEL, CKA_CERTIFICATE_TYPE, CKA_SUBJECT, CKA_ID, CKA_VALUE}},
    {CKO_PUBLIC_KEY,
     {CKA_CLASS, CKA_LABEL, CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS,
      CKA_EC_POINT, CKA_ID, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP, CKA_DERIVE, CKA_LOCAL}},
    {CKO_PRIVATE_KEY,
     {CKA_CLASS, CKA_LABEL, CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_EC_PARAMS, CKA_ID, CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP,
      CKA_DERIVE, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE, CKA_ALLOWED_MECHANISMS}},
};

struct Module {
    explicit Module(std::string n) : name(std::move(n)) {}
    std::string name;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE rsa = 0, ec = 0;
    bool rsa_always = false, ec_always = false;
    double first_listing_ms = 0;
    Apdus first_listing;
    Figures listing, login, rsa_sign, ec_sign;
};

bool load(Module& m, const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    return get && get(&m.f) == CKR_OK && m.f;
}

std::vector<uint8_t> value(Module& m, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    CK_ATTRIBUTE a{t, nullptr, 0};
    if (m.f->C_GetAttributeValue(m.s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    if (m.f->C_GetAttributeValue(m.s, o, &a, 1) != CKR_OK) return {};
    return v;
}
CK_ULONG ulong_value(Module& m, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    auto v = value(m, o, t);
    CK_ULONG u = 0;
    if (v.size() == sizeof u) std::memcpy(&u, v.data(), sizeof u);
    return u;
}

// Initialise, the token of the reader, a session, every object with its listed attributes.
bool open_and_list(Module& m) {
    if (m.f->C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    if (m.f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return false;
    bool found = false;
    for (CK_ULONG i = 0; i < n && !found; ++i) {
        CK_SLOT_INFO si;
        if (m.f->C_GetSlotInfo(ids[i], &si) == CKR_OK && std::memcmp(si.slotDescription, READER, strlen(READER)) == 0) {
            m.slot = ids[i];
            found = true;
        }
    }
    CK_TOKEN_INFO ti;
    if (!found || m.f->C_GetTokenInfo(m.slot, &ti) != CKR_OK) return false;
    if (m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m.s) != CKR_OK) return false;
    if (m.f->C_FindObjectsInit(m.s, nullptr, 0) != CKR_OK) return false;
    std::vector<CK_OBJECT_HANDLE> objs;
    for (;;) {
        CK_OBJECT_HANDLE h[16];
        CK_ULONG got = 0;
        if (m.f->C_FindObjects(m.s, h, 16, &got) != CKR_OK) return false;
        if (got == 0) break;
        objs.insert(objs.end(), h, h + got);
    }
    m.f->C_FindObjectsFinal(m.s);
    for (auto o : objs) {
        const CK_OBJECT_CLASS cls = ulong_value(m, o, CKA_CLASS);
        auto it = LISTED.find(cls);
        if (it == LISTED.end()) {
            (void)value(m, o, CKA_LABEL);
            continue;
        }
        for (auto t : it->second) (void)value(m, o, t);
    }
    return true;
}

bool do_login(Module& m, CK_USER_TYPE who) {
    std::string pin = PIN;
    CK_RV rv = m.f->C_Login(m.s, who, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    return rv == CKR_OK || (who == CKU_USER && rv == CKR_USER_ALREADY_LOGGED_IN);
}

// The RSA-2048 private key whose modulus is that of the given one, and the P-256 key.
bool find_keys(Module& m, const std::vector<uint8_t>& rsa_modulus) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tpl{CKA_CLASS, &cls, sizeof cls};
    if (m.f->C_FindObjectsInit(m.s, &tpl, 1) != CKR_OK) return false;
    CK_OBJECT_HANDLE h[32];
    CK_ULONG n = 0;
    m.f->C_FindObjects(m.s, h, 32, &n);
    m.f->C_FindObjectsFinal(m.s);
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_KEY_TYPE kt = ulong_value(m, h[i], CKA_KEY_TYPE);
        auto always = value(m, h[i], CKA_ALWAYS_AUTHENTICATE);
        const bool pin_always = always.size() == 1 && always[0] == CK_TRUE;
        if (kt == CKK_RSA) {
            auto mod = value(m, h[i], CKA_MODULUS);
            while (!mod.empty() && mod[0] == 0) mod.erase(mod.begin());
            if (mod == rsa_modulus) m.rsa = h[i], m.rsa_always = pin_always;
        } else if (kt == CKK_EC && !m.ec) {
            m.ec = h[i], m.ec_always = pin_always;
        }
    }
    return m.rsa && m.ec;
}

bool sign_once(Module& m, CK_OBJECT_HANDLE key, bool pin_always, CK_MECHANISM_TYPE mech, const std::vector<uint8_t>& in) {
    CK_MECHANISM mm{mech, nullptr, 0};
    if (m.f->C_SignInit(m.s, &mm, key) != CKR_OK) return false;
    if (pin_always && !do_login(m, CKU_CONTEXT_SPECIFIC)) return false;
    std::vector<uint8_t> sig(1024);
    CK_ULONG len = sig.size();
    return m.f->C_Sign(m.s, const_cast<uint8_t*>(in.data()), in.size(), sig.data(), &len) == CKR_OK;
}

// Modulus of the fixture's RSA authentication certificate, through openssl.
std::vector<uint8_t> fixture_modulus() {
    const std::string cmd = "openssl x509 -noout -modulus -in '" + std::string(OG_SOURCE_DIR) +
                            "/tools/cardsim/fixtures/keys/piv-auth-9a.crt.pem'";
    std::vector<uint8_t> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[2048] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string text(buf, n);
    auto eq = text.find('=');
    if (eq == std::string::npos) return out;
    for (size_t i = eq + 1; i + 1 < text.size() && std::isxdigit(text[i]); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// `ratio` is this row's time over the other module's for the same step (printed on our rows).
void print_row(const char* what, const std::string& module, double ms, double other_ms, const Apdus& a,
               bool per_second) {
    const std::string ratio = other_ms > 0 ? fmt_ratio(ms / other_ms) : "";
    std::printf("%-22s %-22s %9.2f %6s %9s %6zu %6zu %5zu/%-5zu %6zu %6zu %6zu\n", what, module.c_str(), ms,
                ratio.c_str(),
                per_second && ms > 0 ? std::to_string(static_cast<int>(1000.0 / ms + 0.5)).c_str() : "-", a.select,
                a.verify, a.general_authenticate, a.ga_exchanges, a.get_data, a.other, a.total());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string other = argc > 2 ? argv[2] : OPENSC;

    // The module's persistent card cache starts empty, so the first listing is a cold one;
    // a registry tree given in the environment (to switch logging on, say) is kept.
    const og::bench::CardRig rig({.fixture = "t6200",
                                  .dir_prefix = "og-bench-sign",
                                  .registry = og::bench::Registry::KEEP_GIVEN,
                                  .settle = 500ms,
                                  .stop_harness = true});
    const std::filesystem::path journal = rig.journal();
    int rc = 1;
    const auto modulus = fixture_modulus();
    std::vector<uint8_t> data(1000, 0x5A), digest(32, 0xA5);
    if (!rig.ok()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
    } else {
        JournalWatch jw(journal);
        Module ours{"tessarine"}, theirs{std::filesystem::path(other).filename().string()};
        bool ok = load(ours, std::string(OG_BUILD_DIR) + "/libtessarine-pkcs11.so") && load(theirs, other);
        for (Module* m : {&ours, &theirs}) {
            if (!ok) break;
            // Listings: the first (cold) apart, then rounds of initialise-list-finalise.
            for (int i = 0; ok && i <= rounds; ++i) {
                const size_t mark = jw.mark();
                auto t0 = Clock::now();
                ok = open_and_list(*m);
                const double ms = ms_since(t0);
                if (i == 0)
                    m->first_listing_ms = ms, m->first_listing = jw.since(mark);
                else
                    m->listing.add(ms, jw.since(mark));
                if (i < rounds) m->f->C_Finalize(nullptr);
            }
            if (!ok) {
                std::fprintf(stderr, "%s: listing failed\n", m->name.c_str());
                break;
            }
            size_t mark = jw.mark();
            auto t0 = Clock::now();
            ok = do_login(*m, CKU_USER);
            m->login.add(ms_since(t0), jw.since(mark));
            if (!ok || !find_keys(*m, modulus)) {
                std::fprintf(stderr, "%s: login or key search failed (rsa=%lu ec=%lu)\n", m->name.c_str(), m->rsa,
                             m->ec);
                ok = false;
                break;
            }
            for (int i = 0; ok && i < rounds; ++i) {
                mark = jw.mark();
                t0 = Clock::now();
                ok = sign_once(*m, m->rsa, m->rsa_always, CKM_SHA256_RSA_PKCS, data);
                m->rsa_sign.add(ms_since(t0), jw.since(mark));
                mark = jw.mark();
                t0 = Clock::now();
                ok = ok && sign_once(*m, m->ec, m->ec_always, CKM_ECDSA, digest);
                m->ec_sign.add(ms_since(t0), jw.since(mark));
            }
            if (!ok) std::fprintf(stderr, "%s: a signature failed\n", m->name.c_str());
            m->f->C_Finalize(nullptr);
        }
        if (ok) {
            std::printf("Simulated T6200 (fixture t6200) in %s through pcscd; %d rounds; medians\n", READER, rounds);
            std::printf("%-22s %-22s %9s %6s %9s %6s %6s %11s %6s %6s %6s\n", "step", "module", "ms", "ratio",
                        "per s", "SELECT", "VERIFY", "GA cmd/exch", "GETDAT", "other", "APDUs");
            // Our row carries the ratio to the other module's row of the same step.
            auto rows = [&](const char* ours_what, const char* theirs_what, auto ms_of, auto apdus_of, bool per_s) {
                const double a = ms_of(ours), b = ms_of(theirs);
                print_row(ours_what, ours.name, a, b, apdus_of(ours), per_s);
                print_row(theirs_what, theirs.name, b, 0, apdus_of(theirs), per_s);
            };
            rows("first listing (cold)", "first listing (cold)", [](Module& m) { return m.first_listing_ms; },
                 [](Module& m) { return m.first_listing; }, false);
            rows("init + listing", "init + listing", [](Module& m) { return median(m.listing.ms); },
                 [](Module& m) { return median(m.listing.apdus); }, false);
            rows("C_Login", "C_Login", [](Module& m) { return median(m.login.ms); },
                 [](Module& m) { return median(m.login.apdus); }, false);
            rows(ours.rsa_always ? "RSA-2048 sign (+ctx)" : "RSA-2048 sign",
                 theirs.rsa_always ? "RSA-2048 sign (+ctx)" : "RSA-2048 sign",
                 [](Module& m) { return median(m.rsa_sign.ms); }, [](Module& m) { return median(m.rsa_sign.apdus); },
                 true);
            rows(ours.ec_always ? "P-256 ECDSA (+ctx login)" : "P-256 ECDSA",
                 theirs.ec_always ? "P-256 ECDSA (+ctx login)" : "P-256 ECDSA",
                 [](Module& m) { return median(m.ec_sign.ms); }, [](Module& m) { return median(m.ec_sign.apdus); },
                 true);
            rc = 0;
        }
    }
    return rc;
}
