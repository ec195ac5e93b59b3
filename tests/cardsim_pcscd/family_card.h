#pragma once
// A simulated Tessarine card in reader 0 of the harness's pcscd, talked to with raw APDUs:
// answers come back whole (61xx followed with GET RESPONSE) with their status word apart, and
// the OpenSSL helpers that check the card's cryptography from the outside.

#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/simulator.h"
#include "support/temp_dir.h"
#include "tools/cardsim/bytes.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::family_test {

using namespace std::chrono_literals;

inline Bytes h(const std::string& hex) { return hex_or_throw(hex, "test hex"); }
inline Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The value at a path of nested tags (a copy; empty when a tag is missing).
inline Bytes value_at(ByteView data, std::initializer_list<uint32_t> path) {
  std::optional<ByteView> at = data;
  for (uint32_t tag : path) {
    at = tlv::find(*at, tag);
    if (!at) return {};
  }
  return Bytes(at->begin(), at->end());
}

struct Answer {
  Bytes data;
  uint16_t sw = 0;
};

// One card session through pcscd: connects exclusively, so nothing else lands in the journal.
class PcscCard {
 public:
  PcscCard() {
    const LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_);
    if (rc != SCARD_S_SUCCESS) throw std::runtime_error("pcscd is not reachable; start it with scripts/harness.sh start");
  }
  ~PcscCard() {
    disconnect();
    if (ctx_) SCardReleaseContext(ctx_);
  }

  // Waits until the reader shows a card (or none); with `not_counter`, one whose event counter differs.
  bool wait(bool present, std::chrono::milliseconds timeout = 10s, std::optional<DWORD> not_counter = std::nullopt) {
    SCARD_READERSTATE state{};
    state.szReader = test::READER0;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const LONG rc = SCardGetStatusChange(ctx_, 200, &state, 1);
      if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) return false;
      if (rc == SCARD_S_SUCCESS) {
        const DWORD ev = state.dwEventState;
        const bool counter_ok = !not_counter || (ev >> 16) != *not_counter;
        if (counter_ok && (present ? (ev & SCARD_STATE_PRESENT) : (ev & SCARD_STATE_EMPTY))) {
          counter_ = ev >> 16;
          return true;
        }
        state.dwCurrentState = ev & ~SCARD_STATE_CHANGED;
      }
    }
    return false;
  }
  DWORD counter() const { return counter_; }

  void connect() {
    DWORD protocol = 0;
    LONG rc = SCARD_E_SHARING_VIOLATION;
    for (int i = 0; i < 50 && (rc == SCARD_E_SHARING_VIOLATION || rc == SCARD_W_REMOVED_CARD || rc == SCARD_E_NO_SMARTCARD); ++i) {
      rc = SCardConnect(ctx_, test::READER0, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0, &card_, &protocol);
      if (rc != SCARD_S_SUCCESS) std::this_thread::sleep_for(100ms);
    }
    if (rc != SCARD_S_SUCCESS) throw std::runtime_error(std::string("SCardConnect: ") + pcsc_stringify_error(rc));
    protocol_ = protocol;
  }
  void disconnect() {
    if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
  }
  // Waits for the simulated card and connects to it.
  void insert_and_connect() {
    if (!wait(true)) throw std::runtime_error("the simulated card never appeared");
    connect();
  }

  // One APDU as sent; the raw answer (data || SW), empty when the transmission failed.
  Bytes raw(const Bytes& cmd) {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    Bytes answer(65538);
    DWORD len = static_cast<DWORD>(answer.size());
    const LONG rc = SCardTransmit(card_, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, answer.data(), &len);
    answer.resize(rc == SCARD_S_SUCCESS ? len : 0);
    return answer;
  }

  // One command, its answer collected through 61xx; a command of more than 255 data bytes is
  // sent ISO-chained in pieces of 250, as a host does.
  Answer tx(const Bytes& cmd) {
    Bytes r;
    if (cmd.size() > 5 && cmd[4] != 0 && cmd.size() > 5u + 255u) {
      r = chained(cmd);
    } else {
      r = raw(cmd);
    }
    return collect(r);
  }
  Answer tx(const std::string& hex) { return tx(h(hex)); }
  uint16_t sw(const std::string& hex) { return tx(h(hex)).sw; }
  uint16_t sw(const Bytes& cmd) { return tx(cmd).sw; }

  // A case-3/4 command from its parts; `le` adds a one-byte Le 00. Data above 255 bytes gets
  // the chained form (see tx).
  static Bytes apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, ByteView data, bool le = false) {
    Bytes out{cla, ins, p1, p2};
    if (data.size() > 255) {
      // Kept in extended form only to carry the data to tx(), which cuts it into pieces.
      out.push_back(0x00);
      out.push_back(static_cast<uint8_t>(data.size() >> 8));
      out.push_back(static_cast<uint8_t>(data.size()));
      append(out, data);
      return out;
    }
    if (!data.empty()) {
      out.push_back(static_cast<uint8_t>(data.size()));
      append(out, data);
    }
    if (le) out.push_back(0x00);
    return out;
  }

  // 00 A4 04 00 <aid> 00
  Answer select(const Bytes& aid) { return tx(apdu(0x00, 0xA4, 0x04, 0x00, aid, true)); }

 private:
  Answer collect(Bytes r) {
    Answer a;
    if (r.size() < 2) return a;
    for (int guard = 0; guard < 300; ++guard) {
      const uint16_t word = static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back());
      a.data.insert(a.data.end(), r.begin(), r.end() - 2);
      if ((word >> 8) != 0x61) {
        a.sw = word;
        return a;
      }
      r = raw(Bytes{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(word & 0xFF)});
      if (r.size() < 2) return a;
    }
    return a;
  }

  Bytes chained(const Bytes& extended) {
    const uint8_t cla = extended[0];
    const size_t length = static_cast<size_t>(extended[5] << 8 | extended[6]);
    const ByteView data = ByteView(extended).subspan(7, length);
    Bytes r;
    for (size_t off = 0; off < data.size(); off += 250) {
      const size_t n = std::min<size_t>(250, data.size() - off);
      const bool last = off + n == data.size();
      Bytes piece{static_cast<uint8_t>(last ? cla : (cla | 0x10)), extended[1], extended[2], extended[3], static_cast<uint8_t>(n)};
      append(piece, data.subspan(off, n));
      r = raw(piece);
      if (!last && (r.size() < 2 || r[r.size() - 2] != 0x90)) return r;
    }
    return r;
  }

  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
  DWORD counter_ = 0;
};

// ---- OpenSSL helpers -------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string key_path(const std::string& name) { return std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/" + name; }

inline Pkey certificate_key(const std::string& name) {
  const std::string pem = read_text(key_path(name));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) throw std::runtime_error("no certificate in " + name);
  Pkey key(X509_get_pubkey(x));
  X509_free(x);
  return key;
}

inline Pkey private_key_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

inline Pkey generate(const char* type, const char* param) {
  EVP_PKEY* k = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  return Pkey(k);
}

inline Bytes bn_param(const EVP_PKEY* key, const char* name, size_t width = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  const size_t size = width ? width : static_cast<size_t>(BN_num_bytes(bn));
  Bytes out(size);
  BN_bn2binpad(bn, out.data(), static_cast<int>(size));
  BN_free(bn);
  return out;
}

// EMSA-PKCS1-v1_5 of SHA-256(message) for a k-byte modulus: what a host hands to a raw RSA card.
inline Bytes pkcs1_sha256_block(ByteView message, size_t k) {
  Bytes digest(32);
  unsigned len = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha256(), nullptr);
  const Bytes prefix = h("3031300d060960864801650304020105000420");
  Bytes block{0x00, 0x01};
  block.resize(k - prefix.size() - digest.size() - 1, 0xFF);
  block.push_back(0x00);
  append(block, prefix);
  append(block, digest);
  return block;
}

inline Bytes sha256(ByteView message) {
  Bytes digest(32);
  unsigned len = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// Verifies an RSA PKCS#1 v1.5 SHA-256 or an ECDSA (DER) SHA-256 signature over `message`.
inline bool verify_sha256(EVP_PKEY* key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

inline Bytes ecb(const EVP_CIPHER* cipher, ByteView key, ByteView data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size() + 32);
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}
inline Bytes aes128_ecb(ByteView key, ByteView data) { return ecb(EVP_aes_128_ecb(), key, data); }

inline Bytes kwp_wrap(ByteView kek, ByteView plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_wrap_pad(), nullptr, kek.data(), nullptr);
  Bytes out(plain.size() + 16);
  int len = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

inline Bytes oaep_sha1_encrypt(EVP_PKEY* key, ByteView plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1());
  size_t len = 0;
  EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size());
  Bytes out(len);
  EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size());
  out.resize(len);
  return out;
}

// The public key of a 7F 49 answer (81 n, 82 e or 86 point) as an EVP_PKEY.
inline Pkey public_key_of(ByteView answer, const char* curve = "P-256") {
  const auto body = tlv::find(answer, 0x7F49);
  if (!body) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  const char* type = "RSA";
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (auto point = tlv::find(*body, 0x86)) {
    type = "EC";
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  } else {
    auto nv = tlv::find(*body, 0x81);
    auto ev = tlv::find(*body, 0x82);
    if (!nv || !ev) return nullptr;
    n = BN_bin2bn(nv->data(), static_cast<int>(nv->size()), nullptr);
    e = BN_bin2bn(ev->data(), static_cast<int>(ev->size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// A simulated card of `fixture` in reader 0, talked to with raw APDUs; each test's own
// folder (named `dir_name`) holds the state files and fixture variants it writes.
class RawCardTest : public ::testing::Test {
 protected:
  explicit RawCardTest(const std::string& dir_name) : dir_(dir_name) {}

  std::unique_ptr<test::Simulator> sim_;
  std::unique_ptr<PcscCard> card_;
  test::TempDir dir_;

  void start(const std::string& fixture, std::vector<std::string> extra = {}) {
    card_.reset();
    sim_.reset();
    card_ = std::make_unique<PcscCard>();
    // The reader must be free (an earlier card gone) before this card goes in.
    ASSERT_TRUE(card_->wait(false)) << "reader \"" << test::READER0 << "\" is missing or occupied";
    sim_ = std::make_unique<test::Simulator>(fixture, 0, extra);
    card_->insert_and_connect();
  }
  PcscCard& card() { return *card_; }
};

}  // namespace og::cardsim::family_test
