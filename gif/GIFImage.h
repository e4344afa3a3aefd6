#pragma once
// The GIF reader: the graphic class TGIFImage and its object model (header, frames, extensions,
// colour tables), the block stream, the LZW decoder and the frame bitmaps with their masks and
// palettes. Loading and decoding are GDI-free and build everywhere; bitmaps, masks, palettes and
// drawing exist only on Windows (GIFFrameBitmap_win32.cpp, GIFDraw_win32.cpp).
//
// The one header users include. Its parts, each by concern:
#include "gif/GIFBlocks.h" // module routines, items and lists, colour tables, header and trailer
#include "gif/GIFExtensions.h" // the extension blocks and their registries
#include "gif/GIFFrame.h" // one frame and the frame list
#include "gif/GIFGraphic.h" // the graphic TGIFImage
