#pragma once
// T52Card: a 2.7-generation card driven through its GSC-IS 2.1 card edge. The card's
// access-control applet (ACA) tells it from other cards and lists the card's generic
// container and PKI applets; their containers hold the card's keys and certificates.

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/asn1/tlv.h"
#include "common/ret.h"
#include "middleware/cards/t52/tessarine_v27.h"
#include "middleware/cards/token_sc.h"

namespace og {

class T52Card : public SmartCard {
public:
    using AppletMap = std::unordered_map<Bytes, uint8_t, asn1::BytesHash>;

    static inline const Bytes ACA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
    static inline const Bytes PIV_AID{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
    static inline const Bytes APPLET_RID{0xA0, 0x00, 0x00, 0x00, 0x79};
    static inline const Bytes CARD_DATA_APPLET_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0xFB};
    static inline const Bytes APPLET_LIST_TAG{0x5F, 0xC1, 0x50};
    static inline const Bytes PROPERTIES_KEY{0xFC};
    static constexpr uint8_t ACA_APPLET_ID = 0x1F;

    // The card in the reader as a 2.7-generation card; empty when it is none or cannot
    // be read. Never throws.
    static std::shared_ptr<SmartCard> create(std::shared_ptr<SCReader> reader);
    // Whether the card answers a SELECT of the PIV application with 9000.
    static bool has_piv(std::shared_ptr<SCReader> reader);

    // Throws CardNotDetected when the card gives no serial number.
    T52Card(std::shared_ptr<SCReader> reader, const Bytes& aca_properties);
    ~T52Card() override;

    // --- SmartCard ---
    bool contactless() override;
    std::string_view _class_name() const override { return "class og::T52Card"; }

    // --- applets ---
    Ret<Bytes, SCReader::Error> select_aca();
    Ret<Bytes, SCReader::Error> select_piv();
    Ret<AppletMap> get_applet_list();
    Ret<Bytes> get_applet_aid(uint8_t applet_short_id);
    Ret<v27::GCPKIProperties> get_applet_properties(const Bytes& applet_id);

protected:
    asn1::DERTLVMap applet_data_cache;
    asn1::DERTLVMap aca_data_cache;
    AppletMap applet_map;
    std::optional<bool> known_contactless;
    bool has_piv_ep_applet = false;
};

// "'aid':'id',..." as the logs show an applet list.
std::string applet_list_text(const T52Card::AppletMap& m);

} // namespace og
