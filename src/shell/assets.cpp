/*
 * Serves the page's embedded, Brotli-compressed assets by path. A request path becomes a table
 * key, the entry is decompressed into a string of its recorded size, and the key's extension picks
 * the content type. A missing or undecodable entry yields a plain-text 404.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quorlane::shell::assets {

const Entry* find(std::string_view key) {
  // Linear search over table(); entries with null data are skipped, so they can never be found or
  // served.
  for (const Entry& e : table())
    if (e.data && key == e.key) return &e;
  return nullptr;
}

std::optional<std::string> load(std::string_view key) {
  const Entry* e = find(key);
  if (!e) return std::nullopt;
  // The output is sized to the recorded unpacked size. A decode that fails, or that yields any
  // other length, counts as absent, so a corrupt entry reads like a missing one.
  std::string out(e->size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(e->packed_size, e->data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != e->size)
    return std::nullopt;
  return out;
}

std::string mime_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // Case-sensitive suffix match, so "/logo.PNG" falls through to the octet-stream default.
  for (auto& [ext, type] : types)
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

Response serve(std::string_view path) {
  // Both "/" and "" map to "/index.html"; every other path is used as the key exactly as given,
  // with no normalisation.
  std::string_view key = path == "/" || path.empty() ? std::string_view("/index.html") : path;
  auto body = load(key);
  if (!body) return Response{404, "text/plain; charset=utf-8", "not found"};
  return Response{200, mime_type(key), std::move(*body)};
}

}  // namespace quorlane::shell::assets
