// PNG's row filters (method 0: None, Sub, Up, Average, Paeth): undone for the decoder and applied
// for the tile writer. Undoing has vector kernels for 3- and 4-byte pixels (SSE2, SSSE3, AVX2 picked
// at run time); the portable code stays for other CPUs and pixel sizes and is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovelis::sync::detail {

// Undoes `filter` (0-4) on `row` (n bytes, without the filter byte) in place. `prev` is the row
// above, already unfiltered, or all zeros for the first row; bpp is the bytes per whole pixel
// (1 for depths below 8). n is a multiple of bpp when bpp > 1.
void UnfilterRow(int filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp);
void UnfilterRowPortable(int filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp);

// Writes `row` filtered with `filter` into out (n bytes each); prev as above, unfiltered.
void FilterRow(int filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
               std::uint8_t* out);
void FilterRowPortable(int filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
                       std::uint8_t* out);

// Samples per pixel of a PNG colour type (0, 2, 3, 4, 6).
inline int ChannelsOfColorType(int colorType) {
  return colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
}
// Sum of the bytes read as signed values, each taken absolute: the cost an adaptive filter choice
// minimises.
std::uint64_t SumAbsSigned(const std::uint8_t* p, std::size_t n);

// For tests and benchmarks: the PNG decoder runs only portable code.
void ForcePortablePNG(bool on);
bool PortablePNGForced();
// Whether this CPU runs the SSSE3 (and AVX2) kernels.
bool CpuHasSSSE3();
bool CpuHasAVX2();

}  // namespace ovelis::sync::detail
