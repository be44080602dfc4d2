/*
 * Turns a float picture into a FITS file by writing text cards, padding, raw samples and padding
 * again into one part file, which takes the destination's name only at the end. Small helpers
 * build each card to an exact length, fits_header_cards puts them in order, and write_fits streams
 * them ahead of the samples. Write errors are not checked card by card: the part file remembers
 * the first one, and close() reports it before commit() renames. An early return leaves removal of
 * the part file to its destructor.
 */
#include "engine/export/fits_writer.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/export/part_file.hpp"
#include "util/unicode.hpp"

namespace nightloom::exporting {

namespace {

constexpr std::size_t card_bytes = 80;
constexpr std::size_t block_bytes = 2880;
// What is left of an 80-byte card after the 8-byte keyword and the two bytes that follow it.
constexpr std::size_t field_bytes = 70;
constexpr std::size_t write_buffer_bytes = 1 << 20;

/// Printable ASCII only: each other character takes its plain ASCII form
/// ("·" becomes "-", "é" becomes "e"); a control character, a
/// character without such a form and each byte of broken UTF-8 become one
/// "?". Runs before any cut, so a cut never splits a character.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : unicode::decode_utf8(text)) {
    const std::string_view ascii = unicode::ascii_form(cp);
    if (ascii.empty()) {
      out.push_back('?');
    } else {
      out.append(ascii);
    }
  }
  return out;
}

/// A FITS string value: quotes doubled; shortened (never splitting a
/// doubled quote) so that the quoted form fits the 70-byte field.
std::string fits_text_value(std::string_view text) {
  std::string out = "'";
  for (const char ch : printable(text)) {
    const std::size_t need = ch == '\'' ? 2 : 1;
    // The size so far includes the opening quote, and the 1 reserves the closing one. So 68 plain
    // characters fit (68 + 1 + 1 = 70), but a quote in 68th place needs two bytes (68 + 2 + 1 =
    // 71) and ends the text before it.
    if (out.size() + need + 1 > field_bytes) break;
    out.push_back(ch);
    if (ch == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// Pads or cuts to exactly 80 bytes; the block arithmetic in write_fits and readers that step card
// by card depend on it.
std::string fit_card(std::string card) {
  card.resize(card_bytes, ' ');
  return card;
}

// The value goes in as given, so text must already be quoted and shortened by fits_text_value;
// otherwise the cut below could take its closing quote.
std::string value_card(std::string_view key, std::string_view value, std::string_view comment = {}) {
  std::string field = fmt::format("{:>20}", value);
  if (!comment.empty()) field += fmt::format(" / {}", comment);
  if (field.size() > field_bytes) field.resize(field_bytes);
  return fit_card(fmt::format("{:<8}= {}", key, field));
}

std::string commentary_card(std::string_view key, std::string_view text) {
  std::string body = printable(text);
  if (body.size() > field_bytes) body.resize(field_bytes);
  return fit_card(fmt::format("{:<8}  {}", key, body));
}

/// Three decimals; non-finite values keep the text form "NaN", "inf", "-inf".
std::string exposure_text(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  return fmt::format("{:.3f}", seconds);
}

}  // namespace

std::vector<std::string> fits_header_cards(const ImageBuf& image, const FitsHeaderFacts& facts) {
  std::vector<std::string> cards;
  cards.push_back(value_card("SIMPLE", "T", "conforms to FITS standard"));
  cards.push_back(value_card("BITPIX", "-32", "IEEE single precision float"));
  cards.push_back(value_card("NAXIS", image.channels <= 1 ? "2" : "3"));
  cards.push_back(value_card("NAXIS1", fmt::format("{}", image.width), "image width"));
  cards.push_back(value_card("NAXIS2", fmt::format("{}", image.height), "image height"));
  // Exact complement of the NAXIS test above: the axis count and the NAXISn cards must change
  // together.
  if (image.channels >= 2) {
    cards.push_back(value_card("NAXIS3", fmt::format("{}", image.channels), "colour planes (R,G,B)"));
  }
  cards.push_back(value_card("BZERO", "0.0"));
  cards.push_back(value_card("BSCALE", "1.0"));
  cards.push_back(value_card("EXPTIME", exposure_text(facts.exposure_seconds), "total integration [s]"));
  cards.push_back(value_card("STACKCNT", fmt::format("{}", facts.frames_integrated), "frames integrated"));
  // A text that is present but empty still gets a card, holding just the two quotes.
  if (facts.object) cards.push_back(value_card("OBJECT", fits_text_value(*facts.object)));
  if (facts.telescope) cards.push_back(value_card("TELESCOP", fits_text_value(*facts.telescope)));
  if (facts.instrument) cards.push_back(value_card("INSTRUME", fits_text_value(*facts.instrument)));
  cards.push_back(value_card("SWCREATE", "'Nightloom 0.1.0'"));
  cards.push_back(
      commentary_card("COMMENT", "Processed by Nightloom. Pixel data derives from the input frames."));
  for (const std::string& h : facts.history) cards.push_back(commentary_card("HISTORY", h));
  cards.push_back(fit_card("END"));
  return cards;
}

Result<void> write_fits(const std::string& path, const ImageBuf& image, const FitsHeaderFacts& facts) {
  auto file = PartFile::create(path, write_buffer_bytes);
  if (!file) return fail(Failure::internal(file.error()));

  std::size_t header = 0;
  for (const std::string& card : fits_header_cards(image, facts)) {
    file->write(card.data(), card.size());
    header += card.size();
  }
  // Thirteen cards make 1040 bytes and get 1840 spaces; 36 cards fill a block exactly and get
  // none.
  if (header % block_bytes != 0) {
    const std::string pad(block_bytes - header % block_bytes, ' ');
    file->write(pad.data(), pad.size());
  }

  // Samples in ImageBuf order (plane, row, column), big-endian, converted
  // through a small bounce buffer into the file's buffer.
  const std::size_t count = image.data.size();
  constexpr std::size_t batch = 16384;
  std::uint32_t be[batch];
  for (std::size_t at = 0; at < count && file->ok(); at += batch) {
    const std::size_t n = std::min(batch, count - at);
    for (std::size_t i = 0; i < n; ++i) {
      // Copies the bit pattern, so NaN payloads and signed zeros survive.
      const auto bits = std::bit_cast<std::uint32_t>(image.data[at + i]);
      be[i] = std::endian::native == std::endian::little ? __builtin_bswap32(bits) : bits;
    }
    file->write(be, n * 4);
  }
  const std::size_t data = count * 4;
  // A 100 x 100 single plane has 40000 bytes, 2560 past a block boundary, so 320 zeros follow.
  if (data % block_bytes != 0) {
    static constexpr char zeros[block_bytes] = {};
    file->write(zeros, block_bytes - data % block_bytes);
  }
  if (auto closed = file->close(); !closed) return fail(Failure::internal(closed.error()));
  if (auto done = file->commit(); !done) return fail(Failure::internal(done.error()));
  return {};
}

}  // namespace nightloom::exporting
