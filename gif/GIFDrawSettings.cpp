/*
 * Copies an image's drawing options and playback callbacks from another image; frames, cached
 * bitmaps and a running painter stay as they are.
 */
#include "gif/GIFImage.h"

void TGIFImage::AssignDrawSettings(const TGIFImage& source)
{
    DrawFlags = source.DrawFlags;
    PainterPriority = source.PainterPriority;
    BackdropColor = source.BackdropColor;
    PinnedFrame = source.PinnedFrame;
    OnPlayStart = source.OnPlayStart;
    OnFrameShow = source.OnFrameShow;
    OnFrameShown = source.OnFrameShown;
    OnPassRestart = source.OnPassRestart;
    OnPlayEnd = source.OnPlayEnd;
}
