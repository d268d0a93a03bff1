// The search for the next cut, internal to the chunker (exposed for its
// tests): the reduction tables and the scans that find the first window of
// WindowSize bytes whose fingerprint meets the split condition.
//
// The fingerprint of a window depends only on its bytes, so a scan may start
// anywhere from the fingerprint of the window before it. The scans split the
// bytes into lanes and roll several lanes side by side; they report the
// first hit in stream order, exactly as rolling one byte at a time would.
//
// Thread safety: the tables are filled once under a one-time guard
// (ensureTables) and only read afterwards; the scans keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunker/params.h"

namespace chunker {

// Degree of Polynomial minus 8: the shift that brings a digest's top byte
// down.
inline constexpr int pol_shift = 45;

// out_table[b]: the fingerprint of b followed by WindowSize - 1 zero bytes,
// what b contributes to a digest when it is about to leave the window.
// mod_table[b]: (b << 53) | (b * x^53 mod Polynomial), which cancels the
// byte that rose above bit 52 by a shift left of 8 and adds its remainder.
extern uint64_t out_table[256];
extern uint64_t mod_table[256];

// Fills the tables on the first call; every call returns once they are
// filled.
void ensureTables();

// The digest after appending byte b (no byte leaves the window).
inline uint64_t appendByte(uint64_t digest, uint8_t b) {
  return ((digest << 8) | b) ^ mod_table[digest >> pol_shift];
}

// The index of the first i < n for which the window ending at p[i] (the
// WindowSize bytes p[i-63..i]) meets the split condition, or n when none
// does.
// REQUIRES: ensureTables() has run; p[-WindowSize .. n-1] are readable.
size_t findCut(const uint8_t* p, size_t n);

// findCut is fastest on whole multiples of this many bytes (the part beyond
// them is scanned more slowly).
inline constexpr size_t scan_block = 49920;

// The two scans findCut chooses from: one for any x86-64 or other CPU, one
// using AVX-512 (wideAvailable() tells whether this CPU has it; without it
// findCutWide is findCutPortable).
size_t findCutPortable(const uint8_t* p, size_t n);
size_t findCutWide(const uint8_t* p, size_t n);
bool wideAvailable();

}  // namespace chunker
