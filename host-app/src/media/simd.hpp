#pragma once
// Which vector instructions the pixel loops use, chosen once at run time from what the
// processor offers. Every path gives the same bytes; tests run each one.

#include <vector>

namespace parlowind::media {

// Avx512: AVX2 plus the AVX-512 byte dot product (VNNI) on 256-bit registers; loops that
// have no use for it run their AVX2 form.
enum class SimdPath { Scalar, Sse2, Avx2, Avx512 };

// The paths this processor can run, the plain one first.
const std::vector<SimdPath>& available_simd_paths();
// The fastest of them.
SimdPath best_simd_path();
const char* simd_path_name(SimdPath path);

}  // namespace parlowind::media
