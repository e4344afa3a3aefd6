/*
 * Supplies fixed texts as compile-time pointers to string literals; being inline, each is one
 * shared object across all translation units, needs no set-up before use, and must never be freed
 * or written through.
 */
#pragma once
// The message texts of the PNG reader, exactly as the user sees them.

namespace pnglang {

// Adjacent literals are joined with nothing between them, so the space before each closing quote
// is what separates the words across a split.
inline constexpr const char* InvalidFileHeader
    = "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an invalid "
      "header. This file may be corruped, try obtaining it again.";
inline constexpr const char* UnexpectedEnd
    = "This \"Portable Network Graphics\" image is invalid because the decoder found an unexpected end of the file.";
// The embedded CR LF puts the technical reason on its own line.
inline constexpr const char* IHDRNotFirst = "This \"Portable Network Graphics\" image is not supported or it might be "
                                            "invalid.\r\n(IHDR chunk is not the first)";
// PNG marks a chunk critical by a clear bit 5 (0x20) in its type's first byte: 'I' (0x49) is
// critical, 't' (0x74) is not.
inline constexpr const char* UnknownCriticalChunk
    = "This \"Portable Network Graphics\" image contains an unknown critical part which could not be decoded.";
inline constexpr const char* NoImageData = "This \"Portable Network Graphics\" image contains no data.";
inline constexpr const char* InvalidCRC
    = "This \"Portable Network Graphics\" image is not valid because it contains invalid pieces of data (crc error)";
inline constexpr const char* InvalidIHDR = "The \"Portable Network Graphics\" image could not be loaded because one of "
                                           "its main piece of data (ihdr) might be corrupted";
// The limit is spelled out in the text, so a change to the size check must be repeated here by
// hand. PNG itself allows larger dimensions, hence "not supported" rather than "invalid".
inline constexpr const char* SizeExceeds
    = "This \"Portable Network Graphics\" image is not supported because either it's width or height exceeds the "
      "maximum size, which is 65535 pixels length.";
inline constexpr const char* UnknownCompression = "This \"Portable Network Graphics\" image is encoded with an unknown "
                                                  "compression scheme which could not be decoded.";
inline constexpr const char* UnknownInterlace
    = "This \"Portable Network Graphics\" image uses an unknown interlace scheme which could not be decoded.";
inline constexpr const char* InvalidPalette = "The \"Portable Network Graphics\" image contains an invalid palette.";
inline constexpr const char* MissingMultipleIDAT
    = "This \"Portable Network Graphics\" image is invalid because it has missing image parts.";
// Ends with a label and a trailing space: the text is complete only once a description is
// appended.
inline constexpr const char* ZLIBError
    = "Could not decompress the image because it contains invalid compressed data.\r\n Description: ";
inline constexpr const char* NotCompatible = "The chunks must be compatible to be assigned.";
inline constexpr const char* UnknownPaletteEntry = "There is no such palette entry.";
inline constexpr const char* CannotResize
    = "The \"Portable Network Graphics\" image can not be resize by changing width and height properties. Try "
      "assigning the image from a bitmap.";
inline constexpr const char* HeaderNotPresent
    = "This operation is not valid because the current image contains no valid header.";
inline constexpr const char* OutMemory = "Some operation could not be performed because the system is out of "
                                         "resources. Close some windows and try again.";

} // namespace pnglang
