/*
 * Hashes bytes with XXH3-128 and renders the digest as 32 hex digits. hash_hex does this in one
 * call, and StreamingHash does it incrementally through a heap-held state; both share hex_of, so
 * their outputs match.
 */
#include "encoding/hash.h"

#include <xxhash.h>

#include <cstdint>
#include <new>

namespace tarnwick {
namespace {

void put_hex64(std::uint64_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Digits are filled from the last position backwards, lowest nibble first, so the text reads
  // most significant first.
  for (int i = 15; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

std::string hex_of(const XXH128_hash_t& hash) {
  std::string text(32, '0');
  put_hex64(hash.high64, text.data());
  put_hex64(hash.low64, text.data() + 16);
  return text;
}

}  // namespace

std::string hash_hex(ByteSpan data) { return hex_of(XXH3_128bits(data.data(), data.size())); }

struct StreamingHash::State {
  State() : state(XXH3_createState()) {
    // XXH3_createState returns null when allocation fails.
    if (state == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(state);
  }
  ~State() { XXH3_freeState(state); }
  XXH3_state_t* state;
};

StreamingHash::StreamingHash() : state_(std::make_unique<State>()) {}

StreamingHash::~StreamingHash() = default;

void StreamingHash::update(ByteSpan piece) { XXH3_128bits_update(state_->state, piece.data(), piece.size()); }

std::string StreamingHash::hex() const { return hex_of(XXH3_128bits_digest(state_->state)); }

}  // namespace tarnwick
