/*
 * Turns a request path into the bytes and media type of a page file. A request is matched against
 * the packed table, its brotli bytes are unpacked under a size cap, and the type is read off the
 * extension; `serve_asset` runs these steps in that order. Nothing is cached, so every request
 * decompresses again.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace nightloom::shell {

const PackedAsset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = kEntryPage;
  for (const PackedAsset& a : ui_assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> packed,
                                                          std::size_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("out of memory"));
  std::string out;
  std::array<uint8_t, 1 << 16> chunk{};
  const uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  // Starts as "needs more output" so that the loop runs at least once. The whole input is handed
  // over at the start, so a request for more input ends the loop too and means the data was cut
  // short.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = chunk.size() - avail_out;
    // Checked before appending, so `out` never passes `limit`. With a limit of 100000, chunks of
    // 65536 and 34464 bytes are accepted, and one byte more is refused.
    if (out.size() + produced > limit) {
      BrotliDecoderDestroyInstance(state);
      return std::unexpected(fmt::format("it decompresses to more than {} bytes", limit));
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
  }
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected(std::string("its compressed bytes are damaged or cut short"));
  }
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(std::string_view path) {
  const PackedAsset* asset = find_asset(path);
  if (asset == nullptr) return std::unexpected(fmt::format("The page has no file {}.", path));
  auto bytes = brotli_decompress(asset->brotli, kMaxAssetBytes);
  if (!bytes) {
    return std::unexpected(fmt::format("The page file {} cannot be read: {}.", asset->path,
                                       bytes.error()));
  }
  // The type comes from the stored path: a request for "/" has no extension, while "/index.html"
  // does.
  return ServedAsset{std::move(*bytes), mime_type_for(asset->path)};
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot ahead of the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its
  // slash at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  for (const auto& [e, type] : kTypes) {
    // Only the request's letters are lowered, so the table's extensions must be written in lower
    // case.
    if (std::ranges::equal(e, ext, [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace nightloom::shell
