/*
 * Checks the float conversions used when tensors are saved and loaded. narrow_from_fp32 and
 * widen_to_fp32 convert raw byte buffers between float32 and float16, bfloat16 or float64.
 * cast_for_save decides for each tensor whether to store it in a target dtype, and records the
 * original dtype and, for float8 targets, a scale. cast_back, cast_back_size and cast_back_into
 * reverse that cast. The tests that sweep many values run under both kernel builds and compare the
 * buffer results with the scalar one() rules, so the vector lanes and the scalar path must agree
 * bit for bit.
 */
#include "encoding/cast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "encoding/float_kernels.h"
#include "test_data.h"

namespace tarnwick {
namespace {

using test::as_float;
using test::bits_of;
using test::bytes_of_values;
using test::value_at;

// Packs x into a four-byte buffer, narrows it and reads back the first 16-bit result. The Result
// is dereferenced, so the dtype must be valid.
std::uint16_t narrow_one(float x, const char* dtype) {
  return value_at<std::uint16_t>(*narrow_from_fp32(bytes_of_values<float>({x}), dtype), 0);
}

float widen_one(std::uint16_t h, const char* dtype) {
  return value_at<float>(*widen_to_fp32(bytes_of_values<std::uint16_t>({h}), dtype), 0);
}

// The float16 rounding rule written out step by step.
std::uint16_t reference_fp16(std::uint32_t b) {
  // The sign moves from bit 31 to bit 15. e is the biased float32 exponent and m holds its 23
  // mantissa bits.
  const std::uint16_t s = static_cast<std::uint16_t>((b >> 16) & 0x8000);
  const std::uint32_t e = (b >> 23) & 0xFF;
  const std::uint32_t m = b & 0x7FFFFF;
  // Every NaN collapses to the quiet 0x7E00 with its sign, and its payload is dropped.
  if (e == 255) return s | (m != 0 ? 0x7E00 : 0x7C00);
  // An e of 143 is an unbiased exponent of 16, past float16's largest, so the value becomes
  // infinity.
  if (e >= 143) return s | 0x7C00;
  // 112 is the difference of the two biases, 127 minus 15. The top 10 mantissa bits are kept and
  // bit 12 is added, which rounds ties away from zero and lets a carry roll into the exponent. For
  // 1 + 2^-11, m is 0x1000, so the result is 0x3C00 + 0 + 1 = 0x3C01. For 65520, the kept bits
  // 0x3FF plus 1 carry the value to 0x7C00.
  if (e >= 113) return s | static_cast<std::uint16_t>(((e - 112) << 10) + (m >> 13) + ((m >> 12) & 1));
  if (e >= 102) {
    // Handles subnormal results: the implicit bit is restored and the mantissa is shifted down.
    // For 2^-25, e is 102, so 0x800000 >> 11 gives 0x1000, and its round bit makes the result
    // 0x0001.
    const std::uint32_t t = (m | 0x800000) >> (113 - e);
    return s | static_cast<std::uint16_t>((t >> 13) + ((t >> 12) & 1));
  }
  // Below an e of 102 the value is less than half the smallest subnormal, so it becomes a signed
  // zero.
  return s;
}

TEST(Cast, Bf16RoundsToNearestEven) {
  // bfloat16 keeps 7 mantissa bits, so 1 + 2^-8 lies exactly halfway and goes down to the even
  // 0x3F80, while 1 + 3 * 2^-8 goes up to the even 0x3F82. In the third case, a 2^-20 nudge breaks
  // the tie upward. A signalling NaN gains the quiet bit 0x0040 and keeps its top payload bits, so
  // 0xFF812345 becomes 0xFFC1.
  const std::pair<float, std::uint16_t> cases[] = {
      {1.0f + 0x1p-8f, 0x3F80},  // halfway, even below
      {1.0f + 3 * 0x1p-8f, 0x3F82},
      {1.0f + 0x1p-8f + 0x1p-20f, 0x3F81},
      {-2.0f, 0xC000},
      {as_float(0x7F7FFFFF), 0x7F80},  // past the largest finite: infinity
      {as_float(0x7F800001), 0x7FC0},  // signalling NaN comes back quiet
      {as_float(0xFF812345), 0xFFC1},
      {-0.0f, 0x8000},
  };
  for (const auto& [x, bits] : cases) EXPECT_EQ(narrow_one(x, "bfloat16"), bits) << std::hex << bits_of(x);
}

TEST(Cast, Fp16RoundsTiesAwayFromZero) {
  // 1 + 2^-11 is halfway and goes away from zero to 0x3C01, not to the even 0x3C00. 65520 is
  // halfway between 65504 and the next step, so it overflows to infinity, while 65519 stays
  // finite. 0x1.ffcp-15 rounds up into the smallest normal, 0x0400.
  const std::pair<float, std::uint16_t> cases[] = {
      {1.0f + 0x1p-11f, 0x3C01},  {0x1p-25f, 0x0001},        {-0x1p-25f, 0x8001},
      {0x1p-26f, 0x0000},         {0x1p-24f, 0x0001},        {0x1p-14f, 0x0400},
      {65504.0f, 0x7BFF},         {65520.0f, 0x7C00},        {65519.0f, 0x7BFF},
      {1e10f, 0x7C00},            {-INFINITY, 0xFC00},       {as_float(0x7F800123), 0x7E00},
      {-0.0f, 0x8000},            {0x1.ffcp-15f, 0x0400},    {1.0f + 3 * 0x1p-11f, 0x3C02},
  };
  for (const auto& [x, bits] : cases) EXPECT_EQ(narrow_one(x, "float16"), bits) << std::hex << bits_of(x);
}

// Also checks that the lanes and the scalar rules agree, bf16 included.
TEST(Cast, Fp16MatchesTheStepwiseRuleAcrossFloat32) {
  for (const bool baseline : test::kBothKernelBuilds) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    test::KernelBuild build(baseline);
    ReusedBytes in;
    std::vector<std::uint32_t> patterns;
    // b is 64-bit so the loop can pass 0xFFFFFFFF without wrapping. A stride of 4099 gives about a
    // million bases. XOR with masks at and below bit 12, float16's round bit for normals, lands on
    // ties and near-ties, for about four million patterns in all.
    for (std::uint64_t b = 0; b <= 0xFFFFFFFFu; b += 4099) {
      for (std::uint32_t d : {0u, 0x1000u, 0x0FFFu, 0x1FFFu}) patterns.push_back(static_cast<std::uint32_t>(b) ^ d);
    }
    in.resize(patterns.size() * 4);
    std::memcpy(in.data(), patterns.data(), in.size());
    const ReusedBytes out = *narrow_from_fp32(in, "float16");
    const ReusedBytes bf16 = *narrow_from_fp32(in, "bfloat16");
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const std::uint16_t expected = reference_fp16(patterns[i]);
      // Makes three checks per pattern: the buffer result against the reference, the scalar
      // float16 rule against the reference, and the scalar bfloat16 rule against the buffer's
      // bfloat16.
      const bool same = value_at<std::uint16_t>(out, i) == expected &&
                        kernels::Fp32ToFp16::one(patterns[i]) == expected &&
                        kernels::Fp32ToBf16::one(patterns[i]) == value_at<std::uint16_t>(bf16, i);
      // Every mismatch is counted, but only the first four are reported.
      if (!same && ++mismatches < 5) {
        ADD_FAILURE() << std::hex << patterns[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// Widening is exact: every 16-bit value comes back from float32 unchanged
// (NaNs as the narrowing rules make them).
TEST(Cast, EveryHalfAndBfloatValueWidensExactly) {
  for (const bool baseline : test::kBothKernelBuilds) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    test::KernelBuild build(baseline);
    ReusedBytes all(65536 * 2);
    // Copies the first two bytes of h, which are its low half on a little-endian host, so slot h
    // holds the pattern h.
    for (std::uint32_t h = 0; h < 65536; ++h) std::memcpy(all.data() + 2 * h, &h, 2);
    for (const char* dtype : {"float16", "bfloat16"}) {
      const ReusedBytes wide = *widen_to_fp32(all, dtype);
      const ReusedBytes back = *narrow_from_fp32(wide, dtype);
      for (std::uint32_t h = 0; h < 65536; ++h) {
        const std::uint16_t got = value_at<std::uint16_t>(back, h);
        const float value = value_at<float>(wide, h);
        const std::uint32_t one = std::string(dtype) == "float16" ? kernels::Fp16ToFp32::one(h)
                                                                   : kernels::Bf16ToFp32::one(h);
        ASSERT_EQ(bits_of(value), one) << dtype << " " << h << ": lanes and scalar rule differ";
        if (std::isnan(value)) {
          // A NaN does not come back bit for bit. A float16 NaN returns as 0x7E00 with its sign,
          // and a bfloat16 NaN returns with the quiet bit added.
          const std::uint16_t quiet = std::string(dtype) == "float16" ? (h & 0x8000) | 0x7E00 : h | 0x0040;
          EXPECT_EQ(got, quiet) << dtype << " " << h;
        } else {
          ASSERT_EQ(got, h) << dtype << " " << h;
        }
      }
    }
    EXPECT_EQ(widen_one(0x0001, "float16"), 0x1p-24f);
    EXPECT_EQ(widen_one(0x3C01, "float16"), 1.0f + 0x1p-10f);
    // 0xFE01 has mantissa 0x201. Widening shifts it up 13 bits to 0x402000 and places it under an
    // all-ones exponent and the sign, which gives 0xFFC02000.
    EXPECT_EQ(bits_of(widen_one(0xFE01, "float16")), 0xFFC02000u);  // NaN payload on top
    EXPECT_EQ(widen_one(0x3F80, "bfloat16"), 1.0f);
  }
}

TEST(Cast, Fp64ConvertsWithTheProcessorRounding) {
  for (const bool baseline : test::kBothKernelBuilds) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    test::KernelBuild build(baseline);
    // 1 + 2^-24 and 1 + 3 * 2^-24 each lie halfway between float32 neighbours and round to even,
    // giving 1 and 1 + 2^-22. 1e300 overflows to infinity.
    const ReusedBytes doubles = bytes_of_values<double>({1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24, 1e300, -0.1});
    const ReusedBytes singles = *widen_to_fp32(doubles, "float64");
    EXPECT_EQ(value_at<float>(singles, 0), 1.0f);
    EXPECT_EQ(value_at<float>(singles, 1), 1.0f + 0x1p-22f);
    EXPECT_EQ(value_at<float>(singles, 2), INFINITY);
    EXPECT_EQ(value_at<float>(singles, 3), -0.1f);
    const ReusedBytes back = *narrow_from_fp32(singles, "float64");
    // Widening float32 back to float64 is exact, so the result is the float nearest to -0.1, not
    // -0.1 itself.
    EXPECT_EQ(value_at<double>(back, 3), static_cast<double>(-0.1f));
  }
}

TEST(Cast, LengthAndDtypeErrors) {
  struct Case {
    Result<ReusedBytes> result;
    std::string text;
  };
  // Each Result is computed when the array is built. Narrowing checks the float32 input length
  // whatever the target is, and unknown names such as int32 and half are rejected as dtypes.
  const Case cases[] = {
      {widen_to_fp32(ReusedBytes(3), "bfloat16"), "bf16 data length 3 is not a multiple of 2"},
      {widen_to_fp32(ReusedBytes(5), "float16"), "fp16 data length 5 is not a multiple of 2"},
      {widen_to_fp32(ReusedBytes(12), "float64"), "fp64 data length 12 is not a multiple of 8"},
      {widen_to_fp32(ReusedBytes(4), "int32"), "'int32' is not a float dtype this build can cast"},
      {narrow_from_fp32(ReusedBytes(6), "bfloat16"), "fp32 data length 6 is not a multiple of 4"},
      {narrow_from_fp32(ReusedBytes(6), "float16"), "fp32 data length 6 is not a multiple of 4"},
      {narrow_from_fp32(ReusedBytes(6), "float64"), "fp32 data length 6 is not a multiple of 4"},
      {narrow_from_fp32(ReusedBytes(6), "half"), "'half' is not a float dtype this build can cast"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().display(), "Invalid configuration: " + c.text);
  }
}

TEST(CastForSave, WhichTensorsAreCast) {
  const DType bf16{DType::Bf16}, fp32{DType::Fp32}, fp64{DType::Fp64}, none{DType::None};
  // Eight zero bytes divide evenly into 2-, 4- and 8-byte elements, so every case has a valid
  // length.
  const ReusedBytes four = ReusedBytes(8, 0);
  struct Case {
    const char* dtype;
    DType target;
    bool cast;
    const char* stored;
  };
  // Nothing is cast when the source is int64, float8_e4m3fn or the capitalised Float32, when the
  // target equals the source, or when the target is None. Every cast sets new bytes and the
  // original dtype, but no quant_scale.
  const Case cases[] = {
      {"int64", bf16, false, "int64"},         {"float32", fp32, false, "float32"},
      {"float32", none, false, "float32"},     {"float8_e4m3fn", bf16, false, "float8_e4m3fn"},
      {"Float32", bf16, false, "Float32"},     {"float32", fp64, true, "float64"},
      {"float32", bf16, true, "bfloat16"},     {"bfloat16", fp32, true, "float32"},
      {"float64", bf16, true, "bfloat16"},     {"float16", bf16, true, "bfloat16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dtype << " -> " << c.stored);
    const Result<CastResult> r = cast_for_save(four, c.dtype, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes.has_value(), c.cast);
    EXPECT_EQ(r->dtype, c.stored);
    EXPECT_EQ(r->original_dtype.has_value(), c.cast);
    if (c.cast) {
      EXPECT_EQ(*r->original_dtype, c.dtype);
    }
    EXPECT_FALSE(r->quant_scale);
  }
  const Result<CastResult> widened = cast_for_save(bytes_of_values<float>({1.5f}), "float32", fp64);
  EXPECT_EQ(*widened->bytes, bytes_of_values<double>({1.5}));
}

TEST(CastForSave, Fp8CarriesItsScaleAndComesBack) {
  const ReusedBytes tensor = bytes_of_values<float>({1.0f, -896.0f, NAN, INFINITY});
  const Result<CastResult> r = cast_for_save(tensor, "float32", DType{DType::Fp8E4m3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dtype, "float8_e4m3fn");
  // The scale of 2 maps -896 onto -448, the largest float8_e4m3fn magnitude, and the NaN and
  // infinity do not change it. 1.0 is stored as 0.5, which is byte 0x30.
  EXPECT_EQ(r->quant_scale, 2.0f);
  // Both the NaN and the infinity are stored as 0x7F, which is why the infinity comes back as NaN
  // below.
  EXPECT_EQ(*r->bytes, (ReusedBytes{0x30, 0xFE, 0x7F, 0x7F}));

  const ReusedBytes back = *cast_back(*r->bytes, r->dtype, r->original_dtype, r->quant_scale);
  ASSERT_EQ(back.size(), 16u);
  EXPECT_EQ(value_at<float>(back, 0), 1.0f);
  EXPECT_EQ(value_at<float>(back, 1), -896.0f);
  EXPECT_TRUE(std::isnan(value_at<float>(back, 2)));
  EXPECT_TRUE(std::isnan(value_at<float>(back, 3)));

  const Result<CastResult> zeros = cast_for_save(ReusedBytes(64, 0), "float32", DType{DType::Fp8E5m2});
  // Input with no nonzero value gets a scale of 1.
  EXPECT_EQ(zeros->quant_scale, 1.0f);
  EXPECT_EQ(zeros->dtype, "float8_e5m2");
}

TEST(CastForSave, Fp16ThroughFp8ComesBackAsFp16) {
  // 1, -5, 0, 448: all exact in float8_e4m3fn at scale 1.
  const ReusedBytes halves = bytes_of_values<std::uint16_t>({0x3C00, 0xC500, 0x0000, 0x5F00});
  // The scale is 1 because 448 already fits. Byte 0x38 is 1.0, 0xCA is -1.25 * 4, and 0x7E is 448.
  const Result<CastResult> r = cast_for_save(halves, "float16", DType{DType::Fp8E4m3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quant_scale, 1.0f);
  EXPECT_EQ(*r->bytes, (ReusedBytes{0x38, 0xCA, 0x00, 0x7E}));
  EXPECT_EQ(*cast_back(*r->bytes, r->dtype, r->original_dtype, r->quant_scale), halves);
}

TEST(CastForSave, BadLengthFailsTheCast) {
  const Result<CastResult> r = cast_for_save(ReusedBytes(6), "float32", DType{DType::Bf16});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid configuration: fp32 data length 6 is not a multiple of 4");
  // The float8 path checks the float32 length and fails with the same message.
  const Result<CastResult> fp8 = cast_for_save(ReusedBytes(6), "float32", DType{DType::Fp8E4m3});
  ASSERT_FALSE(fp8);
  EXPECT_EQ(fp8.error().display(), "Invalid configuration: fp32 data length 6 is not a multiple of 4");
}

TEST(CastBack, TurnsStoredBytesIntoTheCallersDtype) {
  const ReusedBytes one_bf16 = bytes_of_values<std::uint16_t>({0x3F80});
  struct Case {
    const char* what;
    ReusedBytes stored;
    const char* dtype;
    std::optional<std::string> original;
    std::optional<float> scale;
    ReusedBytes expected;
  };
  // The first two cases and the int16 case leave the bytes as stored. In float8_e5m2, 0x38 decodes
  // to 0.5, and multiplying by the scale of 0.5 gives 0.25.
  const Case cases[] = {
      {"no original dtype", one_bf16, "bfloat16", std::nullopt, std::nullopt, one_bf16},
      {"same dtype", one_bf16, "bfloat16", "bfloat16", std::nullopt, one_bf16},
      {"bf16 back to float32", one_bf16, "bfloat16", "float32", std::nullopt, bytes_of_values<float>({1.0f})},
      {"float32 back to float16", bytes_of_values<float>({1.0f}), "float32", "float16", std::nullopt,
       bytes_of_values<std::uint16_t>({0x3C00})},
      {"bf16 back to float64", one_bf16, "bfloat16", "float64", std::nullopt, bytes_of_values<double>({1.0})},
      {"not a cast", ReusedBytes{1, 2}, "int16", "float32", std::nullopt, ReusedBytes{1, 2}},
      {"fp8 with scale", ReusedBytes{0x38}, "float8_e5m2", "float32", 0.5f, bytes_of_values<float>({0.25f})},
  };
  for (const Case& c : cases) {
    const Result<ReusedBytes> back = cast_back(c.stored, c.dtype, c.original, c.scale);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.expected) << c.what;
  }
}

TEST(CastBack, Fp8WithoutScaleFails) {
  const Result<ReusedBytes> back = cast_back(ReusedBytes{0x30}, "float8_e4m3fn", std::string("float16"), std::nullopt);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(),
            "Invalid configuration: tensor stored as float8_e4m3fn carries no quant_scale; its bytes "
            "cannot be turned back into float16 without it");
}

// A load sizes the caller's buffer with cast_back_size before decoding:
// it must agree with what cast_back produces, errors included.
TEST(CastBack, SizeKnownUpFrontMatchesTheCast) {
  struct Case {
    const char* dtype;
    std::optional<std::string> original;
    std::optional<float> scale;
    std::size_t stored;
  };
  // The cases mix valid lengths, lengths that are not a multiple of the element size, a float8
  // tensor without a scale, and stored bytes that are not cast at all, so both the success and the
  // error branch are compared.
  const Case cases[] = {
      {"bfloat16", "float32", std::nullopt, 6},     {"bfloat16", "float32", std::nullopt, 3},
      {"float32", "float16", std::nullopt, 8},      {"float32", "bfloat16", std::nullopt, 6},
      {"float16", "bfloat16", std::nullopt, 4},     {"float64", "float16", std::nullopt, 12},
      {"float16", "float64", std::nullopt, 6},      {"float8_e4m3fn", "float32", 2.0f, 5},
      {"float8_e4m3fn", "float16", 2.0f, 5},        {"float8_e5m2", "float16", std::nullopt, 5},
      {"float8_e5m2", "int8", 1.0f, 3},             {"int16", "float32", std::nullopt, 3},
      {"float32", std::nullopt, std::nullopt, 7},   {"float32", "float32", std::nullopt, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dtype << " -> " << c.original.value_or("none") << ", "
                                    << c.stored << " bytes");
    const Result<std::uint64_t> size = cast_back_size(c.stored, c.dtype, c.original, c.scale);
    const Result<ReusedBytes> cast = cast_back(test::patterned(c.stored), c.dtype, c.original, c.scale);
    ASSERT_EQ(size.has_value(), cast.has_value());
    if (cast) {
      EXPECT_EQ(*size, cast->size());
      // The buffer is one byte longer than needed and filled with 0xA5. Only the first size bytes
      // are handed over, so the last byte shows whether anything was written past them.
      ReusedBytes out(*size + 1, 0xA5);
      ASSERT_TRUE(cast_back_into(test::patterned(c.stored), c.dtype, c.original, c.scale,
                                 MutableByteSpan(out).first(*size)));
      EXPECT_TRUE(std::equal(cast->begin(), cast->end(), out.begin()));
      EXPECT_EQ(out.back(), 0xA5);
    } else {
      EXPECT_EQ(size.error(), cast.error());
    }
  }
}

TEST(CastBack, IntoABufferOfAnotherLengthFails) {
  ReusedBytes out(3, 0xA5);
  // 4 bfloat16 bytes are 2 values, which take 8 bytes as float32. The 3-byte buffer is refused and
  // left unchanged.
  const Result<void> done =
      cast_back_into(ReusedBytes(4), "bfloat16", std::string("float32"), std::nullopt, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            "Invalid configuration: cast back of 4 stored bytes needs 8 bytes, not 3");
  EXPECT_EQ(out, ReusedBytes(3, 0xA5));
}

TEST(CastForSave, LargeTensorsMatchElementwiseCasts) {
  for (const bool baseline : test::kBothKernelBuilds) {
    SCOPED_TRACE(baseline ? "baseline kernels" : "best kernels");
    test::KernelBuild build(baseline);
    // Several blocks, and an output large enough to be streamed.
    const ReusedBytes weights = test::normal_floats(lanes::kStreamFrom / 2 + 13);
    // The bfloat16 output is half the input's bytes. Every 997th element is checked against
    // narrowing that one value alone.
    const ReusedBytes bf16 = *cast_for_save(weights, "float32", DType{DType::Bf16})->bytes;
    ASSERT_EQ(bf16.size(), weights.size() / 2);
    for (std::size_t i = 0; i < weights.size() / 4; i += 997) {
      EXPECT_EQ(value_at<std::uint16_t>(bf16, i), narrow_one(value_at<float>(weights, i), "bfloat16"));
    }
  }
}

}  // namespace
}  // namespace tarnwick
