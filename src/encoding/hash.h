#pragma once
// Fingerprints of tensor bytes.

#include <memory>
#include <string>

#include "format/bytes.h"

namespace tarnwick {

// XXH3-128 (seed 0, default secret) of data as 32 lower-case hexadecimal
// digits, high 64 bits first. Pure; safe from any thread.
std::string hash_hex(ByteSpan data);

// hash_hex of bytes that arrive in pieces: hex() after updates with the
// pieces in order equals hash_hex of their concatenation. One thread at a
// time.
class StreamingHash {
 public:
  StreamingHash();
  ~StreamingHash();
  StreamingHash(const StreamingHash&) = delete;
  StreamingHash& operator=(const StreamingHash&) = delete;

  void update(ByteSpan piece);
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick
