// The simulated generation-3 Tessarine card (T4100) through the real pcscd, with raw APDUs:
// the ACA's properties and access rules, PIN encodings, XAUTH and the fixed-challenge mode,
// the 9B administration key, key import in the generation's layout, the extension applet and
// saved state. Cryptography is checked with OpenSSL here.
#include <openssl/kdf.h>
#include <signal.h>

#include <algorithm>

#include "family_card.h"
#include "support/temp_dir.h"

namespace og::cardsim::family_test {
namespace {

using test::Simulator;

const Bytes ACA = h("A0000000791000");
const Bytes PIV = h("A000000308000010000100");
const Bytes EXT = h("A00000007902FD");
const Bytes XAUTH_KEY = h("00CF3BA3E3CC6CC2887CA4115725F521");

// Short PINs are FF-padded to 8 bytes: the reference the card compares.
Bytes encoded(const std::string& pin) {
  Bytes b = text(pin);
  // resize also cuts a PIN longer than eight characters down to its first eight, so the ten-digit
  // PINs of the managed and long-PIN cards get their references by PBKDF2 or DES instead.
  b.resize(8, 0xFF);
  return b;
}

// ISO VERIFY with P1 00 and the reference in P2: 00 is used at the ACA and 80 at the PIV applet,
// and both reach the same PIN and counter.
Bytes verify(const Bytes& encoding, uint8_t p2 = 0x00) { return PcscCard::apdu(0x00, 0x20, 0x00, p2, encoding); }
// EXTERNAL AUTHENTICATE answering the most recent GET CHALLENGE; the card accepts each challenge
// once.
Bytes external_authenticate(ByteView response) { return PcscCard::apdu(0x00, 0x82, 0x00, 0x01, response); }

Bytes general_authenticate(uint8_t alg_id, uint8_t ref, ByteView input) {
  // The dynamic authentication template 7C carries an empty 82, which asks for the response, and
  // the input under 81.
  return PcscCard::apdu(0x00, 0x87, alg_id, ref, tlv::encode(0x7C, cat({h("8200"), tlv::encode(0x81, input)})), true);
}

// Sends SHA-256 of a fixed message: for RSA as a 256-byte PKCS#1 block, for EC as the bare digest.
// It then checks the 82 signature inside 7C against the original message with OpenSSL. It records
// a failure and returns false on any status but 9000, and returns false if 7C or 82 is missing.
bool signs_verifiably(PcscCard& card, uint8_t alg_id, uint8_t ref, EVP_PKEY* key) {
  const Bytes message = text("message signed by the generation-3 card");
  const bool rsa = EVP_PKEY_is_a(key, "RSA");
  const Answer a = card.tx(general_authenticate(alg_id, ref, rsa ? pkcs1_sha256_block(message, 256) : sha256(message)));
  if (a.sw != 0x9000) {
    ADD_FAILURE() << "GENERAL AUTHENTICATE answered " << std::hex << a.sw;
    return false;
  }
  auto body = tlv::find(a.data, 0x7C);
  auto sig = body ? tlv::find(*body, 0x82) : std::nullopt;
  return sig && verify_sha256(key, message, *sig);
}

Bytes xauth_response(PcscCard& card, ByteView key, std::optional<Bytes> fixed = std::nullopt) {
  // GET CHALLENGE is sent even when a fixed value is given, so the card always has a challenge
  // outstanding for the EXTERNAL AUTHENTICATE that follows.
  const Answer c = card.tx("8084000100");
  EXPECT_EQ(c.sw, 0x9000);
  // The response is AES-128-ECB of either the card's challenge or the caller's fixed 16 bytes,
  // under the given key.
  return aes128_ecb(key, fixed ? *fixed : c.data);
}

Bytes trimmed(Bytes b) {
  // Drops only leading zero bytes, so an all-zero value becomes empty.
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; }));
  return b;
}

Bytes component_record(uint8_t tag, Bytes value) {
  // Left-pads with zeros to a multiple of 8, e.g. 30 bytes get 2 and become 32, while 128 bytes
  // get none.
  if (value.size() % 8) value.insert(value.begin(), 8 - value.size() % 8, 0x00);
  const Bytes inner = tlv::encode_length(value.size());
  // Record layout: 00 and the tag, an outer length covering the inner length bytes plus the value,
  // the inner length, the value, then a trailing 00 that neither length counts.
  return cat({Bytes{0x00, tag}, tlv::encode_length(inner.size() + value.size()), inner, value, Bytes{0x00}});
}

class T4100 : public RawCardTest {
 protected:
  T4100() : RawCardTest("og-t4100") {}

  void xauth_login() {
    card().select(ACA);
    // XAUTH with the default key, which several tests need before administration commands.
    ASSERT_EQ(card().sw(external_authenticate(xauth_response(card(), XAUTH_KEY))), 0x9000);
  }
};

TEST_F(T4100, AcaAnswersPropertiesRulesAndThePivExtObject) {
  start("t4100");
  const Answer select = card().select(ACA);
  EXPECT_EQ(to_hex(select.data), "6F06A50401021003");
  // The documented example: AES key present, random challenges, policy 6-8 digits, contact.
  EXPECT_EQ(to_hex(card().tx("0056400000").data), "2002010121010132010031050608" "0000A524010025020022270100010101");
  EXPECT_EQ(to_hex(card().tx("004C400000").data),
            "0600000000000006010100010000080503009D011E0100070605003E010100060706001E0100060302001D0100");
  const Bytes registry = card().tx("004C610000").data;
  // Both AIDs only have to appear somewhere in the registry bytes, in any order.
  EXPECT_NE(std::search(registry.begin(), registry.end(), PIV.begin(), PIV.end()), registry.end());
  EXPECT_NE(std::search(registry.begin(), registry.end(), EXT.begin(), EXT.end()), registry.end());
  const Answer lists = card().tx("004C500000");
  EXPECT_EQ(lists.sw, 0x9000);
  // The PIV applet-wide list: GENERATE and PUT KEY under the ADMIN rule (id 05).
  const Bytes wide = h("08FFFF478005D88005");
  EXPECT_NE(std::search(lists.data.begin(), lists.data.end(), wide.begin(), wide.end()), lists.data.end());

  card().select(PIV);
  // GET DATA for the PIV extension object FFFF7F, whose body sits under tag 53.
  const Answer pivext = card().tx("00CB3FFF055C03FFFF7F00");
  ASSERT_EQ(pivext.sw, 0x9000);
  auto body = tlv::find(pivext.data, 0x53);
  ASSERT_TRUE(body);
  EXPECT_EQ(to_hex(*tlv::find(*body, 0x39)), "05");
  std::vector<std::string> keys;
  const auto elements = tlv::parse(*body);
  ASSERT_TRUE(elements);
  // Each 51 element describes one key; other tags in the body are skipped.
  for (const auto& e : *elements)
    if (e.tag == 0x51) keys.push_back(to_hex(e.value));
  EXPECT_EQ(keys, (std::vector<std::string>{"4304072001004801" "9A", "430411040100480" "19C"}));
  EXPECT_FALSE(tlv::find(*body, 0x54)) << "the 9B key is not ACA-managed on this card";
}

TEST_F(T4100, ThePinIsOneSecretInItsEncodingAndXauthGuardsAdministration) {
  start("t4100");
  card().select(ACA);
  EXPECT_EQ(card().sw(verify(encoded("123456"))), 0x9000);
  card().select(PIV);
  // A VERIFY with no data only reports status, and 9000 here shows the login made at the ACA also
  // holds at the PIV applet.
  EXPECT_EQ(card().sw("00200080"), 0x9000);
  // One wrong PIN at the PIV applet lowers the shared counter, which the ACA then reports as 63C2.
  EXPECT_EQ(card().sw(verify(encoded("000000"), 0x80)), 0x63C2);
  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x63C2);
  EXPECT_EQ(card().sw(verify(encoded("123456"))), 0x9000);

  // GENERATE on 9A is an ADMIN operation: the PIN is not enough, XAUTH is.
  card().select(PIV);
  EXPECT_EQ(card().sw("0047009A05AC03800107 00"), 0x6982);
  card().select(ACA);
  const Bytes fresh = xauth_response(card(), XAUTH_KEY);
  EXPECT_EQ(card().sw(external_authenticate(fresh)), 0x9000);
  // Replaying the response to a challenge that is already used gives 6985, conditions not
  // satisfied.
  EXPECT_EQ(card().sw(external_authenticate(fresh)), 0x6985);
  Bytes wrong = xauth_response(card(), XAUTH_KEY);
  wrong[3] ^= 0x40;
  // With one bit flipped the answer is wrong, and the counter that 63C4 reports drops.
  EXPECT_EQ(card().sw(external_authenticate(wrong)), 0x63C4);
  EXPECT_EQ(card().sw(external_authenticate(xauth_response(card(), XAUTH_KEY))), 0x9000);
  card().select(PIV);
  const Answer generated = card().tx("0047009A05AC03800107 00");
  ASSERT_EQ(generated.sw, 0x9000);
  EXPECT_EQ(card().sw("0047009A05AC03800105 00"), 0x6A86) << "no RSA-3072 on this generation";
  auto pub = public_key_of(generated.data);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0x9A, pub.get()));
  // LOGOUT ends both logins.
  card().select(ACA);
  EXPECT_EQ(card().sw("005A0000"), 0x9000);
  // 63C3, not 63C2: the successful VERIFY earlier restored the counter, and LOGOUT left the PIN
  // unverified.
  EXPECT_EQ(card().sw("00200000"), 0x63C3);
  card().select(PIV);
  EXPECT_EQ(card().sw("0047009A05AC03800107 00"), 0x6982);
}

TEST_F(T4100, CredentialChangesAndResetsWithEncodings) {
  start("t4100");
  card().select(ACA);
  // CHANGE REFERENCE DATA with the old and new encodings, 8 + 8 = 16 bytes.
  EXPECT_EQ(card().sw(cat({h("80240100 10"), encoded("123456"), encoded("654321")})), 0x9000);
  EXPECT_EQ(card().sw(verify(encoded("654321"))), 0x9000);
  // RESET RETRY COUNTER with P1 00 takes the PUK as eight raw characters, with no FF padding,
  // followed by the new encoded PIN.
  EXPECT_EQ(card().sw(cat({h("802C0000 10"), text("12345678"), encoded("111111")})), 0x9000);
  EXPECT_EQ(card().sw(verify(encoded("111111"))), 0x9000);
  // With P1 02 only the new PIN is sent, and the card demands XAUTH instead of the PUK.
  EXPECT_EQ(card().sw(cat({h("802C0200 08"), encoded("222222")})), 0x6982) << "XAUTH not authenticated";
  EXPECT_EQ(card().sw(external_authenticate(xauth_response(card(), XAUTH_KEY))), 0x9000);
  EXPECT_EQ(card().sw(cat({h("802C0200 08"), encoded("222222")})), 0x9000);
  EXPECT_EQ(card().sw(verify(encoded("222222"))), 0x9000);
}

TEST_F(T4100, ManagedCardUsesPbkdf2PinsAndTheFixedChallenge) {
  start("t4100-managed");
  // The salt is the lower-case hex of the card's GlobalPlatform serial: OID prefix, IIN, CIN.
  card().select(h("A000000003000000"));
  // The CIN and IIN are read from GlobalPlatform GET DATA through the card manager AID selected
  // above.
  const Bytes iin = value_at(card().tx("80CA004200").data, {0x42});
  const Bytes cin = value_at(card().tx("80CA004500").data, {0x45});
  std::string salt = "2a864886fc6b03";
  for (auto part : {iin, cin}) {
    std::string hex = to_hex(part);
    // to_hex gives upper-case digits, so each part is lowered before it joins the salt.
    std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
    salt += hex;
  }
  Bytes reference(8);
  const std::string pin = "1234567890";
  // PBKDF2-HMAC-SHA256 over the ten-digit PIN, 10000 iterations, with 8 bytes of output as the
  // reference.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                              static_cast<int>(salt.size()), 10000, EVP_sha256(), 8, reference.data()),
            1);
  // Each FF byte of the derived value is turned into 00 before it is compared, the same rule as
  // the DES reference below.
  std::replace(reference.begin(), reference.end(), uint8_t{0xFF}, uint8_t{0x00});
  card().select(ACA);
  EXPECT_EQ(card().sw(verify(reference)), 0x9000);
  // Only checks that the ACA properties still parse as TLV on the managed card.
  auto a = tlv::parse(card().tx("0056400000").data);
  ASSERT_TRUE(a);

  // Fixed-challenge mode: the answer over the fixed 16-byte value passes, over the card's random one not.
  const Bytes fixed16 = h("5B21C4907E3A0DF618A762CE45B3098D");
  // On this card an answer over the card's random challenge fails with 63C4, while the answer over
  // the fixed value passes.
  EXPECT_EQ(card().sw(external_authenticate(xauth_response(card(), XAUTH_KEY))), 0x63C4);
  EXPECT_EQ(card().sw(external_authenticate(xauth_response(card(), XAUTH_KEY, fixed16))), 0x9000);
}

TEST_F(T4100, LongPinOfAnUnmanagedCardIsItsDesCbcEncoding) {
  start("t4100-longpin");
  Bytes padded = text("1234567890");
  // Ten ASCII digits padded with zeros to 16 bytes: two DES blocks, with no cipher padding.
  padded.resize(16, 0x00);
  const Bytes key = h("6B3D0E92A754C1F8");
  // Single DES as DES-EDE3 with three equal keys; the IV is the key itself.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes k3 = cat({key, key, key});
  Bytes out(32);
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, k3.data(), key.data());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, padded.data(), 16);
  // The reference is the second ciphertext block, bytes 8 to 15, the last block of the CBC chain;
  // no final call is needed because the input is whole blocks.
  Bytes reference(out.begin() + 8, out.begin() + 16);
  std::replace(reference.begin(), reference.end(), uint8_t{0xFF}, uint8_t{0x00});
  card().select(ACA);
  EXPECT_EQ(card().sw(verify(reference)), 0x9000);
}

TEST_F(T4100, FactoryCardIsUninitialisedUntilTheFirstChange) {
  start("t4100-factory");
  card().select(ACA);
  // 6A88, referenced data not found, is the status of a factory card before any change.
  EXPECT_EQ(card().sw("00200000"), 0x6A88);
  // VERIFY with the raw eight-character value passes, yet the status stays 6A88 until the PIN is
  // changed.
  EXPECT_EQ(card().sw(verify(text("73518264"))), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x6A88);
  EXPECT_EQ(to_hex(*tlv::find(card().tx("0056400000").data, 0x20)), "0001");
  // The first CHANGE REFERENCE DATA takes the factory value as the old PIN; from then on the
  // status query answers 9000.
  EXPECT_EQ(card().sw(cat({h("80240100 10"), text("73518264"), encoded("123456")})), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x9000);
}

TEST_F(T4100, AcaManagedAdministrationKey) {
  start("t4100-admin9b");
  card().select(PIV);
  EXPECT_EQ(to_hex(value_at(card().tx("00CB3FFF055C03FFFF7F00").data, {0x53, 0x54})), "4801" "9B" "4901" "02" "4A0100");
  card().select(ACA);
  ASSERT_EQ(card().sw(verify(encoded("123456"))), 0x9000);
  const Bytes key9b = h("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
  // Lc 15 is 21 bytes: 00 08, 11, 10, the 16-byte key and a trailing 00. Only the PIN has been
  // verified here.
  EXPECT_EQ(card().sw(cat({h("80D80200 15 0008 11 10"), key9b, h("00")})), 0x9000);
  card().select(PIV);
  // Generating at 9D needs administration, which the PIN alone does not give.
  EXPECT_EQ(card().sw("0047009D05AC03800111 00"), 0x6982);
  // GENERAL AUTHENTICATE to 9B with an empty 81 asks the card for a 16-byte witness.
  const Answer challenge = card().tx("0087089B067C0481008200 00");
  ASSERT_EQ(challenge.sw, 0x9000);
  const auto witness = tlv::find(*tlv::find(challenge.data, 0x7C), 0x81);
  ASSERT_TRUE(witness && witness->size() == 16);
  const Bytes answer = tlv::encode(0x7C, tlv::encode(0x82, aes128_ecb(key9b, *witness)));
  // Lc 14 is 20 bytes: 7C 12, then 82 10 and the 16-byte AES encryption of the witness.
  EXPECT_EQ(card().sw(cat({h("0087089B 14"), answer, h("00")})), 0x9000);
  EXPECT_EQ(card().sw("0047009D05AC03800111 00"), 0x9000);
  card().select(ACA);
  // The same command with no key bytes erases the 9B key.
  EXPECT_EQ(card().sw("80D802000400080000"), 0x9000);
  card().select(PIV);
  EXPECT_EQ(card().sw("0047009D05AC03800111 00"), 0x6982) << "erasing the key ends its login";
}

TEST_F(T4100, KeyImportInTheGenerationsLayout) {
  start("t4100");
  xauth_login();
  card().select(PIV);
  auto rsa = generate("RSA", nullptr);
  // The five CRT components in the order of the OpenSSL parameters p, q, dp, dq and qinv, each put
  // in the card's record layout.
  const std::pair<uint8_t, const char*> parts[] = {{0xA4, OSSL_PKEY_PARAM_RSA_FACTOR1}, {0xA5, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                   {0xA6, OSSL_PKEY_PARAM_RSA_EXPONENT1}, {0xA7, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                   {0xA8, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (size_t i = 0; i < 5; ++i) {
    const Bytes record = component_record(parts[i].first, trimmed(bn_param(rsa.get(), parts[i].second)));
    // P1 80 goes with the first four records and 00 with the last; every record needs the XAUTH
    // login made above.
    EXPECT_EQ(card().sw(PcscCard::apdu(0x80, 0xD8, i < 4 ? 0x80 : 0x00, 0x9D, record)), 0x9000) << i;
  }
  card().select(ACA);
  ASSERT_EQ(card().sw(verify(encoded("123456"))), 0x9000);
  card().select(PIV);
  EXPECT_TRUE(signs_verifiably(card(), 0x07, 0x9D, rsa.get()));

  auto ec = generate("EC", "P-256");
  const Bytes scalar = bn_param(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  // Lc 25 is 37 bytes: a 4-byte header, the 32-byte P-256 scalar and a trailing 00.
  EXPECT_EQ(card().sw(cat({h("80D8839E 25 00B12120"), scalar, h("00")})), 0x9000);
  EXPECT_TRUE(signs_verifiably(card(), 0x11, 0x9E, ec.get()));
  // An import with no key bytes empties 9E, so signing there answers 6A88.
  EXPECT_EQ(card().sw("80D8009E0400000000"), 0x9000);
  EXPECT_EQ(card().sw(general_authenticate(0x11, 0x9E, sha256(text("x")))), 0x6A88);
}

TEST_F(T4100, ExtensionApplet) {
  start("t4100");
  card().select(EXT);
  // Reading and writing 5FC1F9 work only at the extension applet, and 5FC102 only at the PIV
  // applet.
  EXPECT_EQ(card().tx("00CB3FFF055C035FC1F700").data, h("5303 9A0101"));
  const Answer nonce = card().tx("00CB3FFF055C035FC1F900");
  ASSERT_EQ(nonce.sw, 0x9000);
  EXPECT_TRUE(tlv::find(*tlv::find(nonce.data, 0x53), 0xC0)) << "the CA bundle";
  EXPECT_EQ(card().sw("00CB3FFF055C035FC1FD00"), 0x6982) << "the PUK container needs the PIN";
  // Lc 11 is 17 bytes: the 5C tag list (5), 53 0A (2) and 44 08 with eight data bytes (10). This
  // write, like the PUK read above, is refused with 6982 before the PIN is verified.
  EXPECT_EQ(card().sw("00DB3FFF 11 5C035FC1F9 530A 44080102030405060708"), 0x6982);
  card().select(ACA);
  ASSERT_EQ(card().sw(verify(encoded("123456"))), 0x9000);
  card().select(EXT);
  // The PUK container holds the same bytes as the PUK that text("12345678") sends elsewhere, and
  // the PIN verified at the ACA is enough to read it here.
  EXPECT_EQ(card().tx("00CB3FFF055C035FC1FD00").data, h("530A 9208 3132333435363738"));
  EXPECT_EQ(card().sw("00DB3FFF 11 5C035FC1F9 530A 44080102030405060708"), 0x9000);
  EXPECT_EQ(card().tx("00CB3FFF055C035FC1F900").data, h("530A 44080102030405060708"));
  EXPECT_EQ(card().sw("00CB3FFF055C035FC10200"), 0x6A82) << "PIV objects are not here";
  card().select(PIV);
  EXPECT_EQ(card().sw("00CB3FFF055C035FC1F900"), 0x6A82) << "nor the extension's at the PIV applet";
  EXPECT_EQ(card().tx("00CB3FFF055C035FC10200").sw, 0x9000);
}


TEST_F(T4100, RemovalEndsThePinXauthAndAdministrationKeyLogins) {
  start("t4100-admin9b");
  card().select(ACA);
  ASSERT_EQ(card().sw(verify(encoded("123456"))), 0x9000);
  const Bytes key9b = h("0F0E0D0C0B0A09080706050403020100");
  ASSERT_EQ(card().sw(cat({h("80D80200 15 0008 11 10"), key9b, h("00")})), 0x9000);
  ASSERT_EQ(card().sw(external_authenticate(xauth_response(card(), XAUTH_KEY))), 0x9000);
  card().select(PIV);
  const Answer challenge = card().tx("0087089B067C0481008200 00");
  const Bytes witness = value_at(challenge.data, {0x7C, 0x81});
  ASSERT_EQ(card().sw(cat({h("0087089B 14"), tlv::encode(0x7C, tlv::encode(0x82, aes128_ecb(key9b, witness))), h("00")})), 0x9000);

  // The reader's event counter is saved first so the second wait can require a later event.
  const DWORD before = card().counter();
  card().disconnect();
  // After SIGUSR1 the card is awaited as absent, and after SIGUSR2 as present again with a counter
  // above the saved one, for up to ten seconds.
  sim_->signal(SIGUSR1);
  ASSERT_TRUE(card().wait(false));
  sim_->signal(SIGUSR2);
  ASSERT_TRUE(card().wait(true, 10s, before));
  card().connect();

  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x63C3);
  EXPECT_EQ(card().sw(cat({h("802C0200 08"), encoded("222222")})), 0x6982) << "an XAUTH-only command";
  card().select(PIV);
  EXPECT_EQ(card().sw("0047009D05AC03800111 00"), 0x6982) << "an ADMIN command without 9B or XAUTH";
  // The old witness answer now gets 6985 because no challenge outlived the removal.
  EXPECT_EQ(card().sw(cat({h("0087089B 14"), tlv::encode(0x7C, tlv::encode(0x82, aes128_ecb(key9b, witness))), h("00")})), 0x6985)
      << "no outstanding 9B challenge";
  // The installed 9B key itself stays.
  const Answer again = card().tx("0087089B067C0481008200 00");
  // A new challenge answered with the same key passes: removal ends logins but leaves installed
  // keys.
  EXPECT_EQ(card().sw(cat({h("0087089B 14"), tlv::encode(0x7C, tlv::encode(0x82, aes128_ecb(key9b, value_at(again.data, {0x7C, 0x81})))), h("00")})), 0x9000);
}

TEST_F(T4100, SavedStateKeepsWhatIsPersistentAndNothingVolatile) {
  const std::string state = (dir_.path() / "state.json").string();
  start("t4100", {"--state", state});
  card().select(ACA);
  ASSERT_EQ(card().sw(verify(encoded("123456"))), 0x9000);
  ASSERT_EQ(card().sw(cat({h("80240100 10"), encoded("123456"), encoded("654321")})), 0x9000);
  // Sets a new PUK, the eight bytes that text("87654321") sends after the restart.
  ASSERT_EQ(card().sw("8024808108" "3837363534333231"), 0x9000);
  const Bytes new_key = h("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  // P1 00 replaces the XAUTH key, while P1 02 was used for the 9B key.
  ASSERT_EQ(card().sw(cat({h("80D80000 15 0008 11 10"), new_key, h("00")})), 0x9000);
  ASSERT_EQ(card().sw(external_authenticate(xauth_response(card(), new_key))), 0x9000);
  card().select(PIV);
  const Answer generated = card().tx("0047009D05AC03800111 00");
  ASSERT_EQ(generated.sw, 0x9000);
  card().select(EXT);
  ASSERT_EQ(card().sw("00DB3FFF 11 5C035FC1F9 530A 44081111111111111111"), 0x9000);
  card().select(ACA);
  // One wrong PIN leaves the counter at 2, which must survive the restart.
  ASSERT_EQ(card().sw(verify(encoded("000000"))), 0x63C2);

  // Both objects are reset and a new simulator starts on the same state file, so everything
  // checked below comes from that file.
  card_.reset();
  sim_.reset();
  start("t4100", {"--state", state});
  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x63C2) << "the lower counter, no verification";
  // The old PIN fails and lowers the restored counter from 2 to 1.
  EXPECT_EQ(card().sw(verify(encoded("123456"))), 0x63C1) << "the old PIN";
  EXPECT_EQ(card().sw(verify(encoded("654321"))), 0x9000);
  EXPECT_EQ(to_hex(value_at(card().tx("0056400000").data, {0x20})), "0101");
  // The saved XAUTH key still works, and the fresh challenge shows the volatile state began anew.
  EXPECT_EQ(card().sw(external_authenticate(xauth_response(card(), new_key))), 0x9000);
  EXPECT_EQ(card().sw(cat({h("802C0000 10"), text("87654321"), encoded("654321")})), 0x9000) << "the new PUK";
  card().select(EXT);
  EXPECT_EQ(card().tx("00CB3FFF055C035FC1F900").data, h("530A 44081111111111111111"));
  card().select(PIV);
  const Bytes pivext = value_at(card().tx("00CB3FFF055C03FFFF7F00").data, {0x53});
  // The 51 entry for 9D, saved together with the key generated before the restart.
  const Bytes listed = h("510943041104010048019D");
  EXPECT_NE(std::search(pivext.begin(), pivext.end(), listed.begin(), listed.end()), pivext.end());
  auto pub = public_key_of(generated.data);
  EXPECT_TRUE(signs_verifiably(card(), 0x11, 0x9D, pub.get()));
}

}  // namespace
}  // namespace og::cardsim::family_test
