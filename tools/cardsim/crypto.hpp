// The card's key operations, on OpenSSL libcrypto.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/cardsim/bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace og::cardsim {

// PIV algorithm identifiers of the asymmetric keys the card holds.
namespace alg {
inline constexpr uint8_t RSA_1024 = 0x06;
inline constexpr uint8_t RSA_2048 = 0x07;
inline constexpr uint8_t RSA_3072 = 0x05;
inline constexpr uint8_t RSA_4096 = 0x04;
inline constexpr uint8_t EC_P256 = 0x11;
inline constexpr uint8_t EC_P384 = 0x14;
}  // namespace alg

bool is_rsa_alg(uint8_t id);
bool is_ec_alg(uint8_t id);
bool is_supported_alg(uint8_t id);

class PrivateKey {
 public:
  // Throws std::runtime_error when the text is no private key of a supported kind.
  static PrivateKey from_pem(const std::string& pem);
  // RSA keys get the public exponent given (65537 unless a test asks for another).
  static PrivateKey generate(uint8_t alg_id, unsigned long rsa_exponent = 65537);

  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey();

  uint8_t alg_id() const { return alg_; }
  std::string to_pem() const;
  size_t modulus_bytes() const;  // RSA: k; EC: field size in bytes

  // m^d mod n of a big-endian input of at most k bytes, as k bytes; nullopt when input >= n.
  std::optional<Bytes> rsa_private(ByteView input) const;
  // ECDSA over `digest` (truncated to the order size by the algorithm), DER ECDSA-Sig-Value.
  std::optional<Bytes> ecdsa_sign(ByteView digest) const;
  // X coordinate of d * peer, for an uncompressed peer point; nullopt for a bad point.
  std::optional<Bytes> ecdh(ByteView peer_point) const;

  Bytes rsa_modulus() const;            // unsigned big-endian, k bytes
  Bytes rsa_public_exponent() const;
  Bytes ec_point() const;               // 04 || X || Y
  Bytes subject_public_key_info() const;  // DER

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  PrivateKey(EVP_PKEY* key, uint8_t alg_id) : key_(key), alg_(alg_id) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
  uint8_t alg_ = 0;
};

// Block size of a symmetric administration-key algorithm (03 3DES, 08/0A/0C AES-128/192/256), 0 if unknown.
size_t symmetric_block_size(uint8_t alg_id);
size_t symmetric_key_size(uint8_t alg_id);
// One ECB encryption of a single block; nullopt for a wrong key or block size.
std::optional<Bytes> symmetric_encrypt_block(uint8_t alg_id, ByteView key, ByteView block);
Bytes random_bytes(size_t n);

// DER of the first certificate in PEM text (or the input itself when it is already DER).
Bytes certificate_der(const std::string& pem_or_der);
// gzip member of `data` (the compressed form of certificate containers).
Bytes gzip(ByteView data);
// zlib stream of `data` (RFC 1950), as other writers store certificates.
Bytes zlib_compress(ByteView data);

}  // namespace og::cardsim
