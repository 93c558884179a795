/*
 * Probes the processor once, on first use, and keeps the resulting list of vector paths for the
 * life of the process. Paths are appended from slowest to fastest, and the best one is read from
 * the end, so the order of the pushes matters.
 */
#include "media/simd.hpp"

namespace parlowind::media {

const std::vector<SimdPath>& available_simd_paths() {
    static const std::vector<SimdPath> paths = [] {
        std::vector<SimdPath> p{SimdPath::Scalar};
#if defined(__x86_64__)
        p.push_back(SimdPath::Sse2);  // part of every x86-64 processor
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) {
            p.push_back(SimdPath::Avx2);
            // Tested inside the AVX2 branch because loops without a use for the dot product fall
            // back to AVX2 code.
            if (__builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
                p.push_back(SimdPath::Avx512);
        }
#endif
        return p;
    }();
    return paths;
}

SimdPath best_simd_path() {
    static const SimdPath best = available_simd_paths().back();
    return best;
}

const char* simd_path_name(SimdPath path) {
    switch (path) {
        case SimdPath::Scalar: return "scalar";
        case SimdPath::Sse2: return "SSE2";
        case SimdPath::Avx2: return "AVX2";
        case SimdPath::Avx512: return "AVX-512 VNNI";
    }
    return "?";
}

}  // namespace parlowind::media
