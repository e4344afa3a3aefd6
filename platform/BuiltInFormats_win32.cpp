#include "platform/Bitmap.h"
#include "platform/Icon.h"
#include "platform/Metafile.h"
#include "platform/Picture.h"

// The platform's own picture classes, in the order the registry lists them.
void RegisterBuiltInFileFormats(std::vector<TFileFormat>& formats)
{
    formats.push_back({ "wmf", "Metafiles", &CreateGraphic<TMetafile> });
    formats.push_back({ "emf", "Enhanced Metafiles", &CreateGraphic<TMetafile> });
    formats.push_back({ "ico", "Icons", &CreateGraphic<TIcon> });
    formats.push_back({ "bmp", "Bitmaps", &CreateGraphic<TBitmap> });
}
