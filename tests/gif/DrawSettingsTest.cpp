/*
 * Checks the drawing settings a new TGIFImage starts with, then which of them AssignDrawSettings
 * carries over from a second image, event handlers included. The source's priority, colour and
 * pinned frame differ from the defaults, so one left uncopied shows.
 */
#include "gif/GIFImage.h"
#include <gtest/gtest.h>
#include <string>
#include <utility>

TEST(GifDrawSettings, DefaultsAndAssign)
{
    TGIFImage image;
    EXPECT_EQ(image.DrawFlags, 0x060F);
    EXPECT_EQ(image.PainterPriority, 3);
    EXPECT_EQ(image.SpeedPercent, 100);
    EXPECT_EQ(image.PinnedFrame, -1);
    EXPECT_EQ(image.BackdropColor, clNone);
    EXPECT_FALSE(image.IsDrawing());
    EXPECT_EQ(image.CurrentPainter(), nullptr);

    TGIFImage source;
    source.DrawFlags = dfTiled | dfMasked;
    source.PainterPriority = 1;
    source.BackdropColor = 0x00123456;
    source.PinnedFrame = 4;
    source.SpeedPercent = 250;
    // Each handler says which event it was given for, so a handler copied into the wrong event
    // shows.
    struct TNamedHandler {
        const char* Event;
        void operator()(TGIFPainter&) const { }
    };
    source.OnPlayStart = TNamedHandler { "play start" };
    source.OnFrameShow = TNamedHandler { "frame show" };
    source.OnFrameShown = TNamedHandler { "frame shown" };
    source.OnPassRestart = TNamedHandler { "pass restart" };
    source.OnPlayEnd = TNamedHandler { "play end" };
    // The speed must survive the assignment: 30 is neither the default 100 nor the source's 250,
    // so the check below catches both a copy and a reset.
    image.SpeedPercent = 30;
    image.AssignDrawSettings(source);
    EXPECT_EQ(image.DrawFlags, dfTiled | dfMasked);
    EXPECT_EQ(image.PainterPriority, 1);
    EXPECT_EQ(image.BackdropColor, 0x00123456u);
    EXPECT_EQ(image.PinnedFrame, 4);
    EXPECT_EQ(image.SpeedPercent, 30);
    const std::pair<const TGIFPainterEvent*, std::string> copied[] = { { &image.OnPlayStart, "play start" },
        { &image.OnFrameShow, "frame show" }, { &image.OnFrameShown, "frame shown" },
        { &image.OnPassRestart, "pass restart" }, { &image.OnPlayEnd, "play end" } };
    for (const auto& [handler, event] : copied) {
        // target gives null unless the event holds exactly a TNamedHandler, so an event left empty
        // ends the test at the assertion, before named is dereferenced.
        const TNamedHandler* named = handler->target<TNamedHandler>();
        ASSERT_NE(named, nullptr) << event;
        EXPECT_EQ(named->Event, event);
    }
}
