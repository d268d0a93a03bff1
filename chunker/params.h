// The chunker's parameters: the polynomial of the fingerprint, the window it
// covers, the split condition and the chunk size bounds. Chunk boundaries
// follow from them, and deduplication across runs depends on those
// boundaries: they are part of the repository format, never to be
// changed.
//
// Thread safety: constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chunker {

inline constexpr uint64_t Polynomial = 0x3DA3358B4DC173ULL;
inline constexpr size_t WindowSize = 64;
inline constexpr size_t MinSize = 512 * 1024;
inline constexpr size_t MaxSize = 8 * 1024 * 1024;
inline constexpr uint64_t SplitMask = 0xFFFFF;

}  // namespace chunker
