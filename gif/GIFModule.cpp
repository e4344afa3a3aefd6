// Module start-up and shut-down of the GIF reader.
#include "gif/GIFImage.h"
#include "platform/Picture.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace {
// Stays zero until GIFModuleInitialize runs, and also when the registration fails.
UINT ClipboardFormat = 0;
}

void GIFModuleInitialize()
{
    TPicture::RegisterFileFormat("GIF", "GIF Image", &CreateGraphic<TGIFImage>);
#ifdef _WIN32
    ClipboardFormat = RegisterClipboardFormatA("GIF Image");
    if (HDC screen = GetDC(nullptr)) {
        // Colour depth is bits per plane times planes: 8 x 1 counts as low colour, 32 x 1 does
        // not. Without a screen DC the flag keeps its earlier value.
        LowColorDisplay = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES) <= 8;
        ReleaseDC(nullptr, screen);
    }
#endif
}

void GIFModuleFinalize()
{
    FreeExtensionRegistries();
    FreeKeptPixelBuffers();
    TPicture::UnregisterGraphicClass(&CreateGraphic<TGIFImage>);
}

uint32_t GIFClipboardFormat()
{
    return ClipboardFormat;
}
