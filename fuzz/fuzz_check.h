#pragma once
// What a fuzz target asserts about the code it drives. A broken promise
// aborts, which libFuzzer and the corpus replay both report as a failure
// together with the input.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/bytes.h"

// The bytes of a text the target wrote, to read back.
inline tarnwick::ByteSpan span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
