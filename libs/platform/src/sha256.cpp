/*
 * Computes SHA-256 over input supplied in pieces, using OpenSSL's EVP digest context. finish
 * returns the digest and restarts the context, so one object can hash several messages in turn. A
 * moved-from object has no state and must be assigned to before it is used again.
 */
#include "kestrova/platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kestrova::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defaulted here, where State is complete, because unique_ptr must be able to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  // A finalized context accepts no more data until it is initialized again.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string Sha256::to_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: byte 0xa7 becomes "a7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string Sha256::hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace kestrova::platform
