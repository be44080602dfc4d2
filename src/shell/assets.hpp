// The page, packed into the program (`UI_ASSETS`): a table from request path
// ("/index.html", "/assets/<name>-<hash>.js", ...) to the file's bytes
// compressed with brotli. The table is generated at build time from whatever
// the page's build produced; nothing here names the hashed files.
//
// Both front doors (the window's `nightloom://` scheme and the development
// server) serve from it: look the path up, decompress, send with the type
// its extension names.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nightloom::shell {

struct PackedAsset {
  std::string_view path;                ///< "/index.html", "/assets/..."
  std::span<const unsigned char> brotli;  ///< the compressed bytes
};

/// The entry page's path.
inline constexpr std::string_view kEntryPage = "/index.html";

/// Every packed file, sorted by path (generated).
[[nodiscard]] std::span<const PackedAsset> ui_assets();

/// The file stored under `path` (exact match, after mapping "" and "/" to the
/// entry page); null when the table has none.
[[nodiscard]] const PackedAsset* find_asset(std::string_view path);

/// A decompressed file and its media type.
struct ServedAsset {
  std::string bytes;
  std::string_view mime;
};

/// `find_asset` + brotli decompression. Fails with a sentence naming the path
/// when there is no such file or its bytes do not decompress (at most
/// `kMaxAssetBytes` are produced).
[[nodiscard]] std::expected<ServedAsset, std::string> serve_asset(std::string_view path);

/// Decompresses brotli bytes, refusing output longer than `limit`.
[[nodiscard]] std::expected<std::string, std::string> brotli_decompress(
    std::span<const unsigned char> packed, std::size_t limit);

/// No page file comes close; a corrupt table must not grow without bound.
inline constexpr std::size_t kMaxAssetBytes = std::size_t{64} << 20;

/// The media type for a path's extension ("text/html; charset=utf-8", ...);
/// "application/octet-stream" for unknown ones.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

}  // namespace nightloom::shell
