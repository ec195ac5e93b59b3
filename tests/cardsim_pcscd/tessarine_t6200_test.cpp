// The simulated generation-4 Tessarine card (T6200) through the real pcscd, with raw APDUs:
// the access-control applet, the shared PIN, XAUTH, credentials, the PIV extensions, key import,
// secure key injection, removal and saved state. Cryptography is checked with OpenSSL here.
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>

#include "family_card.h"
#include "support/temp_dir.h"

namespace og::cardsim::family_test {
namespace {

using test::Simulator;

const Bytes ACA = h("A0000000791000");
const Bytes PIV = h("A000000308000010000100");
const Bytes XAUTH_KEY = h("000102030405060708090A0B0C0D0E0F");

Bytes pin_field(const std::string& pin) {
  Bytes f = text(pin);
  f.resize(8, 0xFF);
  return f;
}

Bytes aca_verify(const std::string& pin) { return PcscCard::apdu(0x00, 0x20, 0x00, 0x00, text(pin)); }
Bytes piv_verify(const std::string& pin) { return PcscCard::apdu(0x00, 0x20, 0x00, 0x80, pin_field(pin)); }

// GENERAL AUTHENTICATE 7C { 82 00, 81 <input> } with the key's algorithm.
Bytes general_authenticate(uint8_t alg_id, uint8_t ref, ByteView input) {
  const Bytes body = cat({h("8200"), tlv::encode(0x81, input)});
  return PcscCard::apdu(0x00, 0x87, alg_id, ref, tlv::encode(0x7C, body), true);
}

// The signature inside 7C { 82 ... }.
Bytes signature_of(const Answer& a) {
  auto body = tlv::find(a.data, 0x7C);
  auto sig = body ? tlv::find(*body, 0x82) : std::nullopt;
  return sig ? Bytes(sig->begin(), sig->end()) : Bytes{};
}

// Signs SHA-256 of `message` with the key in `ref` and checks it with `key`.
bool signs_verifiably(PcscCard& card, uint8_t alg_id, uint8_t ref, EVP_PKEY* key, size_t modulus = 256) {
  const Bytes message = text("message signed by the simulated card");
  const bool rsa = EVP_PKEY_is_a(key, "RSA");
  const Bytes input = rsa ? pkcs1_sha256_block(message, modulus) : sha256(message);
  const Answer a = card.tx(general_authenticate(alg_id, ref, input));
  if (a.sw != 0x9000) {
    ADD_FAILURE() << "GENERAL AUTHENTICATE " << std::hex << int(ref) << " answered " << a.sw;
    return false;
  }
  return verify_sha256(key, message, signature_of(a));
}

Bytes challenge_response(PcscCard& card, ByteView key, const EVP_CIPHER* cipher) {
  const Answer c = card.tx("8084000100");
  EXPECT_EQ(c.sw, 0x9000);
  return ecb(cipher, key, c.data);
}

Bytes external_authenticate(ByteView response) { return PcscCard::apdu(0x00, 0x82, 0x00, 0x01, response); }

// Key references and rules of GET PROPERTIES, and the data-object tags it lists.
struct Properties {
  std::set<std::string> objects;
  std::map<uint8_t, std::string> keys;  // ref -> key info + rules
};
Properties properties(PcscCard& card) {
  const Answer a = card.tx("8056000000");
  EXPECT_EQ(a.sw, 0x9000);
  Properties p;
  auto elements = tlv::parse(a.data);
  if (!elements) return p;
  for (const auto& e : *elements) {
    if (e.tag == 0x50) {
      if (auto t = tlv::find(e.value, 0x47)) p.objects.insert(to_hex(*t));
    } else if (e.tag == 0x51) {
      auto ref = tlv::find(e.value, 0x48);
      auto info = tlv::find(e.value, 0x43);
      auto rules = tlv::find(e.value, 0x4D);
      if (ref && info && rules && ref->size() == 1) p.keys[(*ref)[0]] = to_hex(*info) + "/" + to_hex(*rules);
    }
  }
  return p;
}


// One component record: <fmt> <tag> <DER len of rest> <DER len of value> <value> 00, the value
// left-padded with zeros to whole 8-byte blocks.
Bytes component_record(uint8_t fmt, uint8_t tag, Bytes value) {
  if (value.size() % 8) value.insert(value.begin(), 8 - value.size() % 8, 0x00);
  const Bytes inner = tlv::encode_length(value.size());
  return cat({Bytes{fmt, tag}, tlv::encode_length(inner.size() + value.size()), inner, value, Bytes{0x00}});
}

Bytes trimmed(Bytes b) {
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; }));
  return b;
}

// PUT KEY of one record in chunks of 250, bit 80 of P1 on all but the last; the last answer.
uint16_t put_record(PcscCard& card, uint8_t alg_id, uint8_t ref, ByteView record) {
  uint16_t word = 0;
  for (size_t off = 0; off < record.size(); off += 250) {
    const size_t n = std::min<size_t>(250, record.size() - off);
    const bool last = off + n == record.size();
    word = card.sw(PcscCard::apdu(0x80, 0xD8, static_cast<uint8_t>(last ? alg_id : (alg_id | 0x80)), ref, record.subspan(off, n)));
    if (word != 0x9000) return word;
  }
  return word;
}

// The six records of an RSA key (p, q, qInv, dP, dQ, then n always plain); `wrap_key` wraps the
// private components under that session key.
std::vector<Bytes> rsa_records(EVP_PKEY* key, std::optional<Bytes> wrap_key = std::nullopt) {
  const std::pair<uint8_t, const char*> parts[] = {{0xA4, OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                   {0xA5, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                   {0xA6, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
                                                   {0xA7, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                   {0xA8, OSSL_PKEY_PARAM_RSA_EXPONENT2}};
  std::vector<Bytes> out;
  for (const auto& [tag, name] : parts) {
    const Bytes value = trimmed(bn_param(key, name));
    out.push_back(wrap_key ? component_record(0x03, tag, kwp_wrap(*wrap_key, value)) : component_record(0x00, tag, value));
  }
  out.push_back(component_record(0x00, 0xA1, bn_param(key, OSSL_PKEY_PARAM_RSA_N)));
  return out;
}

uint16_t import_rsa(PcscCard& card, uint8_t ref, const std::vector<Bytes>& records) {
  uint16_t word = 0;
  for (const auto& r : records)
    if ((word = put_record(card, 0x07, ref, r)) != 0x9000) return word;
  return word;
}

Bytes ec_scalar(EVP_PKEY* key) { return bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, 32); }
Bytes ec_record(uint8_t fmt, ByteView key) {
  return cat({Bytes{fmt, 0x00}, tlv::encode_length(key.size() + 1), Bytes{0x00}, key, Bytes{0x00}});
}

class T6200 : public RawCardTest {
 protected:
  T6200() : RawCardTest("og-t6200") {}

  // A fixture made of a base fixture and `overrides`, written into the test's folder.
  std::string variant(const std::string& name, const std::string& json) {
    const auto path = dir_.path() / (name + ".json");
    std::ofstream(path) << json;
    return path.string();
  }
  PcscCard& card() { return *card_; }
};

TEST_F(T6200, AcaSelectAnswerAndOnePinForBothApplets) {
  start("t6200");
  const Answer fci = card().select(ACA);
  ASSERT_EQ(fci.sw, 0x9000);
  // The documented example of a personalised contact card with an AES XAUTH key and a PUK.
  EXPECT_EQ(to_hex(fci.data), "6F1EA51C01021004200501000102013106000000060" "8A5240100250100270100");

  EXPECT_EQ(card().sw(aca_verify("123456")), 0x9000);
  ASSERT_EQ(card().select(PIV).sw, 0x9000);
  EXPECT_EQ(card().sw(piv_verify("123456")), 0x9000);
  // Status forms: PIV without data, ACA case 1 and case 2 (selecting leaves the state alone).
  EXPECT_EQ(card().sw("00200080"), 0x9000);
  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x9000);
  EXPECT_EQ(card().sw("0020000000"), 0x9000);
  // LOGOUT of the PIN at the ACA ends the PIV login too.
  EXPECT_EQ(card().sw("005AFE00"), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x63C3);
  card().select(PIV);
  EXPECT_EQ(card().sw("00200080"), 0x63C3);

  // Wrong PINs count down one counter wherever they are sent.
  const std::pair<bool, uint16_t> attempts[] = {{true, 0x63C2}, {false, 0x63C1}, {true, 0x63C0}, {false, 0x6983}};
  for (const auto& [at_aca, expected] : attempts) {
    card().select(at_aca ? ACA : PIV);
    EXPECT_EQ(card().sw(at_aca ? aca_verify("999999") : piv_verify("999999")), expected) << (at_aca ? "ACA" : "PIV");
  }
  card().select(ACA);
  EXPECT_EQ(card().sw(aca_verify("123456")), 0x6983);
  EXPECT_EQ(card().sw("00200000"), 0x6983);
}

TEST_F(T6200, ANineDigitPinVerifiesAtTheAcaOnlyAndOpensThePivKeys) {
  start(variant("t6200-pin9", R"({"base": "t6200", "tessarine": {"aca": {"pin": "123456789", "policy": {"max": 16}}}})"));
  card().select(ACA);
  EXPECT_EQ(card().sw(aca_verify("123456789")), 0x9000);
  card().select(PIV);
  EXPECT_EQ(card().sw(PcscCard::apdu(0x00, 0x20, 0x00, 0x80, text("123456789"))), 0x6A80);
  EXPECT_EQ(card().sw("00200080"), 0x9000) << "the ACA's verification counts at the PIV applet";
  auto cert = certificate_key("piv-auth-9a.crt.pem");
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0x9A, cert.get()));
}

TEST_F(T6200, XauthChallengeResponseWithAesAndThenDesKeys) {
  start("t6200");
  card().select(ACA);
  Bytes response = challenge_response(card(), XAUTH_KEY, EVP_aes_128_ecb());
  ASSERT_EQ(response.size(), 16u);
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x9000);
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x6985) << "the challenge is single-use";
  // SET PUK needs the PIN or XAUTH: XAUTH alone does.
  EXPECT_EQ(card().sw("8024808108" "3837363534333231"), 0x9000);

  // A three-key DES-EDE3 key, installed plainly while logged in; the challenge shrinks to a block of 8.
  const Bytes des_key = h("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
  EXPECT_EQ(card().sw(cat({h("80D80301 1D 0000 19 18"), des_key, h("00")})), 0x9000);
  EXPECT_EQ(to_hex(value_at(card().select(ACA).data, {0x6F, 0xA5, 0x20})), "0100010301");
  response = challenge_response(card(), des_key, EVP_des_ede3_ecb());
  ASSERT_EQ(response.size(), 8u);
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x9000);

  // A wrong answer counts down; LOGOUT FD ends the login.
  response = challenge_response(card(), des_key, EVP_des_ede3_ecb());
  response[0] ^= 1;
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x63C4);
  response = challenge_response(card(), des_key, EVP_des_ede3_ecb());
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x9000);
  EXPECT_EQ(card().sw("005AFD00"), 0x9000);
  EXPECT_EQ(card().sw("8024808108" "3132333435363738"), 0x6982);
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x6985) << "no outstanding challenge";
}

TEST_F(T6200, CredentialChangesResetsAndCardReset) {
  start("t6200");
  card().select(ACA);
  EXPECT_EQ(card().sw("8024808108" "3132333435363738"), 0x6982) << "SET PUK before any login";
  // Change: len(old) old len(new) new; a new PIN outside the 6-8 digit policy is refused.
  EXPECT_EQ(card().sw(cat({h("80240100 0E 06"), text("123456"), h("06"), text("12345a"), h("00")})), 0x6A80);
  EXPECT_EQ(card().sw(cat({h("80240100 0E 06"), text("123456"), h("06"), text("654321"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw(aca_verify("654321")), 0x9000);
  EXPECT_EQ(card().sw("8024808108" "3837363534333231"), 0x9000) << "SET PUK after VERIFY";
  // Reset with the PUK, then with an XAUTH response.
  EXPECT_EQ(card().sw(cat({h("802C0000 10 08"), text("87654321"), h("06"), text("111111"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw(cat({h("802C0000 10 08"), text("12345678"), h("06"), text("111111"), h("00")})), 0x63C2);
  EXPECT_EQ(card().sw(aca_verify("111111")), 0x9000);
  const Bytes response = challenge_response(card(), XAUTH_KEY, EVP_aes_128_ecb());
  EXPECT_EQ(card().sw(cat({h("802C0100 18 10"), response, h("06"), text("222222"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw(aca_verify("222222")), 0x9000);

  // A plain XAUTH key install, a login with it, FCI tag 20 still AES.
  const Bytes new_key = h("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  EXPECT_EQ(card().sw(cat({h("80D80801 15 0000 11 10"), new_key, h("00")})), 0x9000);
  EXPECT_EQ(card().sw(external_authenticate(challenge_response(card(), new_key, EVP_aes_128_ecb()))), 0x9000);

  // RESET CARD: factory PIN not initialised, no CHUID, no listed key.
  EXPECT_EQ(card().sw("00380000"), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x6A88);
  EXPECT_EQ(card().sw("8084000100"), 0x6A88) << "the XAUTH key is gone";
  card().select(PIV);
  EXPECT_EQ(card().sw("00CB3FFF055C035FC10200"), 0x6A82);
  EXPECT_TRUE(properties(card()).keys.empty());
}

TEST_F(T6200, FactoryCardStaysUninitialisedUntilTheFirstChange) {
  start("t6200-factory");
  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x6A88);
  EXPECT_EQ(card().sw(aca_verify("482915")), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x6A88) << "a verified factory PIN is still not initialised";
  EXPECT_EQ(card().sw("8084000100"), 0x6A88) << "no XAUTH key";
  EXPECT_EQ(card().sw(cat({h("80240100 0E 06"), text("482915"), h("06"), text("123456"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x9000);

  // Containers of the extension: CREATE, PUT DATA, GET DATA; CREATE again keeps the content.
  card().select(PIV);
  const Bytes freshness = h("4408 0102030405060708");
  EXPECT_EQ(card().sw(cat({h("00DB3FFF"), h("11 5C035FC151 530A"), freshness})), 0x6A82) << "not created yet";
  EXPECT_EQ(card().sw("00DB3F000D5C035FC151A106770166016601"), 0x9000);
  EXPECT_EQ(card().sw(cat({h("00DB3FFF"), h("11 5C035FC151 530A"), freshness})), 0x9000);
  EXPECT_EQ(card().sw("00DB3F000D5C035FC151A106770166016601"), 0x6A89);
  const Answer got = card().tx("00CB3FFF055C035FC15100");
  EXPECT_EQ(got.sw, 0x9000);
  EXPECT_EQ(got.data, tlv::encode(0x53, freshness));
  EXPECT_EQ(properties(card()).objects, (std::set<std::string>{"5FC151"}));
  card().select(ACA);
  EXPECT_EQ(card().sw("005AFE00"), 0x9000);
  card().select(PIV);
  EXPECT_EQ(card().sw("00CB3FFF055C035FC15100"), 0x6982) << "its usage rule wants the PIN";
}

TEST_F(T6200, PropertiesRulesGenerationAndSignatures) {
  start("t6200");
  card().select(PIV);
  Properties p = properties(card());
  EXPECT_EQ(p.objects, (std::set<std::string>{"7E", "5FC102", "5FC105", "5FC109", "5FC10A", "5FC10B", "5FC150", "5FC151",
                                              "5FC15F", "5FC160"}));
  EXPECT_EQ(p.keys, (std::map<uint8_t, std::string>{{0x9A, "0720000100/770166016601"},
                                                     {0x9C, "1104000100/770155015501"},
                                                     {0x9D, "0720000100/770166016601"},
                                                     {0xB0, "0530000100/770166016601"}}));
  // Usage rules: nothing without VERIFY; 9C wants a VERIFY for every use.
  const Bytes digest = sha256(text("x"));
  EXPECT_EQ(card().sw(general_authenticate(0x07, 0x9A, pkcs1_sha256_block(text("x"), 256))), 0x6982);
  EXPECT_EQ(card().sw(piv_verify("123456")), 0x9000);
  auto cert9a = certificate_key("piv-auth-9a.crt.pem");
  auto cert9c = certificate_key("signature-9c.crt.pem");
  auto certb0 = certificate_key("generic-b0.crt.pem");
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0x9A, cert9a.get()));
  EXPECT_EQ(card().sw(general_authenticate(0x11, 0x9C, digest)), 0x6982) << "9A used the verification up";
  EXPECT_EQ(card().sw(piv_verify("123456")), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x11, 0x9C, cert9c.get()));
  EXPECT_EQ(card().sw(general_authenticate(0x11, 0x9C, digest)), 0x6982) << "PIN for every use";
  EXPECT_TRUE(signs_verifiably(card(), 0x05, 0xB0, certb0.get(), 384));

  // PUT ACR makes 9A a PIN-for-every-use key, and GET PROPERTIES says so.
  EXPECT_EQ(card().sw("80D87F9A0B0000080733770155015501"), 0x9000);
  EXPECT_EQ(properties(card()).keys.at(0x9A), "0720000100/770155015501");
  EXPECT_EQ(card().sw(piv_verify("123456")), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0x9A, cert9a.get()));
  EXPECT_EQ(card().sw(general_authenticate(0x07, 0x9A, pkcs1_sha256_block(text("x"), 256))), 0x6982);
  EXPECT_EQ(card().sw(piv_verify("123456")), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0x9A, cert9a.get()));

  // GENERATE in B1 (the answer comes through 61xx), listed afterwards, read back unchanged.
  const Answer generated = card().tx("004700B1 05 AC03800107 00");
  ASSERT_EQ(generated.sw, 0x9000);
  EXPECT_GT(generated.data.size(), 256u);
  EXPECT_EQ(properties(card()).keys.at(0xB1), "0720000100/770166016601");
  const Answer read_back = card().tx("004701B1 03 800107 00");
  EXPECT_EQ(read_back.sw, 0x9000);
  EXPECT_EQ(read_back.data, generated.data);
  EXPECT_EQ(card().sw("004701B1 03 800111 00"), 0x6A86) << "wrong algorithm";
  EXPECT_EQ(card().sw("004701B2 03 800107 00"), 0x6A88) << "no key";
  auto pub = public_key_of(generated.data);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0xB1, pub.get()));
  EXPECT_EQ(card().sw("004700C0 05 AC03800107 00"), 0x6A86) << "CA slots hold no private key";
  EXPECT_EQ(card().sw("004700B2 05 AC03800106 00"), 0x6A86) << "no RSA-1024";
}


TEST_F(T6200, KeyImportOfRsaAndEcKeysAndTheRecordsTheCardRefuses) {
  start("t6200");
  card().select(PIV);
  ASSERT_EQ(card().sw(piv_verify("123456")), 0x9000);
  auto rsa = generate("RSA", nullptr);
  const auto records = rsa_records(rsa.get());
  // Seven APDUs: five 135-byte records, then the 265-byte modulus record in two chunks.
  EXPECT_EQ(import_rsa(card(), 0xB1, records), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0xB1, rsa.get()));
  EXPECT_EQ(properties(card()).keys.count(0xB1), 1u);

  // A set whose modulus is not p*q: refused at the last record, the previous key still signs.
  auto other = generate("RSA", nullptr);
  auto mixed = rsa_records(other.get());
  mixed.back() = records.back();
  EXPECT_EQ(import_rsa(card(), 0xB1, mixed), 0x6A80);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0xB1, rsa.get()));

  // EC P-256: the raw scalar is taken, a PKCS#8 blob is not.
  auto ec = generate("EC", "P-256");
  EXPECT_EQ(put_record(card(), 0x11, 0xB2, ec_record(0x00, ec_scalar(ec.get()))), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x11, 0xB2, ec.get()));
  Bytes pkcs8(static_cast<size_t>(i2d_PrivateKey(ec.get(), nullptr)));
  unsigned char* p = pkcs8.data();
  i2d_PrivateKey(ec.get(), &p);
  EXPECT_EQ(put_record(card(), 0x11, 0xB3, ec_record(0x00, pkcs8)), 0x6A80);
  EXPECT_EQ(card().sw("004701B3 03 800111 00"), 0x6A88) << "nothing stored";

  // PUT KEY empty deletes: GENERAL AUTHENTICATE has no key, GET PROPERTIES no slot.
  EXPECT_EQ(card().sw("80D800B10400000000"), 0x9000);
  EXPECT_EQ(card().sw(general_authenticate(0x07, 0xB1, pkcs1_sha256_block(text("x"), 256))), 0x6A88);
  EXPECT_EQ(properties(card()).keys.count(0xB1), 0u);
}

TEST_F(T6200, SecureKeyInjectionOnAFipsCard) {
  start("t6200-fips");
  card().select(ACA);
  EXPECT_EQ(to_hex(value_at(card().select(ACA).data, {0x6F, 0xA5, 0x24})), "A5");
  EXPECT_EQ(card().sw(aca_verify("123456")), 0x9000);
  card().select(PIV);
  EXPECT_EQ(card().sw("004700F0 05 AC03800107 00"), 0x6A86) << "the SKI slot takes only RSA-3072";
  EXPECT_EQ(card().sw("004701F0 03 800105 00"), 0x6A88) << "no SKI key yet";
  const Answer generated = card().tx("004700F0 05 AC03800105 00");
  ASSERT_EQ(generated.sw, 0x9000);
  const Answer pub_answer = card().tx("004701F0 03 800105 00");
  ASSERT_EQ(pub_answer.data, generated.data);
  EXPECT_EQ(properties(card()).keys.at(0xF0).substr(0, 10), "0530000100");
  auto ski = public_key_of(pub_answer.data);

  // The session key, OAEP-encrypted, goes in through a chained GENERAL AUTHENTICATE.
  const Bytes session = h("8899AABBCCDDEEFF0011223344556677");
  const Bytes wrapped_session = oaep_sha1_encrypt(ski.get(), session);
  ASSERT_EQ(wrapped_session.size(), 384u);
  const Bytes import = PcscCard::apdu(0x00, 0x87, 0x35, 0xF0, tlv::encode(0x7C, tlv::encode(0x81, wrapped_session)));
  EXPECT_EQ(card().sw(import), 0x9000);

  auto rsa = generate("RSA", nullptr);
  EXPECT_EQ(import_rsa(card(), 0xB4, rsa_records(rsa.get())), 0x6985) << "plain components on a FIPS card";
  EXPECT_EQ(import_rsa(card(), 0xB4, rsa_records(rsa.get(), session)), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0xB4, rsa.get()));
  auto ec = generate("EC", "P-256");
  EXPECT_EQ(put_record(card(), 0x11, 0xB5, ec_record(0x00, ec_scalar(ec.get()))), 0x6985);
  EXPECT_EQ(put_record(card(), 0x11, 0xB5, ec_record(0x03, kwp_wrap(session, ec_scalar(ec.get())))), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x11, 0xB5, ec.get()));

  // An XAUTH key wrapped under the session key installs; a plain one is refused.
  card().select(ACA);
  const Bytes new_key = h("00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(card().sw(cat({h("80D80801 15 0000 11 10"), new_key, h("00")})), 0x6985);
  EXPECT_EQ(card().sw(cat({h("80D80801 1D 0300 19 10"), kwp_wrap(session, new_key), h("00")})), 0x9000);
  EXPECT_EQ(card().sw(external_authenticate(challenge_response(card(), new_key, EVP_aes_128_ecb()))), 0x9000);
}

TEST_F(T6200, RemovalClearsEveryVolatileStateAndKeepsThePersistentOne) {
  start("t6200-fips");
  card().select(ACA);
  ASSERT_EQ(card().sw(aca_verify("123456")), 0x9000);
  ASSERT_EQ(card().sw(external_authenticate(challenge_response(card(), XAUTH_KEY, EVP_aes_128_ecb()))), 0x9000);
  card().select(PIV);
  const Answer ski = card().tx("004700F0 05 AC03800105 00");
  ASSERT_EQ(ski.sw, 0x9000);
  auto ski_key = public_key_of(ski.data);
  const Bytes session = h("00112233445566778899AABBCCDDEEFF");
  const Bytes import = PcscCard::apdu(0x00, 0x87, 0x35, 0xF0, tlv::encode(0x7C, tlv::encode(0x81, oaep_sha1_encrypt(ski_key.get(), session))));
  ASSERT_EQ(card().sw(import), 0x9000);
  auto rsa = generate("RSA", nullptr);
  const auto records = rsa_records(rsa.get(), session);
  ASSERT_EQ(put_record(card(), 0x07, 0xB6, records[0]), 0x9000);  // half of a key

  const DWORD before = card().counter();
  card().disconnect();
  sim_->signal(SIGUSR1);
  ASSERT_TRUE(card().wait(false));
  sim_->signal(SIGUSR2);
  ASSERT_TRUE(card().wait(true, 10s, before));
  card().connect();

  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x63C3) << "PIN no longer verified";
  EXPECT_EQ(card().sw("8024808108" "3132333435363738"), 0x6982) << "neither PIN nor XAUTH";
  card().select(PIV);
  EXPECT_EQ(card().sw(piv_verify("123456")), 0x9000);
  EXPECT_EQ(put_record(card(), 0x07, 0xB6, records[1]), 0x6985) << "the session key is gone";
  // The rest of the set alone is not a key: the first record went with the power.
  EXPECT_EQ(card().sw(import), 0x9000);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(put_record(card(), 0x07, 0xB6, records[i]), 0x9000) << i;
  EXPECT_EQ(card().sw("004701B6 03 800107 00"), 0x6A88);
  EXPECT_EQ(import_rsa(card(), 0xB6, records), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0xB6, rsa.get()));
}

TEST_F(T6200, SavedStateKeepsWhatIsPersistentAndNothingVolatile) {
  const std::string state = (dir_.path() / "state.json").string();
  start("t6200", {"--state", state});
  card().select(ACA);
  ASSERT_EQ(card().sw(aca_verify("123456")), 0x9000);
  ASSERT_EQ(card().sw(cat({h("80240100 0E 06"), text("123456"), h("06"), text("654321"), h("00")})), 0x9000);
  ASSERT_EQ(card().sw("8024808108" "3837363534333231"), 0x9000);
  const Bytes new_key = h("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  ASSERT_EQ(card().sw(cat({h("80D80801 15 0000 11 10"), new_key, h("00")})), 0x9000);
  card().select(PIV);
  ASSERT_EQ(card().sw("80D87FB70B0000080733770155015501"), 0x9000);
  const Answer generated = card().tx("004700B7 05 AC03800111 00");
  ASSERT_EQ(generated.sw, 0x9000);
  ASSERT_EQ(card().sw("00DB3FFF 0D 5C035FC167 5306 7001AAFE0000"), 0x6A82);
  ASSERT_EQ(card().sw("00DB3F000D5C035FC167A106770166016601"), 0x9000);
  ASSERT_EQ(card().sw("00DB3FFF 0D 5C035FC167 5306 7001AAFE0000"), 0x9000);
  card().select(ACA);
  ASSERT_EQ(card().sw(aca_verify("000000")), 0x63C2);

  card_.reset();
  sim_.reset();
  start("t6200", {"--state", state});
  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x63C2) << "the lower counter, no verification";
  EXPECT_EQ(card().sw(aca_verify("123456")), 0x63C1) << "the old PIN";
  EXPECT_EQ(card().sw(aca_verify("654321")), 0x9000);
  EXPECT_EQ(to_hex(value_at(card().select(ACA).data, {0x6F, 0xA5, 0x20})), "0100010201");
  EXPECT_EQ(card().sw(external_authenticate(challenge_response(card(), new_key, EVP_aes_128_ecb()))), 0x9000);
  card().select(PIV);
  const Properties p = properties(card());
  EXPECT_EQ(p.keys.at(0xB7), "1104000100/770155015501");
  EXPECT_EQ(p.objects.count("5FC167"), 1u);
  EXPECT_EQ(card().tx("00CB3FFF055C035FC16700").data, h("5306 7001AAFE0000"));
  EXPECT_EQ(card().sw("0020008008" "363534333231FFFF"), 0x9000);
  auto pub = public_key_of(generated.data);
  EXPECT_TRUE(signs_verifiably(card(), 0x11, 0xB7, pub.get()));
}

}  // namespace
}  // namespace og::cardsim::family_test
