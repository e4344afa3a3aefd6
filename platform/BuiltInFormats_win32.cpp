#include "platform/Bitmap.h"
#include "platform/Icon.h"
#include "platform/Picture.h"

// The platform's own picture classes, in the order the registry lists them. The format readers
// (metafiles, JPEG and the rest) register theirs at module start-up, after these.
void RegisterBuiltInFileFormats(std::vector<TFileFormat>& formats)
{
    formats.push_back({ "ico", "Icons", &CreateGraphic<TIcon> });
    formats.push_back({ "bmp", "Bitmaps", &CreateGraphic<TBitmap> });
}
