// The processing cache: one compact file per prepared frame, read back by
// bands of 16 rows during integration.
//
// Every sample is stored as a 16-bit code on a logarithmic scale
// (-0.0625..4 onto 0..65534; 65535 = no data), so sky noise keeps its
// relative precision while bright stars still fit. Each band of 16 rows of
// one channel is a chunk: the codes' first value and then zigzag deltas in
// groups of 32 with a Rice parameter per group, or the raw codes when coding
// would not make the chunk smaller.
//
// File "frame_NNNNN.nlc", little-endian:
//   0  "NLC2" | 4 width u32 | 8 height u32 | 12 channels u32 | 16 rows per band
//   u32 (16) | 20 band count u32 | 24 table offset u64 | 32 chunks, back to back
//   | table: per band {offset u64, length u32 (bit 31 = coded)}.
//
// Files are created only inside the folder the caller gives (a per-user,
// owner-only folder), with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, and
// opened for reading with O_NOFOLLOW. The reader trusts nothing in a file:
// every offset and length it uses is checked against the file's size before
// anything is allocated or read.
//
// Writer failures: BadInput "frame weight must be positive", "frame geometry
// does not match the cache"; Internal for operating-system errors. Reader
// failures: BadInput "processing cache: {}" with "not a cache file",
// "chunks out of place", "more codes than asked for", "a chunk did not
// decode", "fewer codes than asked for"; BadInput "processing cache:
// unexpected end of file" when the header or table promise bytes the file does
// not have; Internal for operating-system errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/failure.hpp"

namespace nightloom::stack {

inline constexpr std::uint32_t cache_rows_per_band = 16;
inline constexpr std::size_t cache_header_bytes = 32;
inline constexpr std::size_t cache_table_entry_bytes = 12;
/// The code of a sample without data.
inline constexpr std::uint16_t cache_nan_code = 65535;
/// Bit 31 of a table word: the chunk is coded (clear: raw codes).
inline constexpr std::uint32_t cache_coded_flag = 0x8000'0000u;
/// Longest run of zero bits a coded chunk may hold before a 1 bit.
inline constexpr std::uint32_t cache_max_zero_run = 1u << 20;

/// The cache of one stack: the frame files written so far and their weights.
struct ProcessingCache {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> frame_files;  ///< index = frame index in integration
  std::vector<float> weights;                      ///< one per written frame
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint64_t total_bytes = 0;   ///< sum of the sizes of all files written
  std::uint64_t largest_file = 0;  ///< size of the largest file written
};

/// One coded band: the chunk's bytes (inside the EncodedBands that holds
/// them) and its table word.
struct EncodedBand {
  std::span<const std::uint8_t> bytes;
  std::uint32_t table_word = 0;
};

/// Coded bands, their chunks held in one buffer (a slot of the band's raw
/// size and some slack each, reused across calls by the allocator's kept
/// blocks). It moves but does not copy: the bands point into the buffer.
class EncodedBands {
 public:
  EncodedBands() = default;
  EncodedBands(EncodedBands&&) noexcept = default;
  EncodedBands& operator=(EncodedBands&&) noexcept = default;
  EncodedBands(const EncodedBands&) = delete;
  EncodedBands& operator=(const EncodedBands&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return bands_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bands_.empty(); }
  [[nodiscard]] const EncodedBand& operator[](std::size_t i) const noexcept { return bands_[i]; }
  [[nodiscard]] std::span<const EncodedBand> chunks() const noexcept { return bands_; }
  [[nodiscard]] auto begin() const noexcept { return bands_.begin(); }
  [[nodiscard]] auto end() const noexcept { return bands_.end(); }

 private:
  friend EncodedBands encode_bands(std::span<const std::uint64_t>, std::span<const float>, std::uint64_t,
                                   std::uint64_t, std::uint64_t, float, float);
  util::OverwriteVector<std::uint8_t> storage_;
  std::vector<EncodedBand> bands_;
};

/// The 16-bit code of sample s mapped to s*gain + offset.
[[nodiscard]] std::uint16_t encode_sample(float sample, float gain, float offset) noexcept;
/// encode_sample of every sample into `codes` (min of the two lengths).
void encode_samples(std::span<const float> samples, float gain, float offset,
                    std::span<std::uint16_t> codes) noexcept;
/// Whether coding may use the processor's widest vector forms (on by
/// default where the processor runs them). Both forms give the same codes
/// and chunks; switching off lets a test compare them on one machine.
/// Returns the setting before.
bool allow_wide_cache_coder(bool allowed) noexcept;
/// Whether coding takes the wide forms now: allowed, run by the processor,
/// and the code table has its packed form.
[[nodiscard]] bool cache_coder_is_wide() noexcept;
/// The value of a code (65535 gives a quiet NaN).
[[nodiscard]] float decode_code(std::uint16_t code) noexcept;

/// Bands per channel of a picture `height` rows high (ceil(height/16)).
[[nodiscard]] std::uint64_t cache_bands_per_channel(std::uint64_t height) noexcept;

/// Codes the given bands of a planar frame (width x height x channels) in
/// parallel; band b is band b mod bands-per-channel of channel b div it.
[[nodiscard]] EncodedBands encode_bands(std::span<const std::uint64_t> band_numbers, std::span<const float> frame,
                                        std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                        float offset, float gain);

/// Whether an error number means the disk (or the file-size limit) has no
/// room left: ENOSPC, EDQUOT or EFBIG.
[[nodiscard]] bool is_out_of_space_error(int err) noexcept;

/// Appends one frame as file "frame_{:05}.nlc" (index = files written so far).
/// The cache record changes only when the file is complete; a failed write
/// removes its partial file. When `out_of_space` is given it answers whether
/// a failure came from a lack of room (is_out_of_space_error), which callers
/// treat as the disk running short rather than a fault of the frame.
[[nodiscard]] Result<void> cache_write_frame(ProcessingCache& cache, const ImageBuf& frame, float offset,
                                             float gain, float weight, bool* out_of_space = nullptr);

/// Decodes one coded chunk into exactly `code_count` codes; false when the
/// chunk does not decode. Never reads outside [bytes, bytes + byte_count).
[[nodiscard]] bool cache_bit_reader(const std::uint8_t* bytes, std::size_t byte_count,
                                    std::uint16_t* codes_out, std::size_t code_count) noexcept;

/// Reads rows first_row .. first_row+row_count-1 of one channel of an open
/// frame file into `destination`, row by row, at most
/// min(width*row_count, destination.size()) values (rows past the height are
/// not read). Width and height are the cache's. Thread-safe for distinct
/// calls on one descriptor (positioned reads).
[[nodiscard]] Result<void> read_cache_strip(std::uint64_t width, std::uint64_t height, int fd,
                                            std::uint64_t channel, std::uint64_t first_row,
                                            std::uint64_t row_count, std::span<float> destination);

/// Working buffers of `read_cache_strip`, owned by the caller so that a loop
/// of reads reuses them and they are freed when the loop is done.
struct CacheReadScratch {
  /// Where one chunk of the strip lies and where its codes go.
  struct Placed {
    std::uint64_t pos;
    std::uint64_t length;
    std::size_t code_pos;
    std::size_t codes;
    bool coded;
  };
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> codes;
  std::vector<Placed> placed;
};

/// As above, with the caller's working buffers (any content; resized as needed).
[[nodiscard]] Result<void> read_cache_strip(std::uint64_t width, std::uint64_t height, int fd,
                                            std::uint64_t channel, std::uint64_t first_row,
                                            std::uint64_t row_count, std::span<float> destination,
                                            CacheReadScratch& scratch);

/// A frame coded for the cache ahead of its write: its shape and every
/// band's chunk in file order. Coding needs only the frame, its offset and
/// its gain, so a caller that produces many frames at once codes each
/// beside its production and leaves only the write to its in-order step.
struct EncodedFrame {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  EncodedBands bands;
};

/// Codes every band of `frame` (in parallel) as cache_write_frame codes
/// them; a frame of no samples or with more bands than a file holds gives
/// no bands (its write then fails as cache_write_frame's would).
[[nodiscard]] EncodedFrame encode_frame(const ImageBuf& frame, float offset, float gain);

/// cache_write_frame of a frame coded by encode_frame with the same offset
/// and gain: the same file, byte for byte, the same checks and failures.
[[nodiscard]] Result<void> cache_write_encoded(ProcessingCache& cache, const EncodedFrame& frame, float weight,
                                               bool* out_of_space = nullptr);

/// Opens a frame file for reading (O_RDONLY|O_NOFOLLOW|O_CLOEXEC); -1 with errno set on failure.
[[nodiscard]] int open_cache_file(const std::filesystem::path& path) noexcept;

}  // namespace nightloom::stack
