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
    static inline const Bytes CACHE_FRESHNESS_OID{0x02, 0xF7};
    static inline const Bytes FRESHNESS_TAG{0xD6};
    static inline const Bytes UNLOCK_CODE_OID{0x02, 0xFD};
    static inline const Bytes CACHED_ACA_DATA_TAG{0x5F, 0xC1, 0x43};
    static inline const Bytes CACHED_GCPKI_DATA_TAG{0x5F, 0xC4, 0x41};
    static inline const Bytes STRUCTURES_KEY_PREFIX{0xFD};
    static inline const Bytes CACHE_SUFFIX{0x54, 0x39, 0x36, 0x4B};  // "T96K"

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

    // --- containers: a T-buffer of tags and lengths indexing a V-buffer of values ---
    // The content of the selected container's buffer, without its length prefix.
    Ret<Bytes> read_object_buffer(v27::BufferType type, uint64_t size);
    // The container's structure, from the applet data cache when it holds it (unless
    // `from_card`); what is read with values goes into that cache.
    Ret<asn1::DERTLVMap> read_object_structures(const Bytes& aid, const Bytes& oid, uint64_t tags_size,
                                                uint64_t values_size, bool from_card = false);
    Ret<void> write_object_buffer(v27::BufferType type, const Bytes& data);
    // Writes so that a write cut off at any command leaves the old structure (when the new
    // one only appends to `old`) or an empty container, never tags over the wrong values.
    Ret<void> write_object_structures(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure,
                                      const std::optional<asn1::DERTLVMap>& old = std::nullopt);
    // Reads, merges `new_tags` (an empty value removes its tag) and writes; a failed read
    // writes nothing, and a result larger than the buffers is refused before any command.
    Ret<asn1::DERTLVMap> update_object_structures(const Bytes& aid, const Bytes& oid, uint64_t tags_size,
                                                  uint64_t values_size, const asn1::TagValueMap& new_tags);

    // --- card-answer caches and freshness ---
    Ret<void> load_cache();
    void persist_cache();
    Ret<void> wipe_cache() override;
    Ret<Bytes> _cache_freshness() override;
    Ret<void> _update_cache_freshness() override;
    Ret<void> _refresh_token() override;
    virtual void load_objects_from_card();

    // Test access to the caches.
    const asn1::DERTLVMap& applet_cache() const { return applet_data_cache; }
    const asn1::DERTLVMap& aca_cache() const { return aca_data_cache; }

protected:
    // The unlock-code container's values never leave the card's answers: not cached, not logged.
    static bool secret_container(const Bytes& aid, const Bytes& oid);
    void cache_structure(const Bytes& aid, const Bytes& oid, const asn1::DERTLVMap& structure);

    asn1::DERTLVMap applet_data_cache;
    asn1::DERTLVMap aca_data_cache;
    AppletMap applet_map;
    std::optional<bool> known_contactless;
    bool has_piv_ep_applet = false;
};

// The two buffers of a structure, each with its 2-byte little-endian length prefix.
std::pair<Bytes, Bytes> encode_container(const asn1::DERTLVMap& structure);

// "'aid':'id',..." as the logs show an applet list.
std::string applet_list_text(const T52Card::AppletMap& m);

} // namespace og
