// The simulated 2.7-generation card (T52) through the real pcscd, with raw APDUs: the ACA's
// identity, properties, applet list, rule tables and credentials; the card-data and PKI
// applets' containers and key operations; the PIV end-point applet; removal and saved state.
// Cryptography is checked with OpenSSL here.
#include <signal.h>

#include <map>

#include "family_card.h"
#include "support/temp_dir.h"

namespace og::cardsim::family_test {
namespace {

using test::Simulator;

// Identifiers of the applets the tests select with SELECT by name through PcscCard::select; the
// ACA is also where every PIN, XAUTH, properties and applet-list command below is sent.
const Bytes ACA = h("A0000000791000");
const Bytes CARD_DATA = h("A00000007902FB");
const Bytes PKI = h("A0000000790301");
const Bytes PIV_EP = h("A000000308000010000100");
// 24 bytes, so des_ecb uses it unchanged as a three-key 3DES key; the "t52" fixtures accept it for
// the XAUTH challenge.
const Bytes XAUTH_KEY = h("00A5C20211FF2E81DCC2DF62AD19189258B82B388B741718");
// One 8-byte block: its encryption under the XAUTH key is the fixed response that the unlock-code
// fixtures accept without a GET CHALLENGE.
const Bytes UNLOCK_BLOCK = h("A35C0E71D249B816");

// Pads a PIN to the card's 8 bytes with FF, e.g. "1234" becomes 31 32 33 34 FF FF FF FF; resize
// also cuts a longer text down to its first 8 bytes.
Bytes pin8(const std::string& pin) {
  Bytes b = text(pin);
  b.resize(8, 0xFF);
  return b;
}

// VERIFY on the ACA carries a trailing Le 00, e.g. verify(pin8("1234")) is 00 20 00 00 08 31 32 33
// 34 FF FF FF FF 00; EXTERNAL AUTHENTICATE uses P2 01 and no Le.
Bytes verify(const Bytes& reference) { return PcscCard::apdu(0x00, 0x20, 0x00, 0x00, reference, true); }
Bytes external_authenticate(ByteView response) { return PcscCard::apdu(0x00, 0x82, 0x00, 0x01, response); }

// The XAUTH response: ECB under the key, DES, two-key or three-key 3DES by its length.
Bytes des_ecb(ByteView key, ByteView block) {
  // EDE with K1 = K2 = K3 reduces to single DES, so an 8-byte key is repeated three times; a
  // 16-byte K1K2 becomes K1K2K1. ecb runs with padding off, so the block must be a whole number of
  // 8-byte blocks.
  Bytes k3(key.begin(), key.end());
  if (key.size() == 8) k3 = cat({key, key, key});
  if (key.size() == 16) k3 = cat({key, key.first(8)});
  return ecb(EVP_des_ede3_ecb(), k3, block);
}

// SELECT of a container by its two-byte id (P1 02), e.g. "0103" gives 00 A4 02 00 02 01 03 00.
Bytes select_oid(const std::string& oid) { return h("00A4020002" + oid + "00"); }
// READ BUFFER: P1 P2 hold the offset big-endian (510 gives 01 FE), then Lc 02 with the buffer type
// (01 or 02 in these tests) and the byte count, and Le 00.
Bytes read_buffer(size_t offset, uint8_t type, uint8_t count) {
  return Bytes{0x80, 0x52, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), 0x02, type, count, 0x00};
}
// UPDATE BUFFER: the data is the type byte followed by the chunk, so a 249-byte chunk makes 250
// data bytes and stays in short form.
Bytes update_buffer(size_t offset, uint8_t type, ByteView chunk) {
  return PcscCard::apdu(0x80, 0x58, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), cat({Bytes{type}, chunk}), true);
}

// oid -> (T size, V size[, key information]) of a GET PROPERTIES answer.
std::map<std::string, std::string> published(ByteView properties) {
  // Only top-level 50 and 51 elements count; 41 gives the key, 42 the sizes and 43, when present,
  // the text after the slash, e.g. "0101" -> "006400FF07/07200100". Unparsable input yields an
  // empty map, and a repeated oid keeps its last entry.
  std::map<std::string, std::string> out;
  const auto elements = tlv::parse(properties);
  if (!elements) return out;
  for (const auto& e : *elements) {
    if (e.tag != 0x50 && e.tag != 0x51) continue;
    const Bytes sizes = value_at(e.value, {0x42});
    const Bytes info = value_at(e.value, {0x43});
    out[to_hex(value_at(e.value, {0x41}))] = to_hex(sizes) + (info.empty() ? "" : "/" + to_hex(info));
  }
  return out;
}

// The raw RSA private operation of the selected container, as a host sends it (250 + 6 bytes).
Answer sign_decrypt(PcscCard& card, ByteView block) {
  // The first 250 bytes go with P1 80, the rest with P1 00; a 256-byte block thus sends 250 + 6.
  // The block must hold at least 250 bytes, and a refused first piece is returned without sending
  // the second.
  const Answer first = card.tx(PcscCard::apdu(0x00, 0x42, 0x80, 0x00, block.first(250), true));
  if (first.sw != 0x9000) return first;
  return card.tx(PcscCard::apdu(0x00, 0x42, 0x00, 0x00, block.subspan(250), true));
}

bool signs_verifiably(PcscCard& card, EVP_PKEY* key) {
  // The PKCS#1 block is sized for a 256-byte (2048-bit) modulus; the card's answer data is the raw
  // signature that OpenSSL then checks against the given public key.
  const Bytes message = text("message signed by the 2.7 card");
  const Answer a = sign_decrypt(card, pkcs1_sha256_block(message, 256));
  if (a.sw != 0x9000) {
    ADD_FAILURE() << "SIGN/DECRYPT answered " << std::hex << a.sw;
    return false;
  }
  return verify_sha256(key, message, a.data);
}

Bytes component_record(uint8_t tag, const Bytes& value) {
  // Laid out as 00, tag, length of (value + 2), length of value, value, 00. With 128-byte values
  // both lengths take two bytes, so the record is 135 bytes, the Lc 87 that the import test
  // asserts.
  return cat({Bytes{0x00, tag}, tlv::encode_length(2 + value.size()), tlv::encode_length(value.size()), value, Bytes{0x00}});
}

// Five PUT KEY commands of layout 2: p, q, dP, dQ with P1 80, qInv with P1 00.
std::vector<Bytes> put_key_commands(EVP_PKEY* key, std::optional<Bytes> qinv = std::nullopt) {
  // Each component is left-padded to 128 bytes, the size of a 2048-bit key's CRT values; the four
  // first go with P1 80 and qInv closes the set with P1 00. A given `qinv` replaces the real
  // coefficient to build a set the card must refuse.
  const std::pair<uint8_t, const char*> parts[] = {{0xA4, OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                   {0xA5, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                   {0xA7, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                   {0xA8, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                   {0xA6, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  std::vector<Bytes> out;
  for (const auto& [tag, name] : parts) {
    const Bytes value = tag == 0xA6 && qinv ? *qinv : bn_param(key, name, 128);
    out.push_back(PcscCard::apdu(0x80, 0xD8, tag == 0xA6 ? 0x00 : 0x80, 0x00, component_record(tag, value), true));
  }
  return out;
}

// Each test gets its own temporary folder named "og-t52"; the helpers below use ASSERT, so a
// failure only leaves the helper, and callers that must stop wrap it in EXPECT_NO_FATAL_FAILURE.
class T52 : public RawCardTest {
 protected:
  T52() : RawCardTest("og-t52") {}

  // Leaves the ACA selected with the "t52" fixture PIN verified; the SELECT answer itself is not
  // checked.
  void login() {
    card().select(ACA);
    ASSERT_EQ(card().sw(verify(pin8("1234"))), 0x9000);
  }
  // GET CHALLENGE (80 84 00 01, Le 08) must give exactly 8 bytes, which are encrypted with des_ecb
  // and sent back in EXTERNAL AUTHENTICATE.
  void xauth_login(ByteView key = XAUTH_KEY) {
    card().select(ACA);
    const Answer challenge = card().tx("8084000108");
    ASSERT_EQ(challenge.sw, 0x9000);
    ASSERT_EQ(challenge.data.size(), 8u);
    ASSERT_EQ(card().sw(external_authenticate(des_ecb(key, challenge.data))), 0x9000);
  }
  void select_container(const Bytes& applet, const std::string& oid) {
    ASSERT_EQ(card().select(applet).sw, 0x9000);
    ASSERT_EQ(card().sw(select_oid(oid)), 0x9000);
  }
};

// The ACA's SELECT answer, its properties, applet list and rule tables must match the "t52"
// fixture byte for byte.
TEST_F(T52, AcaIdentityPropertiesAndTablesComeFromTheFixture) {
  start("t52");
  const Answer select = card().select(ACA);
  ASSERT_EQ(select.sw, 0x9000);
  EXPECT_EQ(to_hex(value_at(select.data, {0x6F, 0xA5, 0x01})), "100207");
  // GET PROPERTIES in class 80 and class 00 must give the same answer.
  const Answer p80 = card().tx("8056400000");
  const Answer p00 = card().tx("0056400000");
  ASSERT_EQ(p80.sw, 0x9000);
  EXPECT_EQ(p80.data, p00.data) << "both classes, one answer";
  struct Element {
    uint32_t tag;
    const char* value;
  } expected[] = {{0x01, "10020701"}, {0x20, "0101"}, {0x21, "01"}, {0x24, "00"},
                  {0x25, "0103"},     {0x26, "00"},   {0x30, "08"}, {0x31, "04080000"}};
  for (const auto& e : expected) EXPECT_EQ(to_hex(value_at(p80.data, {e.tag})), e.value) << std::hex << e.tag;

  // The applet list (P1 61) is the concatenation of a three-byte record header and the AID of each
  // applet.
  EXPECT_EQ(card().tx("804C610000").data, cat({h("010007"), CARD_DATA, h("020007"), PKI}));
  EXPECT_EQ(to_hex(card().tx("804C400000").data), "060500001E0100070600003E01010006070000" "1D0100080800009D011E0100");
  const Bytes objects = card().tx("804C500000").data;
  // Card-data applet (id 01, three containers): 02 F7 writable by everybody, the others by XAUTH or PIN.
  EXPECT_EQ(to_hex(ByteView(objects).first(3)), "000103");
  // The patterns are searched anywhere in the object table, so their position within it is not
  // fixed by this test.
  const Bytes freshness = h("0802F7520000580000");
  EXPECT_NE(std::search(objects.begin(), objects.end(), freshness.begin(), freshness.end()), objects.end());
  const Bytes key_a = h("11" "0101" "520000580008420005460008D80008");
  EXPECT_NE(std::search(objects.begin(), objects.end(), key_a.begin(), key_a.end()), objects.end());
}

// Each wrong PIN lowers the remaining tries shown in 63Cx; the third takes it to 63C0, after which
// every VERIFY, even with the right PIN, gets 6983.
TEST_F(T52, WrongPinsCountDownToBlocked) {
  start("t52");
  card().select(ACA);
  EXPECT_EQ(card().sw(verify(pin8("1234"))), 0x9000);
  for (uint16_t want : {0x63C2, 0x63C1, 0x63C0, 0x6983}) EXPECT_EQ(card().sw(verify(pin8("9999"))), want);
  EXPECT_EQ(card().sw(verify(pin8("1234"))), 0x6983);
  EXPECT_EQ(card().sw(verify(text("1234"))), 0x6A80) << "not the card's PIN length";
}

// VERIFY with no data only asks for the PIN state: 6A88 until the factory PIN has been replaced
// with CHANGE REFERENCE DATA (80 24 01 00) carrying old and new PIN, 8 bytes each.
TEST_F(T52, FactoryCardIsNotSetUntilTheFactoryPinIsChanged) {
  start("t52-factory");
  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x6A88);
  EXPECT_EQ(card().sw(verify(pin8("0000"))), 0x63C2) << "a wrong PIN is refused in the factory state too";
  ASSERT_EQ(card().sw(verify(text("31415926"))), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x6A88) << "verified, yet not set";
  // Lc 0F with 15 bytes: the card wants exactly 16, two PINs of 8.
  EXPECT_EQ(card().sw(cat({h("80240100 0F"), text("31415926"), text("1234567")})), 0x6A80) << "not two PINs of length 8";
  ASSERT_EQ(card().sw(cat({h("80240100 10"), text("31415926"), pin8("2468"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x9000) << "simulator: the change leaves the PIN verified";
  EXPECT_FALSE(value_at(card().tx("8056400000").data, {0x21}).size()) << "no XAUTH key";
  EXPECT_EQ(card().sw("8084000108"), 0x6A88);
}

// Commands with P1 81 or the unblock and key-setting commands need an XAUTH login first; each
// challenge may be answered only once.
TEST_F(T52, XauthLoginsAndWhatTheyAllow) {
  start("t52");
  card().select(ACA);
  EXPECT_EQ(card().sw(cat({h("80248100 08"), pin8("5678"), h("00")})), 0x6982) << "before an XAUTH login";
  const Answer challenge = card().tx("8084000108");
  ASSERT_EQ(challenge.data.size(), 8u);
  const Bytes response = des_ecb(XAUTH_KEY, challenge.data);
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x9000);
  EXPECT_EQ(card().sw(external_authenticate(response)), 0x6985) << "a challenge answers once";
  EXPECT_EQ(card().sw(cat({h("80248100 08"), pin8("5678"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw(cat({h("002C0200 08"), pin8("8765"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw("8026000001 00 00"), 0x9000);
  EXPECT_EQ(card().sw("802608000500050801 01 00"), 0x9000);
  // A DES key of 8 bytes replaces the 3DES one.
  const Bytes des_key = h("0F14324556AE776D");
  ASSERT_EQ(card().sw(cat({h("80D80100 0D 0081 09 08"), des_key, h("00")})), 0x9000);
  EXPECT_EQ(to_hex(value_at(card().tx("8056400000").data, {0x21})), "01");
  card().tx("8084000108");
  EXPECT_EQ(card().sw(external_authenticate(h("0000000000000000"))), 0x63C4);
  EXPECT_NO_FATAL_FAILURE(xauth_login(des_key));
  EXPECT_EQ(card().sw(cat({h("80D80100 0B 0081 08 07"), h("01020304050607"), h("00")})), 0x6A80) << "a 7-byte key";

  // The PIN set above by RESET RETRY COUNTER (00 2C 02 00) with "8765"; its status word is not
  // checked here.
  card().sw(verify(pin8("8765")));
  EXPECT_EQ(card().sw("00200000"), 0x9000);
  EXPECT_EQ(card().sw("005A0000"), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x63C3) << "LOGOUT ends the PIN login";
  EXPECT_EQ(card().sw(cat({h("80248100 08"), pin8("5678"), h("00")})), 0x6982) << "and the XAUTH login";
}

// In the unlock-code fixture property 20 reads "0100" and EXTERNAL AUTHENTICATE takes the fixed
// response with no challenge before it.
TEST_F(T52, StaticUnlockCodeNeedsNoChallenge) {
  start("t52-static");
  card().select(ACA);
  EXPECT_EQ(to_hex(value_at(card().tx("8056400000").data, {0x20})), "0100");
  EXPECT_EQ(card().sw(external_authenticate(des_ecb(XAUTH_KEY, UNLOCK_BLOCK))), 0x9000);
  EXPECT_EQ(card().sw(cat({h("002C0200 08"), pin8("4321"), h("00")})), 0x9000);
  // The unlock code is on the card in 02 FD only: 00 and the same cipher block.
  select_container(CARD_DATA, "02FD");
  // The 11 bytes read are the three-byte header 09 00 00 followed by the 8-byte encrypted unlock
  // block.
  const Answer v = card().tx(read_buffer(0, 0x02, 11));
  EXPECT_EQ(v.data, cat({h("0900 00"), des_ecb(XAUTH_KEY, UNLOCK_BLOCK)}));
}

// Three wrong PINs block the card; RESET RETRY COUNTER with P1 00 takes the 8-byte PUK and a new
// PIN, and a wrong PUK costs a try (63C2).
TEST_F(T52, ManagedCardUnblocksWithThePuk) {
  start("t52-managed");
  card().select(ACA);
  EXPECT_EQ(to_hex(value_at(card().tx("8056400000").data, {0x25})), "0101");
  for (int i = 0; i < 3; ++i) card().sw(verify(pin8("0000")));
  EXPECT_EQ(card().sw(cat({h("002C0000 10"), text("87654321"), pin8("2222"), h("00")})), 0x63C2);
  EXPECT_EQ(card().sw(cat({h("002C0000 10"), text("12345678"), pin8("2222"), h("00")})), 0x9000);
  EXPECT_EQ(card().sw(verify(pin8("2222"))), 0x9000);
}

// RESET CARD (80 38 00 00) returns the PIN, XAUTH key, card data and key containers to the factory
// state.
TEST_F(T52, ResetCardReturnsToTheFactoryState) {
  start("t52");
  login();
  ASSERT_EQ(card().sw("80380000"), 0x9000);
  EXPECT_EQ(card().sw("00200000"), 0x6A88);
  EXPECT_TRUE(value_at(card().tx("8056400000").data, {0x21}).empty());
  EXPECT_EQ(card().sw(verify(text("31415926"))), 0x9000) << "the factory PIN";
  select_container(CARD_DATA, "02F7");
  EXPECT_EQ(to_hex(card().tx(read_buffer(0, 0x01, 4)).data), "00000000");
  card().select(PKI);
  EXPECT_EQ(published(card().tx("8056010000").data).at("0101"), "006400FF07/07200000");
}

// Each applet publishes its own containers; READ BUFFER before any container SELECT gets 6985, an
// unknown oid 6A82 and an unknown instruction 6D00.
TEST_F(T52, AppletsPublishTheirContainers) {
  start("t52");
  card().select(CARD_DATA);
  EXPECT_EQ(published(card().tx("8056010000").data),
            (std::map<std::string, std::string>{{"02F7", "006400FF07"}, {"02F9", "006400FF07"}, {"02FD", "0064006400"}}));
  card().select(PKI);
  EXPECT_EQ(published(card().tx("8056010000").data),
            (std::map<std::string, std::string>{{"0101", "006400FF07/07200100"},
                                                {"0102", "0032000004/07200101"},
                                                {"0103", "003200FF07/07200000"}}));
  EXPECT_EQ(card().sw(read_buffer(0, 0x01, 8)), 0x6985) << "no container selected";
  EXPECT_EQ(card().sw(select_oid("0999")), 0x6A82);
  EXPECT_EQ(card().sw("0088000000"), 0x6D00);
}

// The 600-byte image (56 02 and 598 bytes) is written at offsets 0, 249 and 498 (the last piece
// 102 bytes) and read back as 255 + 255 + 90.
TEST_F(T52, BuffersAreReadAndWrittenInChunksWithinTheirCapacity) {
  start("t52");
  select_container(PKI, "0103");
  const Bytes content = [] {
    Bytes b(598);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
  }();
  const Bytes image = cat({h("5602"), content});
  EXPECT_EQ(card().sw(update_buffer(0, 0x02, ByteView(image).first(249))), 0x6982) << "before VERIFY";
  // login selects the ACA, so the container must be selected again before writing.
  login();
  select_container(PKI, "0103");
  for (size_t off = 0; off < image.size(); off += 249)
    ASSERT_EQ(card().sw(update_buffer(off, 0x02, ByteView(image).subspan(off, std::min<size_t>(249, image.size() - off)))), 0x9000);
  Bytes read;
  for (auto [off, count] : {std::pair{0, 255}, {255, 255}, {510, 90}}) {
    const Answer a = card().tx(read_buffer(off, 0x02, static_cast<uint8_t>(count)));
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data.size(), static_cast<size_t>(count)) << "exactly the count asked";
    append(read, a.data);
  }
  EXPECT_EQ(read, image);

  // The T buffer returns as many bytes as asked, zero-filled past what was written: 5 written plus
  // 45 zeros for a read of 50.
  ASSERT_EQ(card().sw(update_buffer(0, 0x01, h("0300AABBCC"))), 0x9000);
  const Answer small = card().tx(read_buffer(0, 0x01, 50));
  EXPECT_EQ(small.data, cat({h("0300AABBCC"), Bytes(45, 0x00)}));
  EXPECT_EQ(card().sw(read_buffer(0, 0x01, 51)), 0x6A86) << "simulator: a read past the T capacity of 50";
  // Reads and writes that run past the end of the V buffer get 6A86 and 6A84.
  EXPECT_EQ(card().sw(read_buffer(2047 - 10, 0x02, 20)), 0x6A86);
  EXPECT_EQ(card().sw(update_buffer(2040, 0x02, Bytes(8, 0x11))), 0x6A84);
}

// A read of 255 returns the 5 bytes written followed by 250 zeros: the card does not stop at the
// length of the written content.
TEST_F(T52, ThreeBytesInALargeCapacityReadWithOneCommand) {
  start("t52");
  login();
  select_container(PKI, "0103");
  ASSERT_EQ(card().sw(update_buffer(0, 0x02, h("0300AABBCC"))), 0x9000);
  const Answer a = card().tx(read_buffer(0, 0x02, 255));
  EXPECT_EQ(a.data, cat({h("0300AABBCC"), Bytes(250, 0x00)}));
}

// In the negative fixture the 02 FA container reads only after VERIFY, and the 02 F7 T buffer
// refuses a read of 50 but allows 25.
TEST_F(T52, NegativeCardKeepsAPinOnlyCaContainer) {
  start("t52-negative");
  select_container(CARD_DATA, "02FA");
  EXPECT_EQ(card().sw(read_buffer(0, 0x01, 25)), 0x6982);
  select_container(CARD_DATA, "02F7");
  EXPECT_EQ(card().sw(read_buffer(0, 0x01, 50)), 0x6A86) << "the freshness T capacity is 32";
  EXPECT_EQ(card().sw(read_buffer(0, 0x01, 25)), 0x9000);
  login();
  select_container(CARD_DATA, "02FA");
  EXPECT_EQ(card().sw(read_buffer(0, 0x01, 25)), 0x9000);
  // Only read when the ACA SELECT succeeds; an empty list would fail the comparison below.
  const Bytes list = card().select(ACA).sw == 0x9000 ? card().tx("804C610000").data : Bytes{};
  EXPECT_EQ(to_hex(ByteView(list).last(7)), "03000AA0000000") << "the last record overflows";
}

// Container A signs raw PKCS#1 blocks and decrypts OAEP blocks, but only after VERIFY.
TEST_F(T52, PrivateKeyOperationsOfThePkiApplet) {
  start("t52");
  auto key_a = certificate_key("t52-key-a.crt.pem");
  select_container(PKI, "0101");
  EXPECT_EQ(sign_decrypt(card(), pkcs1_sha256_block(text("x"), 256)).sw, 0x6982) << "before VERIFY";
  login();
  select_container(PKI, "0101");
  EXPECT_TRUE(signs_verifiably(card(), key_a.get()));

  const Bytes secret = text("a session key of the test");
  const Bytes cipher = oaep_sha1_encrypt(key_a.get(), secret);
  const Answer block = sign_decrypt(card(), cipher);
  ASSERT_EQ(block.sw, 0x9000);
  // OpenSSL's own OAEP decoding accepts the card's raw block.
  Bytes decoded(256);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The card returns the whole 256-byte block; its leading 00 is skipped, and the remaining 255
  // bytes are decoded for a 256-byte modulus.
  const int n = RSA_padding_check_PKCS1_OAEP(decoded.data(), 256, block.data.data() + 1, 255, 256, nullptr, 0);
#pragma GCC diagnostic pop
  ASSERT_GT(n, 0);
  decoded.resize(static_cast<size_t>(n));
  EXPECT_EQ(decoded, secret);
  // 256 bytes of FF are at least the modulus, so the card refuses them with 6A80.
  EXPECT_EQ(sign_decrypt(card(), Bytes(256, 0xFF)).sw, 0x6A80) << "not below the modulus";
}

// GENERATE with exponent 3 is refused; with 01 00 01 the answer starts 7F 49 with a 256-byte 81
// modulus, and P1 01 reads the same public key back.
TEST_F(T52, GenerateImportAndDestroyKeys) {
  start("t52");
  login();
  select_container(PKI, "0103");
  EXPECT_EQ(card().sw("0046000703000003 00"), 0x6A86) << "exponent 3";
  const Answer generated = card().tx("0046000703010001 00");
  ASSERT_EQ(generated.sw, 0x9000);
  EXPECT_EQ(to_hex(ByteView(generated.data).first(9)), "7F4982010981820100");
  EXPECT_EQ(card().tx("0046010000").data, generated.data);
  auto pub = public_key_of(generated.data);
  EXPECT_TRUE(signs_verifiably(card(), pub.get()));

  auto imported = generate("RSA", nullptr);
  for (const auto& c : put_key_commands(imported.get())) {
    ASSERT_EQ(c[4], 0x87);
    ASSERT_EQ(card().sw(c), 0x9000);
  }
  EXPECT_TRUE(signs_verifiably(card(), imported.get()));
  // All components but the last are accepted; only the closing qInv is checked against the set,
  // and the earlier key must still sign afterwards.
  const auto wrong = put_key_commands(generate("RSA", nullptr).get(), Bytes(128, 0x01));
  for (size_t i = 0; i + 1 < wrong.size(); ++i) ASSERT_EQ(card().sw(wrong[i]), 0x9000);
  EXPECT_EQ(card().sw(wrong.back()), 0x6A80) << "a wrong qInv";
  EXPECT_TRUE(signs_verifiably(card(), imported.get())) << "the previous key stays";

  // Destroying container 0103's key makes SIGN/DECRYPT answer 6A88 and returns its published key
  // information to 07200000.
  ASSERT_EQ(card().sw("80D8000004 00A40000 00"), 0x9000);
  EXPECT_EQ(sign_decrypt(card(), pkcs1_sha256_block(text("x"), 256)).sw, 0x6A88);
  EXPECT_EQ(published(card().tx("8056010000").data).at("0103"), "003200FF07/07200000");
}

// The PIV end-point lists in the applet list and maps ACA containers to PIV key references as its
// properties buffer shows at offsets 20 and 53.
TEST_F(T52, PivEndpointShowsMappedContainersAsPivKeys) {
  start("t52-piv");
  card().select(ACA);
  const Bytes list = card().tx("804C610000").data;
  EXPECT_NE(std::search(list.begin(), list.end(), PIV_EP.begin(), PIV_EP.end()), list.end());
  ASSERT_EQ(card().select(PIV_EP).sw, 0x9000);
  const Answer props = card().tx("00CB3FFF055C03FFFF7F00");
  ASSERT_EQ(props.sw, 0x9000);
  const Bytes buffer = value_at(props.data, {0x53, 0x45});
  ASSERT_EQ(buffer.size(), 2u + 18u + 44u);
  EXPECT_EQ(to_hex(ByteView(buffer).subspan(2, 8)), "07A0000000791000");
  EXPECT_EQ(to_hex(ByteView(buffer).subspan(20, 2)), "0101") << "PIV authentication: container A";
  EXPECT_EQ(to_hex(ByteView(buffer).subspan(53, 2)), "0102") << "card authentication: container B";
  EXPECT_EQ(card().sw("00CB3FFF055C035FC10500"), 0x6A82);

  const Bytes message = text("signed through the PIV end-point");
  const Bytes block = pkcs1_sha256_block(message, 256);
  // GENERAL AUTHENTICATE template 7C holding 81 (the 256-byte block) and an empty 82 asking for
  // the signature; 266 bytes in total.
  const Bytes ga = tlv::encode(0x7C, cat({tlv::encode(0x81, block), h("8200")}));
  EXPECT_EQ(card().sw(PcscCard::apdu(0x00, 0x87, 0x07, 0x9A, ga, true)), 0x6982) << "before VERIFY";
  ASSERT_EQ(card().sw(PcscCard::apdu(0x00, 0x20, 0x00, 0x80, pin8("1234"))), 0x9000);
  const Answer sig = card().tx(PcscCard::apdu(0x00, 0x87, 0x07, 0x9A, ga, true));  // 266 bytes: sent chained
  ASSERT_EQ(sig.sw, 0x9000);
  ASSERT_EQ(to_hex(ByteView(sig.data).first(8)), "7C82010482820100");
  auto key_a = certificate_key("t52-key-a.crt.pem");
  EXPECT_TRUE(verify_sha256(key_a.get(), message, value_at(sig.data, {0x7C, 0x82})));
  // P1 11 is refused with 6A86, and reference 9C has no container in this fixture (6A88).
  EXPECT_EQ(card().sw(PcscCard::apdu(0x00, 0x87, 0x11, 0x9A, ga, true)), 0x6A86);
  EXPECT_EQ(card().sw(PcscCard::apdu(0x00, 0x87, 0x07, 0x9C, ga, true)), 0x6A88) << "an oid without container";

  // Card authentication needs no PIN: a new power cycle, then 9E.
  card().disconnect();
  card().connect();
  card().raw(h("00A4040007A000000079100000"));
  card().sw("005A0000");
  card().select(PIV_EP);
  EXPECT_EQ(card().tx(PcscCard::apdu(0x00, 0x87, 0x07, 0x9E, ga, true)).sw, 0x9000);
}

// PIN and XAUTH logins, half a PUT KEY set and the first half of a SIGN/DECRYPT are all session
// state; a removal must drop them while container A's key stays.
TEST_F(T52, RemovalClearsEverySessionStateButNothingPersistent) {
  start("t52");
  login();
  const Answer challenge = card().tx("8084000108");
  ASSERT_EQ(card().sw(external_authenticate(des_ecb(XAUTH_KEY, challenge.data))), 0x9000);
  auto imported = generate("RSA", nullptr);
  const auto commands = put_key_commands(imported.get());
  select_container(PKI, "0103");
  ASSERT_EQ(card().sw(commands[0]), 0x9000);
  ASSERT_EQ(card().sw(commands[1]), 0x9000);
  select_container(PKI, "0101");
  const Bytes block = pkcs1_sha256_block(text("after removal"), 256);
  ASSERT_EQ(card().sw(PcscCard::apdu(0x00, 0x42, 0x80, 0x00, ByteView(block).first(250), true)), 0x9000);

  // The counter taken at insertion lets wait() below tell the re-inserted card from the one
  // before; the handle is closed first so pcscd sees no open session.
  const DWORD before = card().counter();
  card().disconnect();
  sim_->signal(SIGUSR1);
  ASSERT_TRUE(card().wait(false));
  sim_->signal(SIGUSR2);
  ASSERT_TRUE(card().wait(true, 10s, before));
  card().connect();

  card().select(ACA);
  EXPECT_EQ(card().sw("00200000"), 0x63C3);
  EXPECT_EQ(card().sw(cat({h("80248100 08"), pin8("5678"), h("00")})), 0x6982);
  login();
  select_container(PKI, "0103");
  // Components 2 and 3 are still accepted, but the closing qInv fails with 6A80 because p and q
  // were lost with the removal.
  for (size_t i = 2; i + 1 < commands.size(); ++i) ASSERT_EQ(card().sw(commands[i]), 0x9000);
  EXPECT_EQ(card().sw(commands.back()), 0x6A80) << "the half set is gone";
  select_container(PKI, "0101");
  EXPECT_EQ(card().sw(PcscCard::apdu(0x00, 0x42, 0x00, 0x00, ByteView(block).subspan(250), true)), 0x6A80)
      << "the half input is gone";
  EXPECT_TRUE(signs_verifiably(card(), certificate_key("t52-key-a.crt.pem").get()));
}

// With --state the simulator writes its persistent state to the file; a fresh simulator on the
// same file must bring back the PIN, XAUTH key, properties, generated key, card data and try
// counter, but no verification.
TEST_F(T52, SavedStateKeepsWhatIsPersistentAndNothingVolatile) {
  const std::string state = (dir_.path() / "state.json").string();
  start("t52-factory", {"--state", state});
  card().select(ACA);
  ASSERT_EQ(card().sw(cat({h("80240100 10"), text("31415926"), pin8("2468"), h("00")})), 0x9000);
  const Bytes key = h("1122334455667788");
  ASSERT_EQ(card().sw(cat({h("80D80100 0D 0081 09 08"), key, h("00")})), 0x9000);
  ASSERT_EQ(card().sw("8026000001 00 00"), 0x9000);
  ASSERT_EQ(card().sw("802608000500050801 01 00"), 0x9000);
  select_container(PKI, "0103");
  const Answer generated = card().tx("0046000703010001 00");
  ASSERT_EQ(generated.sw, 0x9000);
  select_container(CARD_DATA, "02F7");
  ASSERT_EQ(card().sw(update_buffer(0, 0x01, h("0200D608"))), 0x9000);
  card().select(ACA);
  // One wrong PIN so that the lowered counter can be seen after the restart.
  ASSERT_EQ(card().sw(verify(pin8("1357"))), 0x63C2);

  // The PCSC session is closed before the simulator process, which writes the state file on its
  // end.
  card_.reset();
  sim_.reset();
  const std::string saved = read_text(state);
  EXPECT_NE(saved.find("\"update_xauth_properties\": \"0005080101\""), std::string::npos);
  EXPECT_NE(saved.find("\"update_properties\": \"00\""), std::string::npos);
  start("t52-factory", {"--state", state});
  card().select(ACA);
  // The counter stays at 63C2 across the restart while the PIN is no longer verified, and the old
  // factory PIN costs another try.
  EXPECT_EQ(card().sw("00200000"), 0x63C2) << "the lower counter, no verification";
  EXPECT_EQ(card().sw(verify(text("31415926"))), 0x63C1) << "the old PIN";
  EXPECT_EQ(card().sw(verify(pin8("2468"))), 0x9000);
  EXPECT_EQ(to_hex(value_at(card().tx("8056400000").data, {0x21})), "01");
  EXPECT_NO_FATAL_FAILURE(xauth_login(key));
  card().select(PKI);
  EXPECT_EQ(published(card().tx("8056010000").data).at("0103"), "003200FF07/07200101");
  select_container(PKI, "0103");
  EXPECT_TRUE(signs_verifiably(card(), public_key_of(generated.data).get()));
  select_container(CARD_DATA, "02F7");
  EXPECT_EQ(card().tx(read_buffer(0, 0x01, 4)).data, h("0200D608"));
}

// ---- the PIV-managed card ----------------------------------------------------------------------

const Bytes PIV = h("A000000308000010000100");

// The PIV form of VERIFY: P2 80 and no Le.
Bytes piv_verify(const Bytes& reference) { return PcscCard::apdu(0x00, 0x20, 0x00, 0x80, reference); }

// Here 82 precedes 81 in the template; a refused command or a signature that does not verify both
// give false without any failure message.
bool piv_signs(PcscCard& card, uint8_t ref, EVP_PKEY* key) {
  const Bytes message = text("signed on the PIV-managed card");
  const Bytes ga = tlv::encode(0x7C, cat({h("8200"), tlv::encode(0x81, pkcs1_sha256_block(message, 256))}));
  const Answer a = card.tx(PcscCard::apdu(0x00, 0x87, 0x07, ref, ga, true));
  return a.sw == 0x9000 && verify_sha256(key, message, value_at(a.data, {0x7C, 0x82}));
}

using Dadi27 = T52;

// The dadi27 fixture answers properties identically in class 00 and 80, and also carries the PIV
// applet.
TEST_F(Dadi27, AcaPropertiesInBothClasses) {
  start("dadi27");
  card().select(ACA);
  const Answer p00 = card().tx("0056400000");
  ASSERT_EQ(p00.sw, 0x9000);
  EXPECT_EQ(p00.data, card().tx("8056400000").data);
  EXPECT_EQ(to_hex(value_at(p00.data, {0x01})), "10020700");
  EXPECT_EQ(to_hex(value_at(p00.data, {0x25})), "0101");
  EXPECT_EQ(to_hex(value_at(p00.data, {0x31})), "06080000");
  EXPECT_EQ(card().select(PIV).sw, 0x9000);
}

// The ACA and PIV share one PIN, one try counter and one verified state; PIV may not change or
// unblock the PIN (6985), only the ACA can.
TEST_F(Dadi27, OnePinOneCounterOneVerifiedStateForAcaAndPiv) {
  start("dadi27");
  card().select(ACA);
  ASSERT_EQ(card().sw(verify(pin8("123456"))), 0x9000);
  card().select(PIV);
  EXPECT_EQ(card().sw("00200080"), 0x9000) << "the ACA's verification holds for PIV";
  EXPECT_TRUE(piv_signs(card(), 0x9A, certificate_key("piv-auth-9a.crt.pem").get())) << "after only the ACA VERIFY";
  EXPECT_EQ(card().sw(piv_verify(pin8("123456"))), 0x9000);
  EXPECT_EQ(card().sw(piv_verify(pin8("000000"))), 0x63C2);
  card().select(ACA);
  EXPECT_EQ(card().sw(verify(pin8("000000"))), 0x63C1) << "one counter";
  EXPECT_EQ(card().sw("00200000"), 0x63C1);
  card().select(PIV);
  EXPECT_EQ(card().sw(cat({h("00240080 10"), pin8("123456"), pin8("654321")})), 0x6985) << "the ACA owns the PIN";
  EXPECT_EQ(card().sw(cat({h("002C0080 10"), text("12345678"), pin8("654321")})), 0x6985);
  card().select(ACA);
  EXPECT_EQ(card().sw(verify(pin8("000000"))), 0x63C0);
  EXPECT_EQ(card().sw(cat({h("002C0000 10"), text("12345678"), pin8("777777"), h("00")})), 0x9000) << "the PUK";
  card().select(PIV);
  EXPECT_EQ(card().sw(piv_verify(pin8("777777"))), 0x9000);
}

// In unlock-code mode the PUK form of RESET RETRY COUNTER is refused with 6A88; the 8-byte key
// makes des_ecb use single DES for the static response.
TEST_F(Dadi27, UnlockCodeModeTakesTheStaticResponse) {
  start("dadi27-unlock");
  card().select(ACA);
  EXPECT_EQ(to_hex(value_at(card().tx("0056400000").data, {0x20})), "0100");
  EXPECT_EQ(card().sw(cat({h("002C0000 10"), text("12345678"), pin8("777777"), h("00")})), 0x6A88) << "no PUK";
  EXPECT_EQ(card().sw(cat({h("002C0200 08"), pin8("777777"), h("00")})), 0x6982);
  EXPECT_EQ(card().sw(external_authenticate(des_ecb(h("0123456789ABCDEF"), UNLOCK_BLOCK))), 0x9000);
  EXPECT_EQ(card().sw(cat({h("002C0200 08"), pin8("777777"), h("00")})), 0x9000);
  card().select(PIV);
  EXPECT_EQ(card().sw(piv_verify(pin8("777777"))), 0x9000);
}

}  // namespace
}  // namespace og::cardsim::family_test
