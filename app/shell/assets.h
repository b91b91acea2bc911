// The web page's files, embedded in the program at build time and stored
// compressed with Brotli. A generated source defines each table; this header
// is what the shell and the tests read them through.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenro::shell {

struct Asset {
  std::string_view path;            // with a leading slash: "/index.html"
  const unsigned char* data;        // Brotli stream
  std::size_t size;                 // bytes of the Brotli stream
  std::size_t original_size;        // bytes once decompressed
};

// One set of embedded files and the SHA-256 digests of its script files, each
// in the policy's source form "'sha256-<base64>'", sorted by that text.
struct AssetTable {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_digests;
};

// The program's own web page (app/ui), generated at build time from the files
// that exist there.
const AssetTable& ui_assets();

// The entry stored under `path`, or none.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// The decompressed bytes of the file under `path`. None when there is no such
// file or its stream does not decompress to exactly its recorded size: a
// damaged asset is served as missing.
std::optional<std::string> load_asset(const AssetTable& table, std::string_view path);

// The media type served for a path, from its extension
// ("text/html; charset=utf-8", "text/javascript; charset=utf-8", "image/png",
// ...); "application/octet-stream" for anything unknown.
std::string_view media_type(std::string_view path);

// The policy header value for a page: `policy` with the digests added to its
// script-src directive (one is created after default-src when the policy has
// none). With no digests the policy is returned unchanged.
std::string policy_with_digests(std::string_view policy,
                                std::span<const std::string_view> digests);

}  // namespace fenro::shell
