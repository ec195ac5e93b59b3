// A whole card family over card answers taken from the input: the simulator card of the
// family's fixture sits in an in-process reader, and the input replaces some of its answers.
// One run detects the card, loads its objects, asks every object for every PKCS#11
// attribute, builds the diagnostics, logs in with the fixture's PIN and signs with every
// private key. Built once per family (OG_FUZZ_FIXTURE names the fixture).
//
// With OG_FUZZ_CACHE the input instead fixes what the card answers to some commands for
// good (the card stays consistent), and a second card object, made after the first one
// has filled the registry cache, must read back exactly what the first one read from the
// card.
//
// Input (answers): a series of records, each a two-byte big-endian command number, a
// two-byte data length, the two status bytes and the data; the command of that number (from
// the detection on, counting every command) gets this answer instead of its own.
// Input (cache): a family byte (which fixture), then records of an instruction byte, a
// one-byte length and that many leading bytes of the command data to match, a two-byte data
// length, the two status bytes and the data; every matching command gets this answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/stringutil.h"
#include "middleware/api/token.h"
#include "middleware/cards/card_factory.h"
#include "middleware/reader/screader.h"
#include "p11/p11_name_tables.h"
#include "p11/p11object.h"
#include "fuzz/fuzz_rig.h"
#include "support/inproc/inproc_pcsc.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/state.hpp"

namespace {

constexpr const char* READER = "Fuzz Reader 00";
constexpr unsigned MAX_RECORDS = 64;

#ifdef OG_FUZZ_CACHE
const char* const FIXTURES[] = {"t6200", "t4100", "t52-typical", "dadi27", "typical"};
#else
const char* const FIXTURES[] = {OG_FUZZ_FIXTURE};
#endif

struct Rig : og::fuzz::CardRig {
    std::shared_ptr<og::SCReader> reader;
};
Rig* rig = nullptr;

using og::fuzz::be16;

std::shared_ptr<og::cardsim::Card> fresh_card(size_t fixture) {
    return og::fuzz::fresh_card(rig->backend, READER, rig->fixtures.at(fixture));
}

void fresh_registry() { og::fuzz::empty_registry(rig->registry); }

std::string describe(const og::ObjectVariant& o) {
    std::string out = og::as_Object(o).uuid() + "|" + og::as_Object(o).label() + "|";
    og::p11::P11Object p11(o);
    for (const auto& entry : og::p11::names_impl::CKA_NAMES) {
        auto a = p11.attribute(entry.value);
        out += fmt::format("{}:{};", entry.value, a && a->value() ? og::hex_encode(*a->value()) : std::string("-"));
    }
    return out;
}

// Everything a user of the token sees of it, as text; signs with every private key after
// a login when `use` is set.
std::string exercise(const std::shared_ptr<og::Token>& token, bool use) {
    std::string seen;
    for (const auto& o : token->objects()) seen += describe(o) + "\n";
    (void)token->diagnostics();
    if (!use) return seen;
    for (const auto& o : token->objects())
        if (const auto* role = std::get_if<og::Role>(&o); role && role->is_default()) {
            (void)role->authenticate(og::AuthData{og::AuthData::Type::PIN, og::Bytes{'1', '2', '3', '4', '5', '6'}});
            break;
        }
    for (const auto& o : token->objects())
        if (const auto* key = std::get_if<og::PrivateKey>(&o)) {
            const auto alg = key->alg_info();
            const size_t n = alg.size > 0 && alg.size <= 512 ? alg.size : 32;
            (void)key->sign(og::CryptoParams{}, og::Bytes(n, 0x01));
        }
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rig = new Rig;
    if (!rig->start(READER, FIXTURES)) return 1;
    rig->backend.insert_card(READER, std::make_shared<og::cardsim::Card>(rig->fixtures.front()));
    rig->reader = og::fuzz::reader_named(READER);
    return rig->reader ? 0 : 1;
}

#ifndef OG_FUZZ_CACHE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fresh_registry();
    auto card = fresh_card(0);
    og::fuzz::add_numbered_answers(*card, data, data + size, MAX_RECORDS);
    if (auto token = og::create_token(rig->reader, true)) (void)exercise(token, true);
    return 0;
}

#else

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fresh_registry();
    auto card = fresh_card(data[0] % rig->fixtures.size());
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    for (unsigned i = 0; i < MAX_RECORDS && end - p >= 2; ++i) {
        og::cardsim::FaultRule answer;
        answer.action = og::cardsim::FaultRule::Action::Reply;
        answer.ins = p[0];
        const size_t prefix = std::min<size_t>(p[1], static_cast<size_t>(end - p - 2));
        answer.data_prefix = og::cardsim::Bytes(p + 2, p + 2 + prefix);
        p += 2 + prefix;
        if (end - p < 4) break;
        const size_t n = be16(p);
        answer.sw = static_cast<uint16_t>(be16(p + 2));
        p += 4;
        const size_t take = std::min(n, static_cast<size_t>(end - p));
        answer.data.assign(p, p + take);
        p += take;
        answer.times = 0;  // the card answers so every time: both card objects see one card
        card->add_fault(std::move(answer));
    }
    std::string first;
    if (auto token = og::create_token(rig->reader, true)) first = exercise(token, false);
    std::string second;
    if (auto token = og::create_token(rig->reader, true)) second = exercise(token, false);
    // The second card object reads what the first one cached: it must see the same card.
    if (first != second) {
        fprintf(stderr, "cache read back differently:\n--- first\n%s--- second\n%s", first.c_str(), second.c_str());
        abort();
    }
    return 0;
}

#endif
