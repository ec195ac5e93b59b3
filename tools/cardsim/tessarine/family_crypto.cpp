/*
 * Builds the simulator's PrivateKey objects from raw key material and provides the ciphers the
 * family's logins and key import use, all through OpenSSL 3 EVP and BIGNUM calls. Each OpenSSL
 * object is held by a unique_ptr with a matching free functor, so every early return releases what
 * was allocated. Keys made from RSA components or an EC scalar are built as OSSL_PARAM lists,
 * turned into an EVP_PKEY, written to PEM and parsed back through PrivateKey::from_pem; OAEP
 * decryption goes the other way, from PEM to an EVP_PKEY. Failures come back as nullopt, except in
 * PBKDF2, which throws.
 */
#include "tools/cardsim/tessarine/family_crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace og::cardsim::tessarine {

namespace {

struct BnFree {
  // BN_clear_free wipes the number before freeing it, so private components do not remain in freed
  // memory.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bld = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads unsigned big-endian bytes; an empty span gives zero. The result is null only when
// allocation fails.
Bn bn(ByteView b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bn bn_new() { return Bn(BN_new()); }

// The simulator's key class is built from PEM; a key made here takes that road too.
std::optional<PrivateKey> to_private_key(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Writes the key as unencrypted PEM (no cipher, no passphrase) into a memory BIO.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
  char* data = nullptr;
  // The BIO buffer has no terminating NUL, so the length from BIO_get_mem_data bounds the copy.
  const long len = BIO_get_mem_data(bio.get(), &data);
  // A parse failure in PrivateKey::from_pem becomes nullopt, like every other failure path here.
  try {
    return PrivateKey::from_pem(std::string(data, static_cast<size_t>(len)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Pkey from_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // Gives null when the PEM does not parse or the BIO could not be made.
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Pkey from_data(const char* type, OSSL_PARAM* params) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_KEYPAIR asks for both the public and the private part from the params; any failure
  // gives null.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return Pkey(raw);
}

// x with x = a mod m1 and x = b mod m2 (m1, m2 not coprime), reduced mod lcm(m1, m2).
Bn crt_combine(const BIGNUM* a, const BIGNUM* m1, const BIGNUM* b, const BIGNUM* m2, const BIGNUM* lcm, BN_CTX* ctx) {
  // A generalised CRT with g = gcd(m1, m2): a solution exists only if g divides b - a. Then k =
  // ((b - a)/g) * (m1/g)^-1 mod (m2/g) and x = a + m1*k. For example, a=1, m1=4, b=3, m2=6 gives
  // g=2, (b-a)/g=1, m1/g=2 whose inverse mod 3 is 2, so k=2 and x=9, which is 1 mod 4 and 3 mod 6.
  Bn g = bn_new(), diff = bn_new(), rem = bn_new(), m1g = bn_new(), m2g = bn_new(), k = bn_new(), x = bn_new();
  if (!BN_gcd(g.get(), m1, m2, ctx) || !BN_sub(diff.get(), b, a)) return nullptr;
  // A nonzero remainder means there is no common solution, as when dP and dQ are not reductions of
  // one exponent.
  if (!BN_div(diff.get(), rem.get(), diff.get(), g.get(), ctx) || !BN_is_zero(rem.get())) return nullptr;
  if (!BN_div(m1g.get(), nullptr, m1, g.get(), ctx) || !BN_div(m2g.get(), nullptr, m2, g.get(), ctx)) return nullptr;
  Bn inv(BN_mod_inverse(nullptr, m1g.get(), m2g.get(), ctx));
  if (!inv || !BN_mod_mul(k.get(), diff.get(), inv.get(), m2g.get(), ctx)) return nullptr;
  // BN_nnmod keeps the result non-negative even when b < a made diff negative.
  if (!BN_mul(x.get(), m1, k.get(), ctx) || !BN_add(x.get(), x.get(), a) || !BN_nnmod(x.get(), x.get(), lcm, ctx))
    return nullptr;
  return x;
}

}  // namespace

std::optional<PrivateKey> rsa_from_components(const RsaComponents& c, unsigned bits, std::optional<ByteView> modulus) {
  BnCtx ctx(BN_CTX_new());
  Bn p = bn(c.p), q = bn(c.q), dp = bn(c.dp), dq = bn(c.dq), qinv = bn(c.qinv);
  Bn n = bn_new(), p1 = bn_new(), q1 = bn_new(), g = bn_new(), lcm = bn_new(), t = bn_new();
  // Zero factors are refused before they are used as a modulus.
  if (!ctx || !p || !q || !dp || !dq || !qinv || BN_is_zero(p.get()) || BN_is_zero(q.get())) return std::nullopt;
  // n must have exactly the stated length: for bits 2048, a p*q of 2047 bits is refused.
  if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || static_cast<unsigned>(BN_num_bits(n.get())) != bits)
    return std::nullopt;
  if (modulus) {
    Bn given = bn(*modulus);
    if (!given || BN_cmp(given.get(), n.get()) != 0) return std::nullopt;
  }
  // q * qInv = 1 mod p
  if (!BN_mod_mul(t.get(), q.get(), qinv.get(), p.get(), ctx.get()) || !BN_is_one(t.get())) return std::nullopt;
  // dP and dQ fix d only modulo p-1 and q-1, so d is sought modulo lcm(p-1, q-1) =
  // (p-1)(q-1)/gcd(p-1, q-1).
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one())) return std::nullopt;
  if (!BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) || !BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(lcm.get(), nullptr, lcm.get(), g.get(), ctx.get()))
    return std::nullopt;
  // d is the one value modulo the lcm that reduces to dP mod p-1 and to dQ mod q-1; null when none
  // exists.
  Bn d = crt_combine(dp.get(), p1.get(), dq.get(), q1.get(), lcm.get(), ctx.get());
  if (!d) return std::nullopt;
  // e is the inverse of d modulo the lcm; it is null when d has no inverse there.
  Bn e(BN_mod_inverse(nullptr, d.get(), lcm.get(), ctx.get()));
  // Like a card, take only short public exponents: mixed-up components (dP and dQ swapped)
  // can still form a consistent key, but never one with a 32-bit exponent.
  if (!e || BN_num_bits(e.get()) > 32 || !BN_is_odd(e.get())) return std::nullopt;

  // All eight values go into the key, so it carries the imported dP, dQ and qInv rather than
  // recomputed ones.
  Bld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    return std::nullopt;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pkey key = params ? from_data("RSA", params.get()) : nullptr;
  if (!key) return std::nullopt;
  // A set whose factors are not prime would still give a key; the full check refuses it.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) return std::nullopt;
  // Converted to the simulator's key type by way of PEM.
  return to_private_key(key.get());
}

std::optional<PrivateKey> ec_from_scalar(uint8_t alg_id, ByteView scalar) {
  // Only P-256 and P-384 are accepted. size is the curve's byte length, 32 or 48, and the scalar
  // must match it before the group is built.
  const int nid = alg_id == alg::EC_P256 ? NID_X9_62_prime256v1 : alg_id == alg::EC_P384 ? NID_secp384r1 : NID_undef;
  const size_t size = alg_id == alg::EC_P256 ? 32 : 48;
  if (nid == NID_undef || scalar.size() != size) return std::nullopt;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  BnCtx ctx(BN_CTX_new());
  Bn d = bn(scalar);
  // The scalar must lie in [1, order-1], the range of valid private keys.
  if (!group || !ctx || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return std::nullopt;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  // The public point d*G is computed here so that the imported key holds both halves.
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return std::nullopt;
  // The uncompressed encoding is 04 || X || Y: 65 bytes for P-256 and 97 for P-384. Any other
  // written length fails.
  Bytes pub(1 + 2 * size);
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), ctx.get()) !=
      pub.size())
    return std::nullopt;
  Bld bld(OSSL_PARAM_BLD_new());
  const char* curve = nid == NID_X9_62_prime256v1 ? "P-256" : "P-384";
  // Length 0 tells the builder to take the length of the NUL-terminated curve name.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()))
    return std::nullopt;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pkey key = params ? from_data("EC", params.get()) : nullptr;
  if (!key) return std::nullopt;
  return to_private_key(key.get());
}

std::optional<Bytes> rsa_oaep_sha1_decrypt(const PrivateKey& key, ByteView cipher) {
  // Only RSA keys are accepted, and the key makes the trip through PEM back to an EVP_PKEY on
  // every call.
  if (!is_rsa_alg(key.alg_id())) return std::nullopt;
  Pkey pkey = from_pem(key.to_pem());
  PkeyCtx ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
  // Both the OAEP digest and the MGF1 digest are set to SHA-1 explicitly.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
    return std::nullopt;
  size_t len = 0;
  // The first call, with no buffer, only gives an upper bound on the size; the second decrypts,
  // and the resize trims to the real plaintext length.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cipher.data(), cipher.size()) != 1) return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cipher.data(), cipher.size()) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

namespace {

std::optional<Bytes> kwp(bool encrypt, ByteView kek, ByteView in) {
  // Shared by wrap and unwrap. The null IV below makes OpenSSL use the RFC 5649 default
  // alternative IV.
  if (kek.size() != 16 || in.empty()) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // EVP refuses the wrap ciphers unless this flag is set on the context.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_wrap_pad(), nullptr, kek.data(), nullptr, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // Wrapping adds an 8-byte block and at most 7 bytes of padding, so 16 spare bytes are enough in
  // both directions.
  Bytes out(in.size() + 16);
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 || len < 0)
    return std::nullopt;
  // On unwrap, a failed integrity check makes this call or the update fail, giving nullopt.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

std::optional<Bytes> aes_kwp_unwrap(ByteView kek, ByteView wrapped) {
  // Any wrapped value is at least 16 bytes in whole 8-byte blocks: even a 1-byte key wraps to 16
  // bytes.
  if (wrapped.size() < 16 || wrapped.size() % 8 != 0) return std::nullopt;
  return kwp(false, kek, wrapped);
}

std::optional<Bytes> aes_kwp_wrap(ByteView kek, ByteView plain) { return kwp(true, kek, plain); }

std::optional<Bytes> ecb_encrypt(uint8_t key_type, ByteView key, ByteView data) {
  const size_t block = symmetric_block_size(key_type);
  // Each block is encrypted on its own under the same key, 8 bytes for 3DES and 16 for AES-128.
  // Empty data, a partial block or a zero block size gives nullopt.
  if (block == 0 || data.empty() || data.size() % block != 0) return std::nullopt;
  Bytes out;
  for (size_t off = 0; off < data.size(); off += block) {
    auto one = symmetric_encrypt_block(key_type, key, data.subspan(off, block));
    if (!one) return std::nullopt;
    append(out, *one);
  }
  return out;
}

std::optional<Bytes> des_cbc_encrypt(ByteView key, ByteView iv, ByteView data) {
  if (key.size() != 8 || iv.size() != 8 || data.size() % 8 != 0) return std::nullopt;
  // Single DES lives in OpenSSL 3's legacy provider; three-key DES-EDE3 with K1 = K2 = K3 is the same cipher.
  Bytes k3;
  // With K1 = K2 = K3, the encrypt-decrypt-encrypt sequence cancels to one single-DES encryption.
  for (int i = 0; i < 3; ++i) append(k3, key);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(data.size() + 8);
  int len = 0, tail = 0;
  // Padding is turned off, so the output has exactly the input's length and the final call writes
  // nothing.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, k3.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

Bytes pbkdf2_sha256(ByteView password, ByteView salt, unsigned iterations, size_t length) {
  Bytes out(length);
  // Failure throws rather than returning nullopt, unlike the other helpers here; password and salt
  // are passed as they are, with no terminator.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

}  // namespace og::cardsim::tessarine
