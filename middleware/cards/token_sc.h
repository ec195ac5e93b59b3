#pragma once
// The smart-card base of every card class: a Token on a card in one PC/SC reader. It
// reads what any card tells without knowing its applets (ATR, GlobalPlatform data, a
// serial number and the card UUID derived from it), caches the selected application,
// maps token transactions onto reader transactions, and describes itself as JSON.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ret.h"
#include "middleware/api/token.h"
#include "middleware/reader/apdu.h"
#include "middleware/reader/screader.h"

namespace og {

// SELECT by name: 00 A4 04 00, the AID, Le 00.
APDU select_apdu(const Bytes& aid);

class SmartCard : public Token {
public:
    SmartCard(std::shared_ptr<SCReader> reader, const Token::Info& info);
    ~SmartCard() override;

    // --- Token ---
    std::string diagnostics() override;
    Info _info() const override;
    Ret<void> _begin_transaction() override;
    Ret<void> _end_transaction() override;
    uint64_t _card_use_mark() override;

    // --- new virtual operations ---
    virtual bool contactless();
    virtual nlohmann::json _diagnostics();
    // The card class's name as diagnostics show it ("class og::T6200Card"); every card
    // class names itself, so no compiler-specific type name reaches a document.
    virtual std::string_view _class_name() const { return "class og::SmartCard"; }

    // --- application selection ---
    // Sends SELECT only when another application is current or the card may have been
    // used elsewhere since.
    Ret<Bytes, SCReader::Error> select_app(const Bytes& aid);
    Ret<Bytes, SCReader::Error> reselect_app(const Bytes& aid);
    void set_currently_selected_app(const Bytes& aid);
    void deselect_current_app();
    // select_app of the named applet; a failure is logged ("Can't select the <name> applet: ...")
    // and answers COMMUNICATION_ERROR.
    Ret<void> select_app_logged(const Bytes& aid, std::string_view name);

    // One command; any status but 9000 becomes an Error.
    Ret<Bytes> call_apdu(const APDU& apdu);

    // A raw operation the card performs, and the host-side variants built over it.
    void add_native_mechanism(const AlgorithmInfo& alg);

    // --- slot contents ---
    // Destroys a slot's private key, public key and certificate in that order; one that is
    // already gone is no failure.
    static Ret<void> destroy_contents(Slot::Contents& contents);
    // The SubjectPublicKeyInfo and algorithm of a DER certificate; INVALID_DATA, logged, when
    // it does not parse.
    static Ret<std::pair<Bytes, AlgorithmInfo>> certificate_key(const Bytes& der);

    // --- GlobalPlatform data and serial number ---
    Ret<void> select_card_manager();
    Ret<Token::Info::GPData> read_gp_data();
    Ret<Bytes> compute_serial_number(std::optional<Bytes> atr, const Token::Info::GPData& gp_data);

    Token::Info info;
    std::shared_ptr<SCReader> reader;
    Bytes currently_selected_app;
    Bytes select_response;
    // The reader's count of external accesses when the current application was selected.
    uint64_t selection_accesses = 0;

    // --- freshness of the card's cache-freshness value ---
    // Whether the card may have been used elsewhere since its freshness value was last read
    // from it (never read: true). `seen` gets the reader's access count to record with
    // freshness_read once the value has been read. Like the selection, this compares a
    // snapshot, so an access that another question of the token noticed first still counts.
    bool freshness_suspect(uint64_t& seen);
    void freshness_read(uint64_t seen) { freshness_accesses = seen; }
    std::optional<uint64_t> freshness_accesses;
};

// Diagnostics JSON of the token records.
void to_json(nlohmann::json& j, const Token::Info& info);
void to_json(nlohmann::json& j, const Token::Info::GPData& gp);

} // namespace og
