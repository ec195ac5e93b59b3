// T52Card key generation and key import into generic slots: the card's GENERATE KEY and the
// PUT KEY chain, then the public key (modulus) and the slot's MSCUID in its container and
// the slot's records read back as a load of the card makes them.

#include "middleware/cards/t52/token_t52.h"

#include <algorithm>
#include <exception>

#include <cryptopp/filters.h>

#include "common/compression.h"
#include "common/logging.h"
#include "middleware/cards/tessarine/tessarine.h"
#include "middleware/crypto/x509_min.h"
#include "middleware/cards/tessarine/token_tessarine.h"
#include "middleware/crypto/crypto_rsakey.h"

namespace og {

namespace {

// Certificate ids for generic slots are this base plus the slot number, so slot 2 gives
// certificate id 5.
constexpr int GENERIC_CERT_1 = 3;
// Certificate ids for CA slots are this base plus the slot number, so slot 1 gives certificate id
// 20.
constexpr int CA_CERT_1 = 19;
// Container tag of the stored modulus; both key generation and key import write it next to the
// MSCUID.
const Bytes TAG_PUBLIC_KEY{0x68};
const Bytes TAG_MSCUID{0x72};
// The only public exponent an imported key may have, since containers keep the modulus alone.
const CryptoPP::Integer F4(65537L);

// Keeps the reader's code and message, so a failed select reaches the caller unchanged.
Error from_reader(const SCReader::Error& e) { return Error(e.code, e.message); }

using crypto::der_of;

// The modulus as the card's containers keep it: shortest big-endian form, byte-reversed.
Bytes reversed_modulus(const CryptoPP::Integer& n) {
    // The minimal size drops leading zero bytes, so a 2048-bit modulus gives 256 bytes.
    // extract_der_pubkey reverses the result back to big-endian before it rebuilds the key.
    Bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace

// Only builds the command chain; nothing is sent here. The caller must select the slot's object
// first and then send the commands in order.
Ret<std::vector<APDU>> T52Card::PUT_KEY(const Bytes& der_private_key) {
    // The commands carry the key's components: neither they nor the result reach a log.
    OG_FUNC_MASKED(log::MIDDLEWARE, og::log::impl::masked);
    // A private key that cannot be read as an RSA CRT key fails before any command is built.
    auto key = crypto::rsa_crt_key(der_private_key);
    if (!key) return key.error();
    // The vector's order is the order of sending. The coefficient goes last, even though its tag
    // is lower than the exponents' tags.
    const std::vector<std::pair<uint8_t, const Bytes*>> order{{0xA4, &key->prime1},
                                                              {0xA5, &key->prime2},
                                                              {0xA7, &key->exponent1},
                                                              {0xA8, &key->exponent2},
                                                              {0xA6, &key->coefficient}};
    std::vector<APDU> out;
    // With five components, commands 1 to 4 carry P1 0x80, meaning more follows. The fifth carries
    // 0x00, which ends the chain, and each command expects up to 256 bytes back.
    for (size_t i = 0; i < order.size(); ++i) {
        auto encoded = TessarineCard::encode_component(*order[i].second, order[i].first, 0x00);
        // One component that fails to encode drops the whole chain, so no partial key is ever
        // returned.
        if (!encoded) return encoded.error();
        // Chaining is told by P1 alone; the class byte stays 80.
        out.emplace_back(0x80, 0xD8, i + 1 < order.size() ? 0x80 : 0x00, 0x00, *encoded, 256);
    }
    return out;
}

// The pointer refers into object_infos. Callers therefore copy aid and oid out of it before they
// change that map.
const T52Card::ObjectInfo* T52Card::slot_record(const Slot& slot) const {
    auto it = object_infos.find(ObjectVariant(slot));
    return it == object_infos.end() ? nullptr : &it->second;
}

// Common tail of generation and import. It drops the stale certificate and public-key records and
// the applet's cached data. If the container was written, it then reads the container back, caches
// the new public key and lists the slot again.
Ret<KeyPair> T52Card::settle_key_change(const Slot& slot, const Ret<void>& container_written,
                                        const Bytes& public_der) {
    // Callers have already found this record, so it is not checked again here.
    const ObjectInfo* record = slot_record(slot);
    // Copied because the erase calls and the relisting below change object_infos.
    const Bytes aid = record->aid;
    const Bytes oid = record->oid;
    // All three objects must be related to the slot. Without them the result is INTERNAL_ERROR,
    // raised before anything is erased.
    auto bundle = related(slot);
    if (!bundle || !bundle->certificate || !bundle->public_key || !bundle->private_key)
        return Error(Error::Code::INTERNAL_ERROR, fmt::format("No key objects for slot {}", slot));
    // The private key's record stays until relist_key_slot replaces it.
    object_infos.erase(ObjectVariant(*bundle->certificate));
    object_infos.erase(ObjectVariant(*bundle->public_key));
    // The applet's cached properties, public key and container describe the old key.
    applet_data_cache.erase(asn1::encode_to_tag(aid));
    if (!container_written) {
        // The cleared cache is persisted even on failure, so a later load does not see data for
        // the old key.
        persist_cache();
        return container_written.error();
    }
    auto props = get_applet_properties(aid);
    if (!props) return props.error();
    // The slot's key object is looked up by oid among the applet's PKI objects; if it is missing,
    // the result is NOT_FOUND.
    auto key = props->pki_objects.find(oid);
    if (key == props->pki_objects.end())
        return Error(Error::Code::NOT_FOUND, fmt::format("The card no longer lists the key of slot {}", slot));
    // The container is read with the tag and value sizes the card now reports for the key object.
    auto structure = read_object_structures(aid, oid, key->second.tags_size, key->second.values_size);
    if (!structure) return structure.error();
    // Filed before relisting, so a later get_der_pubkey_from_card for this aid and oid returns it
    // without a card round trip.
    cache_public_key(aid, oid, public_der);
    // Success needs both a successful load and a private-key record present again afterwards.
    if (!relist_key_slot(slot, key->second, *structure) || !object_infos.count(ObjectVariant(*bundle->private_key)))
        return Error(Error::Code::INVALID_DATA, fmt::format("The new key of slot {} does not read back", slot));
    return KeyPair{*bundle->public_key, *bundle->private_key};
}

// Drops the records of every related object that exists, then loads the slot again from the given
// structure. The cache is persisted whatever the load returns.
bool T52Card::relist_key_slot(const Slot& slot, const v27::PKIObjectProperties& key, const asn1::DERTLVMap& structure) {
    const ObjectInfo* record = slot_record(slot);
    auto bundle = related(slot);
    if (!record || !bundle) return false;
    const Bytes aid = record->aid;
    const Bytes oid = record->oid;
    // Without a stored index the slot number minus one is used, so slot 3 gives index 2.
    const uint64_t slot_index = record->slot_index.value_or(uint64_t(*slot_number(slot) - 1));
    if (bundle->certificate) object_infos.erase(ObjectVariant(*bundle->certificate));
    if (bundle->public_key) object_infos.erase(ObjectVariant(*bundle->public_key));
    if (bundle->private_key) object_infos.erase(ObjectVariant(*bundle->private_key));
    // The records were erased before this call, so a failed load leaves the slot with no key or
    // certificate records.
    const bool loaded = load_key_slot(slot, aid, oid, key, structure, slot_index);
    persist_cache();
    return loaded;
}

Ret<KeyPair> T52Card::_generate_keypair(const Slot& slot, AlgorithmInfo alg) {
    OG_FUNC(log::MIDDLEWARE, slot, alg);
    const ObjectInfo* record = slot_record(slot);
    if (!record) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown slot {}", slot);
        return Error(Error::Code::NOT_FOUND);
    }
    if (!is_generic_slot(slot))
        return Error(Error::Code::UNSUPPORTED, fmt::format("Generating keypair in slot {} is not supported", slot));
    // Only the algorithm itself is compared, so the requested algorithm must be the one the slot
    // already records.
    if (!record->alg_info) return Error(Error::Code::UNSUPPORTED);
    if (record->alg_info->alg != alg.alg)
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Algorithm {} is not supported, only {} is", alg, *record->alg_info));
    const Bytes aid = record->aid;
    const Bytes oid = record->oid;
    // The order matters: GENERATE KEY acts on the object selected in the selected applet.
    if (auto s = select_app(aid); !s) return from_reader(s.error());
    auto sent = call_apdu(v27::GC_SELECT_OBJECT(oid));
    if (!sent) return sent.error();
    sent = call_apdu(v27::PKI_GENERATE_KEY());
    if (!sent) return sent.error();
    const Bytes& answer = *sent;

    Bytes public_der, modulus;
    try {
        // A missing template or missing tag gives an error result. A throwing lookup is handled by
        // the catch clauses below.
        const auto parsed = parse_public_key(answer);
        if (!parsed) {
            auto text = fmt::format("GENERATE_ASYMMETRIC_KEYPAIR response could not be parsed: {}", answer);
            OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
            return Error(Error::Code::COMMUNICATION_ERROR, text);
        }
        auto key = crypto::rsa_public_key(parsed->exponent, parsed->modulus);
        if (!key) return Error(Error::Code::COMMUNICATION_ERROR, key.error().message);
        public_der = der_of(**key);
        const Bytes& n = parsed->modulus;
        // The answer's modulus is big-endian. Leading zero bytes are dropped before reversal, so
        // an answer starting 00 C3 stores C3 as its last byte.
        modulus = reversed_modulus(CryptoPP::Integer(n.data(), n.size()));
    } catch (const std::out_of_range& e) {
        auto text = fmt::format(
            "GENERATE_ASYMMETRIC_KEYPAIR response ({}) missing a required tag (one of 0x81, 0x82, 0x86): {}", answer,
            e.what());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, text);
    } catch (const std::exception& e) {
        auto text = fmt::format("Could not DER-TLV (or CryptoPP) decode GENERATE_ASYMMETRIC_KEYPAIR response ({}): {}",
                                answer, e.what());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, text);
    }

    // Only the low byte of the key spec is kept. It is set in memory before the write, and it
    // stays set if the write fails.
    object_infos.at(ObjectVariant(slot)).mscuid.key_spec = static_cast<uint8_t>(alg.to_keyspec() & 0xFF);
    // A new key replaces everything the container held (certificate, labels).
    asn1::DERTLVMap structure;
    // The new structure holds just these two entries.
    structure.set(TAG_PUBLIC_KEY, modulus);
    structure.set(TAG_MSCUID, slot_record(slot)->mscuid.encode());
    // The write result is passed in rather than checked here, so stale records are dropped even
    // when the write fails.
    return settle_key_change(slot, write_object_structures(aid, oid, structure), public_der);
}

Ret<KeyPair> T52Card::_import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) {
    OG_FUNC(log::MIDDLEWARE, slot, og::log::impl::masked);
    const ObjectInfo* record = slot_record(slot);
    if (!record) return Error(Error::Code::NOT_FOUND, fmt::format("Unknown slot {}", slot));
    if (!is_generic_slot(slot))
        return Error(Error::Code::UNSUPPORTED, fmt::format("Importing keypair for slot {} is not supported", slot));
    // Only RSA-2048 is accepted, whatever algorithm the slot records.
    if (pair.algorithm.alg != crypto::Alg::RSA_2048)
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Importing keypair for {} algorithm is not supported", pair.algorithm));
    Bytes modulus, public_der;
    try {
        // A malformed public key throws here and is caught below as INVALID_DATA.
        const auto key = crypto::rsa_public_key_from_der(pair.public_key);
        // The container keeps the modulus alone and the card's key shows 65537: any other
        // exponent would present a public key that does not match the private one.
        if (key.GetPublicExponent() != F4) {
            auto text = fmt::format("Public exponent {} is not supported, only 65537 is",
                                    std::string(CryptoPP::IntToString(key.GetPublicExponent())));
            OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
            return Error(Error::Code::UNSUPPORTED, text);
        }
        modulus = reversed_modulus(key.GetModulus());
        public_der = der_of(CryptoPP::RSA::PublicKey(key));
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid public key {}, error when importing: {};", pair.public_key, e.what());
        return Error(Error::Code::INVALID_DATA, "Failed getting RSA modulus.");
    }
    if (modulus.empty() || public_der.empty()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid public key {}, modulus or DER encoding is empty", pair.public_key);
        return Error(Error::Code::INVALID_DATA, "Failed getting RSA modulus or DER encoding.");
    }
    // The private key is turned into commands before any card traffic, so a bad private key fails
    // with nothing sent.
    auto commands = PUT_KEY(pair.private_key);
    if (!commands) return commands.error();
    const Bytes aid = record->aid;
    const Bytes oid = record->oid;
    // The sizes are copied while the record pointer is still known to be valid.
    const uint64_t tags_size = record->tags_size;
    const uint64_t values_size = record->values_size;
    if (auto s = select_app(aid); !s) return from_reader(s.error());
    auto sent = call_apdu(v27::GC_SELECT_OBJECT(oid));
    if (!sent) return sent.error();
    // Set before the key is sent, so a failed command leaves this in-memory change behind.
    object_infos.at(ObjectVariant(slot)).mscuid.key_spec = static_cast<uint8_t>(pair.algorithm.to_keyspec() & 0xFF);
    // Commands go out in order, and the first failure stops the chain. The commands already sent
    // are not undone.
    for (const auto& command : *commands) {
        auto answer = call_apdu(command);
        if (!answer) return answer.error();
    }
    const asn1::TagValueMap entries{{TAG_PUBLIC_KEY, modulus}, {TAG_MSCUID, slot_record(slot)->mscuid.encode()}};
    auto updated = update_object_structures(aid, oid, tags_size, values_size, entries);
    // Only success or failure is passed on; settle_key_change reads the container again itself.
    return settle_key_change(slot, updated ? Ret<void>() : Ret<void>(updated.error()), public_der);
}

Ret<Certificate> T52Card::_import_certificate(const Slot& slot, const Bytes& der) {
    OG_FUNC(log::MIDDLEWARE, slot, der);
    const ObjectInfo* found = slot_record(slot);
    // A record without a slot index is treated as not found, because the CA tag below is derived
    // from that index.
    if (!found || !found->slot_index) return Error(Error::Code::NOT_FOUND);
    ObjectInfo& record = object_infos.at(ObjectVariant(slot));
    std::optional<AlgorithmInfo> alg;
    // An undecodable certificate leaves alg empty and is still written.
    try {
        alg = AlgorithmInfo::from_x509_cert(crypto::X509Certificate(der));
    } catch (const std::exception& e) {
        // The card keeps what it is given; only the key records need the algorithm.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to decode imported certificate: {}", e.what());
    }
    asn1::TagValueMap entries;
    int certificate_id = 0;
    if (is_generic_slot(slot)) {
        // The key spec is set only when it is still zero, so the value left by generation or
        // import is kept.
        if (alg && record.mscuid.key_spec == 0) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Setting key spec for slot {}; cert says {}", slot, unsigned(alg->usage));
            record.mscuid.key_spec = static_cast<uint8_t>(alg->to_keyspec() & 0xFF);
        }
        entries = {{Bytes{0x70}, gzip_compress(der)}, {Bytes{0x71}, Bytes{0x01}}, {TAG_MSCUID, record.mscuid.encode()}};
        certificate_id = GENERIC_CERT_1 + *slot_number(slot);
    } else if (is_ca_slot(slot)) {
        // Only the low byte of the index is used: index 3 gives tag 0xC3. This is the tag
        // extract_cert_props reads.
        const uint8_t tag = static_cast<uint8_t>(0xC0 | (*record.slot_index & 0xFF));
        entries = {{Bytes{tag}, tessarine::pack_certificate_bundle(der, record.mscuid.id,
                                                                   tessarine::PropertyBundleCompression::MARKER)}};
        certificate_id = CA_CERT_1 + *slot_number(slot);
    } else {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown slot type for {}", slot);
        return Error(Error::Code::UNSUPPORTED);
    }
    // On success this holds the container's updated structure, which is used below.
    auto written = update_object_structures(record.aid, record.oid, record.tags_size, record.values_size, entries);
    if (!written) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to update cert buffer: {}", written.error());
        return written.error();
    }
    const Certificate certificate(std::static_pointer_cast<Token>(shared_from_this()), certificate_id);
    // A generic slot whose certificate algorithm is known is relisted as a load would list it.
    // Other cases build the certificate record by hand below.
    if (is_generic_slot(slot) && alg) {
        // The slot's keys and certificate as a new load of the card lists them.
        if (auto props = get_applet_properties(record.aid)) {
            auto key = props->pki_objects.find(record.oid);
            if (key != props->pki_objects.end() && relist_key_slot(slot, key->second, *written)) return certificate;
        }
        // Reached when the properties, the key object or the relisting fail, even though the card
        // already holds the certificate.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "The certificate of slot {} was written but does not read back", slot);
        return Error(Error::Code::INVALID_DATA, fmt::format("The certificate of slot {} does not read back", slot));
    }
    // CA slots, and generic slots whose certificate did not decode, get a hand-built record.
    ObjectInfo cert_record;
    cert_record.uuid = object_uuid(certificate, der);
    cert_record.alg_info = alg;
    cert_record.contents = der;
    cert_record.structure = *written;
    cert_record.aid = record.aid;
    cert_record.oid = record.oid;
    cert_record.tags_size = record.tags_size;
    cert_record.values_size = record.values_size;
    cert_record.slot = slot;
    // Any earlier record for this certificate is replaced. The related public key is then rebuilt
    // from the certificate, and a failure there does not fail the import.
    object_infos.insert_or_assign(certificate, cert_record);
    (void)synthesise_public_key_from_certificate(certificate);
    return certificate;
}

} // namespace og
