/*
 * Checks the draw settings of a fresh TGIFImage, and that AssignDrawSettings takes over flags,
 * priority, backdrop, pinned frame and event handlers while the target keeps its own speed.
 */
#include "gif/GIFImage.h"
#include <gtest/gtest.h>

TEST(GifDrawSettings, DefaultsAndAssign)
{
    TGIFImage image;
    EXPECT_EQ(image.DrawFlags, 0x060F);
    EXPECT_EQ(image.PainterPriority, 3);
    EXPECT_EQ(image.SpeedPercent, 100);
    EXPECT_EQ(image.PinnedFrame, -1);
    EXPECT_EQ(image.BackdropColor, clNone);
    EXPECT_FALSE(image.DrawBusy);
    EXPECT_EQ(image.ActivePainter, nullptr);

    TGIFImage source;
    source.DrawFlags = dfTiled | dfMasked;
    source.PainterPriority = 1;
    source.BackdropColor = 0x00123456;
    source.PinnedFrame = 4;
    source.SpeedPercent = 250;
    int calls = 0;
    source.OnPlayStart = source.OnFrameShow = source.OnFrameShown = source.OnPassRestart = source.OnPlayEnd
        = [&](TGIFPainter&) { ++calls; };
    // Differs from both the default 100 and the source's 250, so the later check for 30 tells a
    // kept speed from one that was copied or reset.
    image.SpeedPercent = 30;
    image.AssignDrawSettings(source);
    EXPECT_EQ(image.DrawFlags, dfTiled | dfMasked);
    EXPECT_EQ(image.PainterPriority, 1);
    EXPECT_EQ(image.BackdropColor, 0x00123456u);
    EXPECT_EQ(image.PinnedFrame, 4);
    EXPECT_EQ(image.SpeedPercent, 30);
    for (const TGIFPainterEvent* handler :
        { &image.OnPlayStart, &image.OnFrameShow, &image.OnFrameShown, &image.OnPassRestart, &image.OnPlayEnd })
        EXPECT_TRUE(static_cast<bool>(*handler));
}
