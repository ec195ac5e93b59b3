/*
 * Wraps OpenSSL's EVP interface and zlib for the simulated card. PrivateKey owns one EVP_PKEY
 * together with its PIV algorithm identifier, which is set only by from_pem or generate, and every
 * later operation checks that identifier first. The private operations are raw RSA, ECDSA over a
 * given digest and ECDH, alongside exporters for the public parts. Free functions cover
 * single-block ECB encryption for administration keys, random bytes, certificate re-encoding to
 * DER, and zlib and gzip compression.
 */
#include "tools/cardsim/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <stdexcept>

namespace og::cardsim {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// An empty name, as for a key without a group, makes alg_of return 0.
std::string group_name(const EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return {};
  return std::string(name, len);
}

// Only RSA of exactly 1024, 2048, 3072 or 4096 bits and the two named curves map to an identifier;
// anything else gives 0.
uint8_t alg_of(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    switch (EVP_PKEY_get_bits(key)) {
      case 1024: return alg::RSA_1024;
      case 2048: return alg::RSA_2048;
      case 3072: return alg::RSA_3072;
      case 4096: return alg::RSA_4096;
      default: return 0;
    }
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    const std::string group = group_name(key);
    // OpenSSL may report either the long or the NIST name of a curve, so both are accepted.
    if (group == "prime256v1" || group == "P-256") return alg::EC_P256;
    if (group == "secp384r1" || group == "P-384") return alg::EC_P384;
  }
  return 0;
}

Bytes bn_bytes(const EVP_PKEY* key, const char* param, size_t width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) throw std::runtime_error("key parameter missing");
  BnPtr bn(raw);
  // A width of 0 gives the minimal length, so exponent 65537 comes out as 01 00 01. A nonzero
  // width pads on the left with zeros, for example a 2048-bit modulus to 256 bytes.
  const size_t size = width ? width : static_cast<size_t>(BN_num_bytes(bn.get()));
  Bytes out(size);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(size)) < 0) throw std::runtime_error("key parameter too long");
  return out;
}

}  // namespace

bool is_rsa_alg(uint8_t id) {
  return id == alg::RSA_1024 || id == alg::RSA_2048 || id == alg::RSA_3072 || id == alg::RSA_4096;
}
bool is_ec_alg(uint8_t id) { return id == alg::EC_P256 || id == alg::EC_P384; }
bool is_supported_alg(uint8_t id) { return is_rsa_alg(id) || is_ec_alg(id); }

void PrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
PrivateKey::~PrivateKey() = default;

PrivateKey PrivateKey::from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) throw std::runtime_error("not a PEM private key");
  const uint8_t id = alg_of(key);
  // The PrivateKey does not own the key yet, so the key has to be freed here before throwing.
  if (!id) {
    EVP_PKEY_free(key);
    throw std::runtime_error("unsupported key type or size");
  }
  return PrivateKey(key, id);
}

namespace {

EVP_PKEY* rsa_keygen(unsigned bits, unsigned long exponent) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), &BN_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1)
    return nullptr;
  return key;
}

}  // namespace

PrivateKey PrivateKey::generate(uint8_t alg_id, unsigned long rsa_exponent) {
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_Q_keygen offers no choice of exponent, so any exponent other than 65537 takes this
  // slower path.
  if (is_rsa_alg(alg_id) && rsa_exponent != 65537) {
    // The identifier maps to its bit count, for example RSA_3072 (0x05) to 3072.
    const unsigned bits = alg_id == alg::RSA_1024 ? 1024 : alg_id == alg::RSA_2048 ? 2048 : alg_id == alg::RSA_3072 ? 3072 : 4096;
    key = rsa_keygen(bits, rsa_exponent);
    if (!key) throw std::runtime_error("key generation failed");
    return PrivateKey(key, alg_id);
  }
  switch (alg_id) {
    case alg::RSA_1024: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}); break;
    case alg::RSA_2048: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case alg::RSA_3072: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072}); break;
    case alg::RSA_4096: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096}); break;
    case alg::EC_P256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case alg::EC_P384: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    default: throw std::invalid_argument("unsupported algorithm");
  }
  if (!key) throw std::runtime_error("key generation failed");
  return PrivateKey(key, alg_id);
}

std::string PrivateKey::to_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write key");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data points into the BIO's memory, so it is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

// The bit count is rounded up to whole bytes: 2048 bits give 256 and 384 bits give 48.
size_t PrivateKey::modulus_bytes() const { return static_cast<size_t>((EVP_PKEY_get_bits(key_.get()) + 7) / 8); }

std::optional<Bytes> PrivateKey::rsa_private(ByteView input) const {
  const size_t k = modulus_bytes();
  if (!is_rsa_alg(alg_) || input.size() > k) return std::nullopt;
  // The input is left-padded to k bytes, so a 3-byte input with k = 256 becomes 253 zeros followed
  // by the input.
  Bytes block(k - input.size(), 0);
  append(block, input);
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // Decryption without padding is the bare m^d mod n.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return std::nullopt;
  Bytes out(k);
  size_t out_len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, block.data(), block.size()) != 1) return std::nullopt;
  // Raw RSA gives exactly k bytes; keep the left zero padding if a provider trims it.
  Bytes result(k - out_len, 0);
  result.insert(result.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_len));
  return result;
}

std::optional<Bytes> PrivateKey::ecdsa_sign(ByteView digest) const {
  // Signing is a two-call sequence: the first call reports the maximum size, and the DER signature
  // may come out shorter, hence the resize.
  if (!is_ec_alg(alg_) || digest.empty()) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::nullopt;
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) return std::nullopt;
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return std::nullopt;
  sig.resize(len);
  return sig;
}

std::optional<Bytes> PrivateKey::ecdh(ByteView peer_point) const {
  // Only uncompressed points are accepted: for P-256 that is 04 followed by 32 + 32 bytes, 65
  // bytes in all.
  if (!is_ec_alg(alg_) || peer_point.size() != 2 * modulus_bytes() + 1 || peer_point[0] != 0x04)
    return std::nullopt;
  std::string group = group_name(key_.get());
  // The peer key is built on this key's own curve, named by the group read back from it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer_point.data()),
                                        peer_point.size()),
      OSSL_PARAM_construct_end()};
  CtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* peer_raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, Free> peer(peer_raw);
  // fromdata does not check that the point lies on the curve; the derive step must not use a bad one.
  CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  size_t len = 0;
  // The derivation is also a two-call sequence: a size query, then the secret itself.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return std::nullopt;
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return std::nullopt;
  secret.resize(len);
  return secret;
}

Bytes PrivateKey::rsa_modulus() const { return bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N, modulus_bytes()); }
// Width 0 gives the exponent in its minimal big-endian form.
Bytes PrivateKey::rsa_public_exponent() const { return bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E, 0); }

Bytes PrivateKey::ec_point() const {
  size_t len = 0;
  // The first call only reports the encoded point's length.
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1)
    throw std::runtime_error("no EC point");
  Bytes out(len);
  EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

Bytes PrivateKey::subject_public_key_info() const {
  // A call with a null pointer returns the DER length; the second call writes the DER and advances
  // p.
  const int len = i2d_PUBKEY(key_.get(), nullptr);
  if (len <= 0) throw std::runtime_error("cannot encode public key");
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_PUBKEY(key_.get(), &p);
  return out;
}

size_t symmetric_block_size(uint8_t alg_id) {
  switch (alg_id) {
    // 3DES uses 8-byte blocks; the three AES identifiers use 16-byte blocks.
    case 0x03: return 8;
    case 0x08: case 0x0A: case 0x0C: return 16;
    default: return 0;
  }
}

size_t symmetric_key_size(uint8_t alg_id) {
  switch (alg_id) {
    case 0x03: return 24;
    case 0x08: return 16;
    case 0x0A: return 24;
    case 0x0C: return 32;
    default: return 0;
  }
}

std::optional<Bytes> symmetric_encrypt_block(uint8_t alg_id, ByteView key, ByteView block) {
  const EVP_CIPHER* cipher = nullptr;
  switch (alg_id) {
    case 0x03: cipher = EVP_des_ede3_ecb(); break;
    case 0x08: cipher = EVP_aes_128_ecb(); break;
    case 0x0A: cipher = EVP_aes_192_ecb(); break;
    case 0x0C: cipher = EVP_aes_256_ecb(); break;
    default: return std::nullopt;
  }
  // The key length has to match exactly: 24 bytes for 03 and 0A, 16 for 08, 32 for 0C.
  if (key.size() != symmetric_key_size(alg_id) || block.size() != symmetric_block_size(alg_id)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Padding is off, so one block in gives one block out; the doubled buffer only leaves headroom
  // for the update and final calls.
  Bytes out(block.size() * 2);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), static_cast<int>(block.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return out;
}

Bytes certificate_der(const std::string& pem_or_der) {
  BioPtr bio(BIO_new_mem_buf(pem_or_der.data(), static_cast<int>(pem_or_der.size())));
  // PEM is tried first. If that fails, the same text is parsed as DER from its start.
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pem_or_der.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(pem_or_der.size()));
  }
  if (!cert) throw std::runtime_error("not a certificate");
  // Re-encoding yields the certificate's DER alone, without the PEM text around it.
  const int len = i2d_X509(cert, nullptr);
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return out;
}

Bytes zlib_compress(ByteView data) {
  // compressBound is the worst-case size, so compress2 cannot run out of room, and the output is
  // trimmed afterwards.
  Bytes out(compressBound(static_cast<uLong>(data.size())));
  uLongf len = static_cast<uLongf>(out.size());
  if (compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  out.resize(len);
  return out;
}

Bytes gzip(ByteView data) {
  z_stream zs{};
  // windowBits 15 + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The deflate bound plus 32 spare bytes lets one Z_FINISH call finish the stream.
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // The stream is released before the result is checked, so a failure does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  return out;
}

}  // namespace og::cardsim
