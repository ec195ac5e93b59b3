// The simulated card in-process: transport-level behaviour (chaining, 61xx, 6Cxx, status words
// for bad commands), the PIV application and the GlobalPlatform card manager.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/cardsim/card.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {
namespace {

namespace fs = std::filesystem;

Bytes h(const std::string& hex) { return *from_hex(hex); }
// Takes the status word from the last two bytes. An answer shorter than that, such as the empty
// reply after a dropped connection, gives 0.
uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }
// Strips the two status bytes. The caller must pass an answer of at least two bytes.
Bytes data_of(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

// Builds one short command with a one-byte Lc, so data must be at most 255 bytes. CLA 0x10 marks a
// chained piece with more to come, and CLA 0x00 marks the last piece.
Bytes piece(uint8_t cla, const std::string& header, ByteView data, std::optional<uint8_t> le) {
  Bytes out{cla};
  append(out, h(header));
  out.push_back(static_cast<uint8_t>(data.size()));
  append(out, data);
  if (le) out.push_back(*le);
  return out;
}

// Follows 61xx with GET RESPONSE the way a host does; returns all data and the last status word.
std::pair<Bytes, uint16_t> follow(Card& card, const Bytes& command) {
  Bytes r = card.transmit(command);
  Bytes all = data_of(r);
  // Each round asks for exactly the count announced in SW2 of the previous 61xx, where 00 stands
  // for 256. The guard caps the loop at 300 rounds so a card that keeps answering 61xx cannot hang
  // the test.
  for (int guard = 0; (sw_of(r) >> 8) == 0x61 && guard < 300; ++guard) {
    r = card.transmit(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw_of(r) & 0xFF)});
    // A short Le can never bring back more than 256 bytes per piece.
    EXPECT_LE(r.size() - 2, 256u);
    append(all, data_of(r));
  }
  return {all, sw_of(r)};
}

const Bytes SELECT_PIV = h("00A404000BA00000030800001000010000");
// VERIFY of the PIN reference 80 with an 8-byte field, padded with FF.
const Bytes VERIFY_123456 = h("0020008008 313233343536FFFF");

std::unique_ptr<Card> typical() { return std::make_unique<Card>(resolve_fixture("typical")); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a PEM certificate from the fixture key directory and returns its public key.
// X509_get_pubkey takes its own reference, so the key stays valid after X509_free.
Pkey cert_key(const std::string& file) {
  std::ifstream in(fs::path(OG_SOURCE_DIR) / "tools/cardsim/fixtures/keys" / file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string pem = s.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Pkey key(X509_get_pubkey(x));
  X509_free(x);
  return key;
}

TEST(CardsimTransport, ChainedPiecesAreJoinedAndLongAnswersGoThroughGetResponse) {
  auto card = typical();
  ASSERT_EQ(sw_of(card->transmit(SELECT_PIV)), 0x9000);
  // PUT DATA of 600 bytes: 5C 03 5F C1 03 53 82 02 4F <591 bytes>, as pieces of 250, 250 and 100.
  Bytes body = h("5C035FC10353 82024F");
  // Each content byte is i * 7 truncated to a byte, so a byte misplaced during reassembly changes
  // the compared value.
  Bytes content(591);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  append(body, content);
  // The header is 5C 03 5FC103 (5 bytes) plus 53 82 024F (4 bytes), and 0x024F = 591, so 9 + 591 =
  // 600.
  ASSERT_EQ(body.size(), 600u);
  const ByteView b(body);
  // Intermediate pieces answer 9000 with no data. The card acts on the joined body only when the
  // CLA 00 piece arrives.
  EXPECT_EQ(sw_of(card->transmit(piece(0x10, "DB3FFF", b.subspan(0, 250), 0x00))), 0x9000);
  EXPECT_EQ(sw_of(card->transmit(piece(0x10, "DB3FFF", b.subspan(250, 250), 0x00))), 0x9000);
  EXPECT_EQ(sw_of(card->transmit(piece(0x00, "DB3FFF", b.subspan(500), std::nullopt))), 0x9000);

  auto [read, status] = follow(*card, h("00CB3FFF055C035FC10300"));
  EXPECT_EQ(status, 0x9000);
  // The stored object comes back as one 53 element wrapping the 591 bytes.
  EXPECT_EQ(read, tlv::encode(0x53, content));

  // A 2000-byte object: 256-byte pieces, 61 00 while 256 or more remain.
  Bytes first = card->transmit(h("00CB3FFF055C035FC10800"));
  EXPECT_EQ(sw_of(first), 0x6100);
  // 256 data bytes plus the two status bytes.
  EXPECT_EQ(first.size(), 258u);
  auto [big, big_status] = follow(*card, h("00CB3FFF055C035FC10800"));
  EXPECT_EQ(big_status, 0x9000);
  // 2000 content bytes plus the 53 82 07D0 header of 4 bytes. Index 1004 is therefore content byte
  // 1000, which the check expects to equal 1000 truncated to a byte.
  ASSERT_EQ(big.size(), 2004u);
  EXPECT_EQ(big[1000 + 4], static_cast<uint8_t>(1000));

  // A short Le is honoured: 16 bytes, then 61xx for the rest.
  Bytes limited = card->transmit(h("00CB3FFF055C035FC10810"));
  // Le 10 is 16 bytes, plus two status bytes. More than 256 bytes remain, so SW2 is 00.
  EXPECT_EQ(limited.size(), 18u);
  EXPECT_EQ(sw_of(limited), 0x6100);
}

TEST(CardsimTransport, EveryMalformedCommandGetsAStatusWord) {
  auto card = typical();
  ASSERT_EQ(sw_of(card->transmit(SELECT_PIV)), 0x9000);
  // Each row is a command and the status word it must draw. None of them may go unanswered.
  const std::pair<const char*, uint16_t> cases[] = {
      {"00A404", 0x6700},                      // shorter than a header
      {"00CB3FFF055C035F", 0x6700},           // Lc larger than the body
      {"00FE000000", 0x6D00},                 // unknown instruction
      {"40CB3FFF00", 0x6E00},                 // unknown class
      {"FFCA000000", 0x6E00},                 // not contactless: GET DATA UID refused
      {"00CB3FFF035C017F00", 0x6A82},         // not a PIV object
      {"00CB3FFF03AA017E00", 0x6A80},         // no 5C element
      {"00CB0000035C017E00", 0x6A86},        // wrong P1P2
      {"00C0000000", 0x6985},                 // GET RESPONSE with nothing pending
      {"00A4040007A000000079100000", 0x6A82}, // the family probe on a plain PIV card
      {"0087079A047C028200", 0x6982},        // no PIN yet
      {"002000960831323334FFFFFFFF", 0x6A88}, // unknown PIN reference
      {"00200080053132333435", 0x6A80},       // PIN field not 8 bytes
      {"002000800831FF3233FFFFFFFF", 0x6A80}, // bad padding
  };
  for (const auto& [hex, expected] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(sw_of(card->transmit(*from_hex(hex))), expected);
  }
}

TEST(CardsimTransport, WrongLeModeAnswers6CxxAndTheResendSucceeds) {
  auto card = typical();
  // The rule is left at its defaults, and the test expects it to hit the SELECT as well.
  FaultRule rule;
  rule.action = FaultRule::Action::WrongLe;
  card->add_fault(rule);
  ASSERT_EQ(sw_of(card->transmit(SELECT_PIV)) >> 8, 0x6C);
  const Bytes refused = card->transmit(h("00CB3FFF035C017E00"));
  ASSERT_EQ(refused.size(), 2u);
  ASSERT_EQ(refused[0], 0x6C);
  // The command is resent with Le set to the SW2 of the 6Cxx answer, and the data must be exactly
  // that long.
  const Bytes again = card->transmit(Bytes{0x00, 0xCB, 0x3F, 0xFF, 0x03, 0x5C, 0x01, 0x7E, refused[1]});
  EXPECT_EQ(sw_of(again), 0x9000);
  EXPECT_EQ(again.size() - 2, refused[1]);
}

TEST(CardsimTransport, PowerOffAndResetClearVolatileState) {
  auto card = typical();
  card->transmit(SELECT_PIV);
  ASSERT_EQ(sw_of(card->transmit(VERIFY_123456)), 0x9000);
  // Leaves a 61xx answer pending.
  ASSERT_EQ(sw_of(card->transmit(h("00CB3FFF055C035FC10800"))), 0x6100);
  // Leaves a chain open, because CLA 10 says more pieces follow.
  card->transmit(piece(0x10, "DB3FFF", h("5C035FC103"), 0x00));
  card->reset();
  EXPECT_EQ(sw_of(card->transmit(h("00C0000000"))), 0x6985);  // pending answer gone
  // The chain is gone: the last piece alone is not a valid PUT DATA body.
  card->transmit(SELECT_PIV);
  // 5300 alone carries no 5C element, so it is refused with 6A80 rather than joined to the earlier
  // piece.
  EXPECT_EQ(sw_of(card->transmit(piece(0x00, "DB3FFF", h("5300"), std::nullopt))), 0x6A80);
  // PIN status is gone, and the card manager is selected again after power-on.
  card->power_off();
  card->power_on();
  // The GlobalPlatform GET DATA succeeds without any SELECT, which shows the card manager is
  // current right after power-on.
  EXPECT_EQ(sw_of(card->transmit(h("80CA004200"))), 0x9000);
  card->transmit(SELECT_PIV);
  // The status form of VERIFY with no data: 63C3 means not verified with three tries left.
  EXPECT_EQ(sw_of(card->transmit(h("0020008000"))), 0x63C3);
}

TEST(CardsimGlobalPlatform, CardManagerAnswersAndCardsWithoutIt) {
  auto card = typical();
  EXPECT_EQ(sw_of(card->transmit(h("00A4040007A000000003000000"))), 0x9000);
  // Each expected string is only a prefix of the answer's hex, so only the leading bytes are
  // compared.
  for (const auto& [hex, expected] : {std::pair{"80CA006600", "66"}, {"80CA004200", "42021234"},
                                      {"80CA004500", "450401020304"}, {"80CA9F7F00", "9F7F2A"}}) {
    SCOPED_TRACE(hex);
    const Bytes r = card->transmit(h(hex));
    EXPECT_EQ(sw_of(r), 0x9000);
    EXPECT_EQ(to_hex(data_of(r)).substr(0, std::string(expected).size()), expected);
  }
  EXPECT_EQ(sw_of(card->transmit(h("80CA9F7F00"))) , 0x9000);
  // The 9F7F data is checked for its full length of 45 bytes.
  EXPECT_EQ(data_of(card->transmit(h("80CA9F7F00"))).size(), 45u);
  EXPECT_EQ(sw_of(card->transmit(h("8000007F00"))), 0x6D00);
  EXPECT_EQ(sw_of(card->transmit(h("0050000094"))), 0x6D00);

  // On the nogp fixture none of the three card-manager AIDs selects, and the GlobalPlatform GET
  // DATA is an unknown instruction.
  Card nogp(resolve_fixture("nogp"));
  for (const char* select : {"00A4040007A000000003000000", "00A4040007A000000151000000", "00A4040007A000000018434D00"}) {
    EXPECT_EQ(sw_of(nogp.transmit(h(select))), 0x6A82) << select;
  }
  EXPECT_EQ(sw_of(nogp.transmit(h("80CA006600"))), 0x6D00);
}

TEST(CardsimPiv, SelectAnswersTheApplicationPropertyTemplate) {
  auto card = typical();
  const Bytes r = card->transmit(h("00A404000B A000000308000010000100 00"));
  ASSERT_EQ(sw_of(r), 0x9000);
  const Bytes body = data_of(r);
  const auto apt = tlv::find(body, 0x61);
  ASSERT_TRUE(apt);
  EXPECT_TRUE(tlv::find(*apt, 0x4F));
  const auto label = tlv::find(*apt, 0x50);
  ASSERT_TRUE(label);
  EXPECT_EQ(std::string(label->begin(), label->end()), "Orvane PIV Test Card");
}

TEST(CardsimPiv, EveryShippedFixtureLoadsAndSelects) {
  for (const char* name : {"typical", "empty", "nogp", "negative"}) {
    SCOPED_TRACE(name);
    Card card(resolve_fixture(name));
    EXPECT_EQ(sw_of(card.transmit(SELECT_PIV)), 0x9000);
    // The loop XORs from T0 up to, but not including, the last byte. The result must equal that
    // last byte, the TCK.
    EXPECT_EQ(card.atr().back(), [&] {  // TCK: all bytes after TS XOR to zero
      uint8_t x = 0;
      const Bytes atr = card.atr();
      for (size_t i = 1; i + 1 < atr.size(); ++i) x ^= atr[i];
      return x;
    }());
  }
}

TEST(CardsimPiv, EmptyCardAnswers6A82ToEveryObject) {
  Card card(resolve_fixture("empty"));
  card.transmit(SELECT_PIV);
  // Covers every tag from 5FC101 to 5FC123. tlv::encode_tag gives three bytes, which matches the
  // 5C 03 prefix.
  for (uint32_t tag = 0x5FC101; tag <= 0x5FC123; ++tag) {
    Bytes cmd = h("00CB3FFF055C03");
    append(cmd, tlv::encode_tag(tag));
    cmd.push_back(0x00);
    EXPECT_EQ(sw_of(card.transmit(cmd)), 0x6A82) << std::hex << tag;
  }
  // The one-byte tag 7E and the two-byte tag 7F61 are also absent on the empty card.
  EXPECT_EQ(sw_of(card.transmit(h("00CB3FFF035C017E00"))), 0x6A82);
  EXPECT_EQ(sw_of(card.transmit(h("00CB3FFF045C027F6100"))), 0x6A82);
}

TEST(CardsimPiv, PinCountsDownBlocksAndIsResetWithThePuk) {
  auto card = typical();
  card->transmit(SELECT_PIV);
  const Bytes wrong = h("0020008008 393939393939FFFF");
  // Three tries to start with, so the first wrong PIN leaves 63C2.
  EXPECT_EQ(sw_of(card->transmit(wrong)), 0x63C2);
  EXPECT_EQ(sw_of(card->transmit(h("0020008000"))), 0x63C2);  // status form
  EXPECT_EQ(sw_of(card->transmit(wrong)), 0x63C1);
  EXPECT_EQ(sw_of(card->transmit(wrong)), 0x63C0);
  // After three wrong tries the PIN is blocked, and even the right PIN answers 6983.
  EXPECT_EQ(sw_of(card->transmit(VERIFY_123456)), 0x6983);
  EXPECT_EQ(sw_of(card->transmit(h("0020008000"))), 0x6983);
  // RESET RETRY COUNTER: wrong PUK counts down the PUK, the right one sets a new PIN.
  EXPECT_EQ(sw_of(card->transmit(h("002C008010 3030303030303030 363534333231FFFF"))), 0x63C2);
  EXPECT_EQ(sw_of(card->transmit(h("002C008010 3132333435363738 363534333231FFFF"))), 0x9000);
  // The retry counter is back at three, so the now-old PIN spends one and leaves 63C2.
  EXPECT_EQ(sw_of(card->transmit(VERIFY_123456)), 0x63C2);
  EXPECT_EQ(sw_of(card->transmit(h("0020008008 363534333231FFFF"))), 0x9000);
  EXPECT_EQ(sw_of(card->transmit(h("0020008000"))), 0x9000);
  // CHANGE REFERENCE DATA back to 123456; then VERIFY reset clears the status.
  EXPECT_EQ(sw_of(card->transmit(h("0024008010 363534333231FFFF 313233343536FFFF"))), 0x9000);
  // P1 FF drops the verified status without spending a try.
  EXPECT_EQ(sw_of(card->transmit(h("0020FF8000"))), 0x9000);
  EXPECT_EQ(sw_of(card->transmit(h("0020008000"))), 0x63C3);
  EXPECT_EQ(sw_of(card->transmit(VERIFY_123456)), 0x9000);
}

TEST(CardsimPiv, SignaturesVerifyWithTheCertificatesAndTheSignatureKeyNeedsThePinEachTime) {
  auto card = typical();
  card->transmit(SELECT_PIV);
  const Bytes digest(32, 0x5A);
  // The 7C template, 36 bytes, holds 81 20 with the 32-byte digest and an empty 82 asking for the
  // result. Lc 0x26 is the 2-byte 7C header plus those 36 bytes.
  Bytes ga9c = h("0087119C267C24 8120");
  append(ga9c, digest);
  append(ga9c, h("820000"));
  EXPECT_EQ(sw_of(card->transmit(ga9c)), 0x6982);
  ASSERT_EQ(sw_of(card->transmit(VERIFY_123456)), 0x9000);
  const Bytes r = card->transmit(ga9c);
  ASSERT_EQ(sw_of(r), 0x9000);
  const Bytes template_7c = data_of(r);
  const auto inner = tlv::find(template_7c, 0x7C);
  ASSERT_TRUE(inner);
  const auto der = tlv::find(*inner, 0x82);
  ASSERT_TRUE(der);
  Pkey ec = cert_key("signature-9c.crt.pem");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(ec.get(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
  // The 82 value is a DER ECDSA signature checked directly against the digest, so the card signs
  // the given bytes without hashing them.
  EXPECT_EQ(EVP_PKEY_verify(vctx.get(), der->data(), der->size(), digest.data(), digest.size()), 1);
  EXPECT_EQ(sw_of(card->transmit(ga9c)), 0x6982);  // no VERIFY since the last use

  // RSA-2048 on 9A, chained as the host sends it; the raw result recovers the input block.
  Bytes block(256, 0xAB);
  // A leading 00 01 keeps the block, read as an integer, below a 2048-bit modulus, so raw RSA
  // recovers it unchanged.
  block[0] = 0x00;
  block[1] = 0x01;
  // 7C 82 0106 wraps 262 bytes: 81 82 0100 (4), the 256-byte block, and 82 00 (2). The body is 266
  // bytes, sent as pieces of 250 and 16.
  Bytes body = h("7C820106 81820100");
  append(body, block);
  append(body, h("8200"));
  const ByteView b(body);
  EXPECT_EQ(sw_of(card->transmit(piece(0x10, "87079A", b.subspan(0, 250), 0x00))), 0x9000);
  Bytes last = piece(0x00, "87079A", b.subspan(250), 0x00);
  const Bytes first = card->transmit(last);
  // The answer is 264 bytes: 7C 82 0104, 82 82 0100 and the 256-byte result. The first 256 come
  // back here, and 6108 leaves 8.
  EXPECT_EQ(sw_of(first), 0x6108);
  const Bytes rest = card->transmit(h("00C0000008"));
  ASSERT_EQ(sw_of(rest), 0x9000);
  Bytes answer = data_of(first);
  append(answer, data_of(rest));
  ASSERT_EQ(answer.size(), 264u);
  const Bytes sig(answer.end() - 256, answer.end());
  Pkey rsa = cert_key("piv-auth-9a.crt.pem");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> rctx(EVP_PKEY_CTX_new(rsa.get(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(rctx.get()), 1);
  // With no padding, verify_recover returns the raw block instead of checking a padding format.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(rctx.get(), RSA_NO_PADDING), 1);
  Bytes recovered(256);
  size_t len = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(rctx.get(), recovered.data(), &len, sig.data(), sig.size()), 1);
  EXPECT_EQ(recovered, block);

  // Wrong algorithm for the slot, and an empty slot.
  EXPECT_EQ(sw_of(card->transmit(h("0087119A067C0481008200 00"))), 0x6A86);
  EXPECT_EQ(sw_of(card->transmit(h("0087119E067C0481008200 00"))), 0x6A88);
}

TEST(CardsimPiv, GeneratedKeysAnswerThePublicKeyAndAreRemembered) {
  const fs::path state = fs::temp_directory_path() / "og_cardsim_state_test.json";
  // Removed first so a state file left over from an earlier run cannot feed in.
  fs::remove(state);
  Bytes point;
  {
    auto card = typical();
    card->autosave_to(state);
    card->transmit(SELECT_PIV);
    auto [rsa, rsa_sw] = follow(*card, h("0047009D05AC03800107 00"));
    EXPECT_EQ(rsa_sw, 0x9000);
    // 7F49 82 0109 (5 bytes), 81 82 0100 with the 256-byte modulus (260), and 82 03 with a 3-byte
    // exponent (5) make 270.
    ASSERT_EQ(rsa.size(), 270u);
    EXPECT_EQ(to_hex(Bytes(rsa.begin(), rsa.begin() + 9)), "7F4982010981820100");
    auto [ec, ec_sw] = follow(*card, h("0047009A05AC03800111 00"));
    EXPECT_EQ(ec_sw, 0x9000);
    ASSERT_EQ(ec.size(), 70u);
    EXPECT_EQ(to_hex(Bytes(ec.begin(), ec.begin() + 6)), "7F4943864104");
    // The ECC answer is 7F49 43 followed by 86 41 and the 65-byte point beginning with 04. Offset
    // 5 is where the point starts.
    point.assign(ec.begin() + 5, ec.end());
    EXPECT_EQ(sw_of(card->transmit(h("0020008008 393939393939FFFF"))), 0x63C2);
  }
  // The first card is gone at the end of the block. This card loads only what autosave wrote,
  // including the spent PIN try.
  Card again(state);
  again.transmit(SELECT_PIV);
  EXPECT_EQ(sw_of(again.transmit(h("0020008000"))), 0x63C2);
  // ECDH with the new 9A key against its own public point gives a 32-byte X coordinate.
  ASSERT_EQ(sw_of(again.transmit(VERIFY_123456)), 0x9000);
  // The peer point goes in 85. 7C 45 = 69 bytes: 85 41 plus 65 bytes, then 82 00. The answer's 82
  // 20 carries 32 bytes.
  Bytes ecdh = h("0087119A477C45 8541");
  append(ecdh, point);
  append(ecdh, h("820000"));
  const Bytes r = again.transmit(ecdh);
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_EQ(to_hex(Bytes(r.begin(), r.begin() + 4)), "7C228220");
  fs::remove(state);
}

TEST(CardsimPiv, AdministrationKeyGuardsWritesWhenTheCardAsksForIt) {
  auto j = nlohmann::json::parse(R"({"atr": "3B00", "piv": {"admin": "9b",
      "admin_key": {"alg": "08", "hex": "000102030405060708090A0B0C0D0E0F"}}})");
  Card card(state_from_json(j, "."));
  card.transmit(SELECT_PIV);
  const Bytes put = h("00DB3FFF095C035FC1025302AABB");
  // Both the write and the key generation are refused until the administration key 9B has been
  // authenticated.
  EXPECT_EQ(sw_of(card.transmit(put)), 0x6982);
  EXPECT_EQ(sw_of(card.transmit(h("0047009A05AC03800111 00"))), 0x6982);

  // Asks for a challenge with empty 81 and 82, then receives 16 bytes after 7C 12 81 10. The
  // challenge is encrypted with AES-128-ECB and returned as the 82 value.
  auto authenticate = [&](bool right_key) {
    const Bytes r = card.transmit(h("0087089B067C048100820000"));
    EXPECT_EQ(sw_of(r), 0x9000);
    EXPECT_EQ(to_hex(Bytes(r.begin(), r.begin() + 4)), "7C128110");
    const Bytes challenge(r.begin() + 4, r.end() - 2);
    Bytes key = h("000102030405060708090A0B0C0D0E0F");
    // Flipping one bit of the key makes the response wrong.
    if (!right_key) key[0] ^= 1;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes crypt(32);
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // With padding off, 16 input bytes give exactly 16 output bytes. The 32-byte buffer leaves
    // room, and the resize trims it to 16.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), crypt.data(), &len, challenge.data(), 16);
    crypt.resize(16);
    Bytes cmd = h("0087089B147C128210");
    append(cmd, crypt);
    return sw_of(card.transmit(cmd));
  };
  EXPECT_EQ(authenticate(false), 0x6982);
  EXPECT_EQ(sw_of(card.transmit(put)), 0x6982);
  EXPECT_EQ(authenticate(true), 0x9000);
  EXPECT_EQ(sw_of(card.transmit(put)), 0x9000);
  EXPECT_EQ(to_hex(card.transmit(h("00CB3FFF055C035FC10200"))), "5302AABB9000");
  // Reset drops the administration authentication, so the same write is refused again.
  card.reset();
  EXPECT_EQ(sw_of(card.transmit(SELECT_PIV)), 0x9000);
  EXPECT_EQ(sw_of(card.transmit(put)), 0x6982);
}

TEST(CardsimFaults, InjectedAnswers) {
  auto card = typical();
  card->add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"CB","tag":"5FC102","action":"sw","sw":"6A88","times":1})")));
  card->add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"87","action":"strip_outer","times":1})")));
  // skip 1 lets the first matching GENERAL AUTHENTICATE pass, which the strip_outer rule takes, so
  // this rule acts on the second.
  card->add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"87","action":"drop_tag","drop":"82","skip":1,"times":1})")));
  // This rule has no times field, and the test expects it to keep cutting 2 bytes from each 7E
  // answer.
  card->add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"CB","tag":"7E","action":"truncate","bytes":2})")));
  card->add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"CA","action":"drop"})")));
  card->transmit(SELECT_PIV);
  EXPECT_EQ(sw_of(card->transmit(h("00CB3FFF055C035FC10200"))), 0x6A88);
  EXPECT_EQ(sw_of(card->transmit(h("00CB3FFF055C035FC10200"))), 0x9000);  // fired once only
  const Bytes disc = card->transmit(h("00CB3FFF035C017E00"));
  // The length byte still says 0x12, but only 0x12 bytes arrive in total with the status word. The
  // element's value is therefore two bytes short.
  EXPECT_EQ(disc[1], 0x12);
  EXPECT_EQ(disc.size(), 0x12u + 2);  // the 7E element overruns its data by two bytes
  const Bytes ecdsa = h("0087119C087C068102AABB820000");
  card->transmit(VERIFY_123456);
  const Bytes no7c = card->transmit(ecdsa);
  // The outer 7C template is removed, so the answer starts with the inner 82 element.
  EXPECT_EQ(no7c[0], 0x82);
  card->transmit(VERIFY_123456);
  EXPECT_EQ(to_hex(card->transmit(ecdsa)), "7C009000");
  // A refused intermediate piece ends the chain: the last piece alone is then no valid body.
  card->add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"DB","piece":true,"action":"sw","sw":"6A84","times":1})")));
  // The piece rule refuses the intermediate piece, and this refusal ends the chain.
  EXPECT_EQ(sw_of(card->transmit(piece(0x10, "DB3FFF", h("5C035FC103"), 0x00))), 0x6A84);
  EXPECT_EQ(sw_of(card->transmit(piece(0x00, "DB3FFF", h("5302AABB"), std::nullopt))), 0x6A80);
  // The drop action gives an empty reply instead of a status word.
  EXPECT_TRUE(card->transmit(h("80CA004200")).empty());  // connection dropped
}

}  // namespace
}  // namespace og::cardsim
