// Distance kernels over float32 vectors, one per instruction set, and the
// choice among them made once when the module is loaded.
//
// Every kernel returns the squared Euclidean distance or the inner-product
// distance 1 - <a, b>, summed in float32.  The vectorised kernels are
// compiled with target attributes, so the module itself is built for the
// baseline of its platform and runs on any CPU of it; pick_kernels() looks
// at the CPU it runs on.
#ifndef KNN_INDEX_DISTANCE_HPP
#define KNN_INDEX_DISTANCE_HPP

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KNN_INDEX_X86 1
#endif

namespace knn {

using distance_fn = float (*)(const float *a, const float *b, int dim);

struct Kernels {
    distance_fn l2;
    distance_fn ip;
    const char *name;
};

// Four partial sums in a fixed order: the compiler keeps them apart, and
// the result does not depend on which thread computes it.
inline float l2_portable(const float *a, const float *b, int dim)
{
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= dim; j += 4) {
        float t0 = a[j] - b[j], t1 = a[j + 1] - b[j + 1];
        float t2 = a[j + 2] - b[j + 2], t3 = a[j + 3] - b[j + 3];
        s0 += t0 * t0;
        s1 += t1 * t1;
        s2 += t2 * t2;
        s3 += t3 * t3;
    }
    for (; j < dim; ++j) {
        float t = a[j] - b[j];
        s0 += t * t;
    }
    return (s0 + s1) + (s2 + s3);
}

inline float ip_portable(const float *a, const float *b, int dim)
{
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int j = 0;
    for (; j + 4 <= dim; j += 4) {
        s0 += a[j] * b[j];
        s1 += a[j + 1] * b[j + 1];
        s2 += a[j + 2] * b[j + 2];
        s3 += a[j + 3] * b[j + 3];
    }
    for (; j < dim; ++j)
        s0 += a[j] * b[j];
    return 1.0f - ((s0 + s1) + (s2 + s3));
}

#ifdef KNN_INDEX_X86
__attribute__((target("avx2,fma"), always_inline)) inline float hsum256(__m256 v)
{
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx2,fma"), always_inline)) inline float l2_avx2(const float *a, const float *b, int dim)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= dim; j += 16) {
        __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j));
        __m256 t1 = _mm256_sub_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8));
        s0 = _mm256_fmadd_ps(t0, t0, s0);
        s1 = _mm256_fmadd_ps(t1, t1, s1);
    }
    if (j + 8 <= dim) {
        __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j));
        s0 = _mm256_fmadd_ps(t0, t0, s0);
        j += 8;
    }
    float s = hsum256(_mm256_add_ps(s0, s1));
    for (; j < dim; ++j) {
        float t = a[j] - b[j];
        s += t * t;
    }
    return s;
}

__attribute__((target("avx2,fma"), always_inline)) inline float ip_avx2(const float *a, const float *b, int dim)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= dim; j += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), s1);
    }
    if (j + 8 <= dim) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), s0);
        j += 8;
    }
    float s = hsum256(_mm256_add_ps(s0, s1));
    for (; j < dim; ++j)
        s += a[j] * b[j];
    return 1.0f - s;
}

// The two halves through memcpy: GCC 12's extraction intrinsic fills its
// unused lanes with an "undefined" vector and then warns about it.
__attribute__((target("avx512f"), always_inline)) inline float hsum512(__m512 v)
{
    __m256 half[2];
    std::memcpy(half, &v, sizeof v);
    __m256 s = _mm256_add_ps(half[0], half[1]);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// The tail (dim not a multiple of 16) is one masked load: lanes outside the
// mask are not read.
__attribute__((target("avx512f"), always_inline)) inline float l2_avx512(const float *a, const float *b, int dim)
{
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int j = 0;
    for (; j + 32 <= dim; j += 32) {
        __m512 t0 = _mm512_sub_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j));
        __m512 t1 = _mm512_sub_ps(_mm512_loadu_ps(a + j + 16), _mm512_loadu_ps(b + j + 16));
        s0 = _mm512_fmadd_ps(t0, t0, s0);
        s1 = _mm512_fmadd_ps(t1, t1, s1);
    }
    if (j + 16 <= dim) {
        __m512 t0 = _mm512_sub_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j));
        s0 = _mm512_fmadd_ps(t0, t0, s0);
        j += 16;
    }
    if (j < dim) {
        __mmask16 m = static_cast<__mmask16>((1u << (dim - j)) - 1);
        __m512 t = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + j), _mm512_maskz_loadu_ps(m, b + j));
        s1 = _mm512_fmadd_ps(t, t, s1);
    }
    return hsum512(_mm512_add_ps(s0, s1));
}

__attribute__((target("avx512f"), always_inline)) inline float ip_avx512(const float *a, const float *b, int dim)
{
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int j = 0;
    for (; j + 32 <= dim; j += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + j + 16), _mm512_loadu_ps(b + j + 16), s1);
    }
    if (j + 16 <= dim) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j), s0);
        j += 16;
    }
    if (j < dim) {
        __mmask16 m = static_cast<__mmask16>((1u << (dim - j)) - 1);
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + j), _mm512_maskz_loadu_ps(m, b + j), s1);
    }
    return 1.0f - hsum512(_mm512_add_ps(s0, s1));
}
#endif

// The kernels this CPU runs best; `wanted` ("portable", "avx2", "avx512"
// or nullptr for the best) narrows the choice to a named one, if the CPU
// has it.  Called once, from module initialisation.
inline Kernels pick_kernels(const char *wanted)
{
    Kernels portable = {l2_portable, ip_portable, "portable"};
    auto allowed = [wanted](const char *name) {
        return wanted == nullptr || *wanted == '\0' || std::strcmp(wanted, name) == 0;
    };
#ifdef KNN_INDEX_X86
    __builtin_cpu_init();
    if (allowed("avx512") && __builtin_cpu_supports("avx512f"))
        return {l2_avx512, ip_avx512, "avx512"};
    if (allowed("avx2") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {l2_avx2, ip_avx2, "avx2"};
#endif
    (void)allowed;
    return portable;
}

// Every kernel this CPU can run, best first, for tests that compare them.
inline int available_kernels(Kernels *out)
{
    int n = 0;
#ifdef KNN_INDEX_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        out[n++] = {l2_avx512, ip_avx512, "avx512"};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        out[n++] = {l2_avx2, ip_avx2, "avx2"};
#endif
    out[n++] = {l2_portable, ip_portable, "portable"};
    return n;
}

}  // namespace knn

#endif  // KNN_INDEX_DISTANCE_HPP
