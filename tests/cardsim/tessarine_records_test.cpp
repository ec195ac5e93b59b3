// The byte records of the Tessarine family's write commands, read as the simulated card reads
// them, and the key rebuilding behind key import.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "tools/cardsim/tessarine/family_crypto.hpp"
#include "tools/cardsim/tessarine/records.hpp"

namespace og::cardsim::tessarine {
namespace {

// Builds the byte records that the Tessarine write commands carry and checks which ones the record
// parsers accept and refuse. It then tests the key rebuilding used for import: RSA from CRT
// components, EC from a raw scalar, and AES key wrap with padding. The helpers make runs of one
// byte, join byte views and frame a component record with DER lengths. OpenSSL generates reference
// keys whose parameters are read back as big-endian bytes.
Bytes h(const std::string& hex) { return hex_or_throw(hex, "test"); }
// n copies of one byte value.
Bytes run(uint8_t value, size_t n) { return Bytes(n, value); }
// Joins the parts in order into one buffer.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}

// <fmt> <tag> <DER len of rest> <DER len of value> <value> 00
Bytes component(uint8_t fmt, uint8_t tag, const Bytes& value) {
  // The outer length counts the inner length bytes and the value but not the final 00. For 256
  // bytes, the inner length is 82 01 00 and the outer 3 + 256 = 259, giving 82 01 03.
  const Bytes inner = der_length(value.size());
  return cat({Bytes{fmt, tag}, der_length(inner.size() + value.size()), inner, value, Bytes{0x00}});
}

TEST(TessarineRecords, ComponentRecordsOfBothLayoutsAtTheDerLengthBoundaries) {
  // Value sizes around the one- and two-byte DER lengths; all are whole 8-byte blocks.
  for (size_t n : {120u, 128u, 248u, 256u, 384u}) {
    // 120 takes a one-byte length, 128 and 248 the 81 form, and 256 and 384 the 82 form.
    for (uint8_t tag : {0xA1, 0xA4, 0xA8, 0xB1}) {
      const Bytes value = run(0x5A, n);
      auto r = parse_component_record(component(FORMAT_PLAIN, tag, value));
      ASSERT_TRUE(r) << n << " " << int(tag);
      EXPECT_EQ(r->tag, tag);
      EXPECT_EQ(r->value, value);
    }
  }
  // The worked example of a 2048-bit key's p record: 00 A4 81 82 81 80 <128> 00.
  auto p = parse_component_record(cat({h("00A4818281 80"), run(1, 128), h("00")}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value.size(), 128u);
  // A wrapped component of 40 bytes: 03 A5 29 28 <40> 00.
  auto w = parse_component_record(cat({h("03A52928"), run(7, 40), h("00")}));
  // Format 03 with 0x28 = 40 value bytes and outer length 0x29 = 41.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->format, FORMAT_WRAPPED);

  // Each case differs from a valid record in one place. The long-form case shows that a length
  // below 128 must use the one-byte form.
  const struct {
    const char* what;
    Bytes data;
  } bad[] = {
      {"value not a whole number of blocks", cat({h("00A40B0A"), run(1, 10), h("00")})},
      {"outer length one short", cat({h("00A4818181 80"), run(1, 128), h("00")})},
      {"inner length one long", cat({h("00A4818281 81"), run(1, 128), h("00")})},
      {"final byte not 00", cat({h("00A4818281 80"), run(1, 128), h("01")})},
      {"final byte missing", cat({h("00A4818281 80"), run(1, 128)})},
      {"trailing byte", cat({h("00A4818281 80"), run(1, 128), h("0000")})},
      {"long form for a short length", cat({h("00A4811181 10"), run(1, 16), h("00")})},
      {"empty value", h("00A4010000")},
      {"truncated header", h("00A4")},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_component_record(c.data)) << c.what;
}

// An EC record is format, a 00 tag byte, a length of 1 + scalar, a 00, the scalar and a final 00.
// That gives 0x21 = 33 for 32 bytes and 0x31 = 49 for 48.
TEST(TessarineRecords, EcRecordsTakeTheScalarBetweenTheirFraming) {
  // 00 00 21 00 <32> 00: the plain P-256 scalar; 03 00 29 00 <40> 00 a wrapped one.
  auto plain = parse_ec_record(cat({h("00002100"), run(9, 32), h("00")}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->key, run(9, 32));
  auto wrapped = parse_ec_record(cat({h("03002900"), run(9, 40), h("00")}));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->format, FORMAT_WRAPPED);
  // The wrapped key keeps all 40 bytes, since parsing does not unwrap it.
  EXPECT_EQ(wrapped->key.size(), 40u);
  auto p384 = parse_ec_record(cat({h("00003100"), run(9, 48), h("00")}));
  ASSERT_TRUE(p384);

  EXPECT_FALSE(parse_ec_record(cat({h("00A12100"), run(9, 32), h("00")}))) << "tag byte not 00";
  EXPECT_FALSE(parse_ec_record(cat({h("00002101"), run(9, 32), h("00")}))) << "no 00 before the key";
  EXPECT_FALSE(parse_ec_record(cat({h("00002000"), run(9, 32), h("00")}))) << "length one short";
  EXPECT_FALSE(parse_ec_record(cat({h("00002100"), run(9, 32)}))) << "no final 00";
}

TEST(TessarineRecords, AccessRuleXauthKeyAndCreateRecords) {
  // The record is 00 00, a length 08 for the rest, then 07 counting the rule tag 33 and six rule
  // bytes, then the tag and the rules, with no final 00.
  auto acr = parse_acr_record(h("0000080733770155015501"));
  ASSERT_TRUE(acr);
  EXPECT_EQ(acr->rule_tag, 0x33);
  EXPECT_EQ(acr->rules, (Rules{0x77, 0x01, 0x55, 0x01, 0x55, 0x01}));
  // The bad cases drop a byte, add a 00, change the first byte and shorten the first length.
  for (const char* bad : {"00000807337701550155", "000008073377015501550100", "0100080733770155015501", "0000070733770155015501"})
    EXPECT_FALSE(parse_acr_record(h(bad))) << bad;

  // Plain AES-128: 00 00 11 10 <16> 00; wrapped: 03 00 19 10 <24> 00.
  auto plain = parse_xauth_key_record(cat({h("00001110"), run(3, 16), h("00")}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->format, FORMAT_PLAIN);
  EXPECT_EQ(plain->key_length, 16);
  EXPECT_EQ(plain->blob, run(3, 16));
  auto wrapped = parse_xauth_key_record(cat({h("03001910"), run(3, 24), h("00")}));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->blob.size(), 24u);
  EXPECT_FALSE(parse_xauth_key_record(cat({h("00001010"), run(3, 16), h("00")}))) << "blob length one short";
  EXPECT_FALSE(parse_xauth_key_record(cat({h("00011110"), run(3, 16), h("00")}))) << "second byte not 00";
  EXPECT_FALSE(parse_xauth_key_record(cat({h("00001110"), run(3, 16), h("01")}))) << "final byte";

  // 5C with the 3-byte tag 5FC151, then A1 with six rule bytes.
  auto create = parse_create_record(h("5C035FC151A106770166016601"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->tag, 0x5FC151u);
  EXPECT_EQ(create->rules, (Rules{0x77, 0x01, 0x66, 0x01, 0x66, 0x01}));
  // Refused are rules one byte short, no A1 part, the parts swapped, an empty tag, and a trailing
  // byte.
  for (const char* bad : {"5C035FC151A1057701660166", "5C035FC151", "A1067701660166015C035FC151", "5C00A106770166016601",
                          "5C035FC151A10677016601660100"})
    EXPECT_FALSE(parse_create_record(h(bad))) << bad;
}

// A deleter so that unique_ptr frees the generated OpenSSL keys.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Gives the BIGNUM parameter as big-endian bytes without leading zeros, so a value with a zero top
// byte comes out shorter than its field.
Bytes param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST(TessarineKeyRebuild, CrtComponentsGiveTheKeyWithItsPublicExponent) {
  std::unique_ptr<EVP_PKEY, PkeyFree> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  ASSERT_TRUE(rsa);
  // The five CRT parts in OpenSSL's order: p, q, dP, dQ, qInv.
  RsaComponents c{param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1), param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
                  param(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1), param(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
                  param(rsa.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  const Bytes n = param(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
  // The modulus goes in as an extra check. The rebuilt key must report it and the exponent 01 00
  // 01.
  auto key = rsa_from_components(c, 2048, ByteView(n));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->rsa_modulus(), n);
  EXPECT_EQ(key->rsa_public_exponent(), h("010001"));

  RsaComponents swapped = c;
  std::swap(swapped.dp, swapped.dq);
  // Swapped, dP and dQ no longer belong to p and q.
  EXPECT_FALSE(rsa_from_components(swapped, 2048)) << "dP and dQ of different exponents";
  RsaComponents bad_qinv = c;
  bad_qinv.qinv.back() ^= 1;
  EXPECT_FALSE(rsa_from_components(bad_qinv, 2048)) << "qInv";
  Bytes other_n = n;
  other_n.back() ^= 2;
  EXPECT_FALSE(rsa_from_components(c, 2048, ByteView(other_n))) << "modulus not p*q";
  // The right components are refused when the stated size is 3072.
  EXPECT_FALSE(rsa_from_components(c, 3072)) << "key of another size";
}

TEST(TessarineKeyRebuild, EcKeysOnlyFromARawScalarOfTheCurveSize) {
  std::unique_ptr<EVP_PKEY, PkeyFree> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes d = param(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  // param drops leading zeros, so d is padded back to 32 bytes, the only width ec_from_scalar
  // takes.
  d.insert(d.begin(), 32 - d.size(), 0x00);
  auto key = ec_from_scalar(0x11, d);
  ASSERT_TRUE(key);
  // An uncompressed P-256 point is 65 bytes: 04, X, Y.
  Bytes point(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
  EXPECT_EQ(key->ec_point(), point);
  // The same 32-byte scalar is refused under a curve id whose size differs.
  EXPECT_FALSE(ec_from_scalar(0x14, d)) << "P-256 scalar for P-384";
  EXPECT_FALSE(ec_from_scalar(0x11, Bytes(32, 0x00))) << "zero";
  EXPECT_FALSE(ec_from_scalar(0x11, Bytes(32, 0xFF))) << "above the order";
  // A DER-framed copy of the scalar is longer than 32 bytes and is refused rather than unpacked.
  Bytes pkcs8_like = cat({h("3041020100301306072A8648CE3D020106082A8648CE3D030107042730250201010420"), d});
  EXPECT_FALSE(ec_from_scalar(0x11, pkcs8_like)) << "PKCS#8";
}

TEST(TessarineKeyRebuild, KeyWrapRoundTripsAndRefusesAWrongKey) {
  const Bytes kek = run(0x11, 16);
  // 129 is not a multiple of 8, so the padded wrap is exercised, yet every wrapped size must be a
  // multiple of 8.
  for (size_t n : {16u, 24u, 32u, 128u, 129u}) {
    const Bytes plain = run(0x42, n);
    auto wrapped = aes_kwp_wrap(kek, plain);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size() % 8, 0u);
    EXPECT_EQ(aes_kwp_unwrap(kek, *wrapped), plain);
    // Unwrapping with a KEK of 12s instead of 11s must fail.
    EXPECT_FALSE(aes_kwp_unwrap(run(0x12, 16), *wrapped));
  }
}

}  // namespace
}  // namespace og::cardsim::tessarine
