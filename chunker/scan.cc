// Both scans cut the bytes into blocks of lanes of kLaneLen bytes. Each lane
// starts from the fingerprint of the window before it (64 appends from the
// zero state, which is exactly the fingerprint of those bytes) and the lanes
// of a block are rolled in lockstep, so that the table lookups of different
// lanes overlap instead of forming one long chain. A hit in lane k makes
// every later lane irrelevant; the lanes before k keep rolling to the end of
// the block, and the lowest lane that hits gives the answer.
//
// kLaneLen is a multiple of 8 (the wide scan loads 8 bytes of a lane at a
// time) but not of 4096, so that the lanes do not all fall into the same
// cache sets.
#include "chunker/scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace chunker {

uint64_t out_table[256];
uint64_t mod_table[256];

namespace {

constexpr size_t kLaneLen = 2080;
constexpr size_t kLanes = 8;
static_assert(scan_block % (kLanes * kLaneLen) == 0);
// Offsets before a position are signed so that they never wrap.
constexpr ptrdiff_t kBack = WindowSize;

constexpr ptrdiff_t laneStart(size_t k) { return static_cast<ptrdiff_t>(k * kLaneLen); }

constexpr int deg(uint64_t v) { return static_cast<int>(std::bit_width(v)) - 1; }
static_assert(pol_shift == deg(Polynomial) - 8);

uint64_t mod(uint64_t x, uint64_t p) {
  while (deg(x) >= deg(p)) x ^= p << (deg(x) - deg(p));
  return x;
}

uint64_t append_byte(uint64_t h, uint8_t b, uint64_t p) { return mod((h << 8) | b, p); }

// For the wide scan: the removal of the leaving byte after the new byte was
// appended (b * x^(8*64) mod Polynomial), and both tables split by nibble.
// Every table is linear in its index, so t[b] = lo[b & 15] ^ hi[b >> 4].
alignas(64) uint64_t wide_out_lo[16];
alignas(64) uint64_t wide_out_hi[16];
alignas(64) uint64_t wide_mod_lo[16];
alignas(64) uint64_t wide_mod_hi[16];

std::once_flag once;

void fill_tables() {
  for (unsigned b = 0; b < 256; b++) {
    uint64_t h = append_byte(0, static_cast<uint8_t>(b), Polynomial);
    for (size_t i = 0; i < WindowSize - 1; i++) h = append_byte(h, 0, Polynomial);
    out_table[b] = h;
  }
  const int k = deg(Polynomial);
  for (uint64_t b = 0; b < 256; b++) mod_table[b] = mod(b << k, Polynomial) | (b << k);
  for (unsigned n = 0; n < 16; n++) {
    wide_out_lo[n] = append_byte(out_table[n], 0, Polynomial);
    wide_out_hi[n] = append_byte(out_table[n << 4], 0, Polynomial);
    wide_mod_lo[n] = mod_table[n];
    wide_mod_hi[n] = mod_table[n << 4];
  }
}

// Sets d[k] to the fingerprint of the window before lane k of the block at p.
template <size_t A>
void primeLanes(uint64_t* d, const uint8_t* p) {
  uint64_t s[A] = {};
  for (size_t i = WindowSize; i > 0; i--) {
#pragma GCC unroll 32
    for (size_t k = 0; k < A; k++) s[k] = appendByte(s[k], p[laneStart(k) - static_cast<ptrdiff_t>(i)]);
  }
  std::copy(s, s + A, d);
}

// Rolls lanes 0..A-1 in lockstep from step j. At the first step where a lane
// hits, returns that step and sets *lane to the lowest such lane; the lanes
// below it have been rolled through that step. kLaneLen when none hits.
template <size_t A>
size_t rollLanes(uint64_t* d, const uint8_t* p, size_t j, size_t* lane) {
  const uint64_t* ot = out_table;
  const uint64_t* mt = mod_table;
  uint64_t s[A];
  std::copy(d, d + A, s);
  for (; j < kLaneLen; j++) {
    const uint8_t* q = p + j;
#pragma GCC unroll 16
    for (size_t k = 0; k < A; k++) {
      const uint64_t x = s[k] ^ ot[q[laneStart(k) - kBack]];
      s[k] = ((x << 8) | q[laneStart(k)]) ^ mt[x >> pol_shift];
      if ((s[k] & SplitMask) == 0) [[unlikely]] {
        std::copy(s, s + A, d);
        *lane = k;
        return j;
      }
    }
  }
  std::copy(s, s + A, d);
  return kLaneLen;
}

template <size_t... N>
constexpr auto rollTable(std::index_sequence<N...>) {
  return std::array{&rollLanes<N + 1>...};
}
constexpr auto kRoll = rollTable(std::make_index_sequence<kLanes>());

template <size_t... N>
constexpr auto primeTable(std::index_sequence<N...>) {
  return std::array{&primeLanes<N + 1>...};
}
constexpr auto kPrime = primeTable(std::make_index_sequence<kLanes>());

// Continues lanes 0..lanes-1, primed or rolled up to step j - 1, and returns
// the first hit among them, or `best` when they have none.
size_t finishLanes(uint64_t* d, const uint8_t* p, size_t lanes, size_t j, size_t best) {
  while (lanes > 0) {
    size_t k = 0;
    const size_t step = kRoll[lanes - 1](d, p, j, &k);
    if (step == kLaneLen) break;
    best = k * kLaneLen + step;
    lanes = k;
    j = step + 1;
  }
  return best;
}

// One window at a time, for what is left after the blocks.
size_t scanTail(const uint8_t* p, size_t n) {
  uint64_t d = 0;
  for (ptrdiff_t i = -kBack; i < 0; i++) d = appendByte(d, p[i]);
  for (size_t i = 0; i < n; i++) {
    d = appendByte(d ^ out_table[p[static_cast<ptrdiff_t>(i) - kBack]], p[i]);
    if ((d & SplitMask) == 0) return i;
  }
  return n;
}

#if defined(__x86_64__)

// The wide scan: eight lanes per 512-bit register, kGroups registers rolled
// side by side (one alone would wait on its own lookups). Each 256-entry
// table becomes two 16-entry lookups (vpermi2q), by linearity. Every 8 steps
// a gather fetches the next 8 entering and 8 leaving bytes of each lane, and
// a byte shuffle moves byte t of each lane's 8 into the low byte of its slot.
// Unlike the portable scan it rolls all lanes to the end of the block and
// masks the lanes that no longer matter.
constexpr size_t kGroups = 3;
constexpr size_t kAhead = 256;  // prefetch distance within a lane
static_assert(scan_block == kGroups * 8 * kLaneLen);

// Shifts of each 64-bit slot. The plain intrinsics start from an undefined
// register, which GCC 12 reports as uninitialized once inlined; all-ones
// masks give the same instruction.
__attribute__((target("avx512f"))) inline __m512i shr64(__m512i v, unsigned n) {
  return _mm512_maskz_srli_epi64(0xFF, v, n);
}
__attribute__((target("avx512f"))) inline __m512i shl64(__m512i v, unsigned n) {
  return _mm512_maskz_slli_epi64(0xFF, v, n);
}

template <size_t G>
__attribute__((target("avx512f,avx512bw"))) size_t scanWide(const uint8_t* p) {
  constexpr size_t N = 8 * G;
  uint64_t primed[N];
  primeLanes<N>(primed, p);
  __m512i D[G];
  for (size_t g = 0; g < G; g++) D[g] = _mm512_loadu_si512(primed + 8 * g);
  const __m512i out_lo_a = _mm512_load_si512(wide_out_lo), out_lo_b = _mm512_load_si512(wide_out_lo + 8);
  const __m512i out_hi_a = _mm512_load_si512(wide_out_hi), out_hi_b = _mm512_load_si512(wide_out_hi + 8);
  const __m512i mod_lo_a = _mm512_load_si512(wide_mod_lo), mod_lo_b = _mm512_load_si512(wide_mod_lo + 8);
  const __m512i mod_hi_a = _mm512_load_si512(wide_mod_hi), mod_hi_b = _mm512_load_si512(wide_mod_hi + 8);
  const __m512i split = _mm512_set1_epi64(SplitMask);
  const __m512i zero = _mm512_setzero_si512();
  constexpr long long L = kLaneLen;
  const __m512i offsets = _mm512_set_epi64(7 * L, 6 * L, 5 * L, 4 * L, 3 * L, 2 * L, L, 0);
  // spread[t]: byte t of each 64-bit slot to byte 0 of that slot, others 0.
  __m512i spread[8];
  for (int t = 0; t < 8; t++) {
    alignas(64) uint8_t c[64];
    for (int i = 0; i < 64; i++) c[i] = i % 8 == 0 ? static_cast<uint8_t>(i % 16 + t) : 0x80;
    spread[t] = _mm512_load_si512(c);
  }

  uint64_t active = N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1;
  size_t best = N * kLaneLen;
  for (size_t j = 0; j < kLaneLen; j += 8) {
    __m512i in8[G], out8[G];
    // With this many lanes the hardware's own prefetch falls behind. The
    // last lane's reach past the block is harmless: a prefetch never faults.
    if (j % 64 == 0) {
      const uintptr_t base = reinterpret_cast<uintptr_t>(p) + j + kAhead;
      for (size_t k = 0; k < N; k++) _mm_prefetch(reinterpret_cast<const char*>(base + k * kLaneLen), _MM_HINT_T0);
    }
    for (size_t g = 0; g < G; g++) {
      in8[g] = _mm512_mask_i64gather_epi64(zero, 0xFF, offsets, p + g * 8 * kLaneLen + j, 1);
      out8[g] = _mm512_mask_i64gather_epi64(zero, 0xFF, offsets, p + g * 8 * kLaneLen + j - kBack, 1);
    }
#pragma GCC unroll 8
    for (int t = 0; t < 8; t++) {
      uint64_t clear = 0;  // lanes whose digest does not meet the condition
#pragma GCC unroll 4
      for (size_t g = 0; g < G; g++) {
        const __m512i in = _mm512_shuffle_epi8(in8[g], spread[t]);
        const __m512i out = _mm512_shuffle_epi8(out8[g], spread[t]);
        const __m512i removed = _mm512_permutex2var_epi64(out_lo_a, out, out_lo_b);
        const __m512i removed_hi = _mm512_permutex2var_epi64(out_hi_a, shr64(out, 4), out_hi_b);
        const __m512i data = _mm512_ternarylogic_epi64(removed, removed_hi, in, 0x96);  // a ^ b ^ c
        const __m512i shifted = _mm512_xor_si512(shl64(D[g], 8), data);
        const __m512i lo = _mm512_permutex2var_epi64(mod_lo_a, shr64(D[g], pol_shift), mod_lo_b);
        const __m512i hi = _mm512_permutex2var_epi64(mod_hi_a, shr64(D[g], pol_shift + 4), mod_hi_b);
        D[g] = _mm512_ternarylogic_epi64(shifted, lo, hi, 0x96);
        clear |= static_cast<uint64_t>(_mm512_test_epi64_mask(D[g], split)) << (8 * g);
      }
      if ((clear & active) != active) [[unlikely]] {
        const unsigned k = static_cast<unsigned>(std::countr_zero(~clear & active));
        best = k * kLaneLen + j + static_cast<size_t>(t);
        active = (uint64_t{1} << k) - 1;
        if (active == 0) return best;
      }
    }
  }
  return best;
}

template <size_t... N>
constexpr auto wideTable(std::index_sequence<N...>) {
  return std::array{&scanWide<N + 1>...};
}
constexpr auto kWide = wideTable(std::make_index_sequence<kGroups>());

#endif

}  // namespace

void ensureTables() { std::call_once(once, fill_tables); }

size_t findCutPortable(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (n - done >= kLaneLen) {
    const size_t lanes = std::min(kLanes, (n - done) / kLaneLen);
    uint64_t d[kLanes];
    kPrime[lanes - 1](d, p + done);
    const size_t hit = finishLanes(d, p + done, lanes, 0, lanes * kLaneLen);
    if (hit < lanes * kLaneLen) return done + hit;
    done += lanes * kLaneLen;
  }
  return done + scanTail(p + done, n - done);
}

bool wideAvailable() {
#if defined(__x86_64__)
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
#else
  return false;
#endif
}

size_t findCutWide(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (!wideAvailable()) return findCutPortable(p, n);
  constexpr size_t group = 8 * kLaneLen;
  size_t done = 0;
  while (n - done >= group) {
    const size_t groups = std::min(kGroups, (n - done) / group);
    const size_t hit = kWide[groups - 1](p + done);
    if (hit < groups * group) return done + hit;
    done += groups * group;
  }
  return done + findCutPortable(p + done, n - done);
#else
  return findCutPortable(p, n);
#endif
}

size_t findCut(const uint8_t* p, size_t n) { return wideAvailable() ? findCutWide(p, n) : findCutPortable(p, n); }

}  // namespace chunker
