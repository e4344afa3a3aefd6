#pragma once
// What makes a server's answer a picture worth keeping, and how a URL appears in a reason line.
// Plain functions on bytes and texts, so they are checked without a server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Enough of a body's first bytes to tell every format the plugin reads (an EMF's signature lies
// at offset 40, its size at 48), and of its last bytes to see a PNG's closing chunk.
inline constexpr size_t PictureHeadBytes = 52;
inline constexpr size_t PictureTailBytes = 12;

// A status whose body is a whole picture: 2xx, but neither 204 (no body) nor 206 (a part).
bool IsWholePictureStatus(uint32_t status);

// Whether the bytes start as a file of a format the plugin reads: PNG, GIF, JPEG, WebP, BMP,
// ICO, a placeable WMF or an EMF. The cache file's extension does not matter: an error page
// saved as cat.png is still no picture.
bool StartsAsPicture(std::string_view head);

// Whether a body that starts as a picture (head: its first PictureHeadBytes bytes, tail: its last
// PictureTailBytes, size: all of it) also ends as one: a PNG with its IEND chunk, a GIF with its
// trailer, a JPEG with its end-of-image marker, and a WebP, BMP or EMF no shorter than the size
// its header gives. Icons and placeable metafiles carry no such mark and pass.
bool EndsAsPicture(std::string_view head, std::string_view tail, uint64_t size);

// A Content-Length value: decimal digits only, up to 2^64 - 1; no value for anything else.
std::optional<uint64_t> ParseContentLength(std::string_view text);

// The URL as a reason line shows it: any user:password@ (or user@) before the host is dropped.
std::string UrlWithoutCredentials(std::string_view url);
