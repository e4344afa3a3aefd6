/*
 * Works out which part of a picture a drawing needs decoded and at what size, tells whether pixels
 * already held can serve another drawing, and maps a decoded window back into the drawn rectangle.
 * Width and height go through the same helper separately, so one side may be cropped while the
 * other is reduced. The base class's methods report changes and route file loading and saving
 * through the virtual stream methods.
 */
#include "platform/Graphic.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include <algorithm>

namespace {

struct TSpan {
    int32_t First = 0;
    int32_t End = 0;
    int32_t Decoded = 0;
};

// One side of PartForDrawing: the picture's length, where it is drawn, and what of that shows.
TSpan SpanForDrawing(int32_t length, int32_t drawnFirst, int32_t drawnEnd, int32_t visibleFirst, int32_t visibleEnd)
{
    // Widened first, since the difference of two 32-bit edges can overflow.
    const int64_t drawn = int64_t { drawnEnd } - drawnFirst;
    // The floor of 1 also covers an empty or reversed rectangle, whose drawn length is zero or
    // negative.
    if (drawn < length)
        return { 0, length, static_cast<int32_t>(std::max<int64_t>(drawn, 1)) };
    if (drawn > length)
        return { 0, length, length };
    // With length 100 drawn from -30 to 70 and 0 to 50 visible, the span is 30 to 80, decoded at
    // 50.
    const int64_t first = std::clamp<int64_t>(int64_t { visibleFirst } - drawnFirst, 0, length);
    const int64_t end = std::clamp<int64_t>(int64_t { visibleEnd } - drawnFirst, 0, length);
    // Nothing shows: one pixel keeps the picture drawable.
    if (end <= first)
        return { 0, 1, 1 };
    return { static_cast<int32_t>(first), static_cast<int32_t>(end), static_cast<int32_t>(end - first) };
}

int32_t ScaleCoordinate(int32_t at, int32_t length, int32_t drawn)
{
    // Multiplying before dividing keeps the precision, and at == length gives exactly drawn, so a
    // whole window fills its rectangle.
    return length <= 0 ? 0 : static_cast<int32_t>(int64_t { at } * drawn / length);
}

} // namespace

TDecodedPart PartForDrawing(int32_t gw, int32_t gh, const TRect& drawn, const TRect& visible)
{
    if (gw <= 0 || gh <= 0)
        return WholePart(gw, gh);
    const TSpan x = SpanForDrawing(gw, drawn.Left, drawn.Right, visible.Left, visible.Right);
    const TSpan y = SpanForDrawing(gh, drawn.Top, drawn.Bottom, visible.Top, visible.Bottom);
    return { { x.First, y.First, x.End, y.End }, x.Decoded, y.Decoded };
}

TDecodedPart PartToDecode(const TDecodeTarget& target, int32_t gw, int32_t gh)
{
    if (!target.Place || target.Width <= 0 || target.Height <= 0)
        return WholePart(gw, gh);
    return PartForDrawing(
        gw, gh, target.Place(gw, gh, target.Width, target.Height), TRect { 0, 0, target.Width, target.Height });
}

// Cross-multiplying avoids rounding: 50 pixels for a window of 100 cannot serve 30 for a window of
// 40, as 50 * 40 < 30 * 100.
bool PartServes(const TDecodedPart& have, const TDecodedPart& need)
{
    const TRect& h = have.Window;
    const TRect& n = need.Window;
    if (n.Left < h.Left || n.Top < h.Top || n.Right > h.Right || n.Bottom > h.Bottom)
        return false;
    // have.Width / h.Width() >= need.Width / n.Width(), and the same down.
    return int64_t { have.Width } * n.Width() >= int64_t { need.Width } * h.Width()
        && int64_t { have.Height } * n.Height() >= int64_t { need.Height } * h.Height();
}

TRect WindowDestination(const TDecodedPart& part, int32_t gw, int32_t gh, const TRect& rect)
{
    const int32_t w = rect.Width(), h = rect.Height();
    return { rect.Left + ScaleCoordinate(part.Window.Left, gw, w), rect.Top + ScaleCoordinate(part.Window.Top, gh, h),
        rect.Left + ScaleCoordinate(part.Window.Right, gw, w), rect.Top + ScaleCoordinate(part.Window.Bottom, gh, h) };
}

void TGraphic::Changed()
{
    // Set before the handler runs, so that it sees Modified() as true.
    m_modified = true;
    if (OnChange)
        OnChange(*this);
}

void TGraphic::SetTransparent(bool value)
{
    // Setting the same value again neither marks the graphic modified nor fires OnChange.
    if (value == m_transparent)
        return;
    m_transparent = value;
    Changed();
}

void TGraphic::LoadFromFile(const std::string& fileName)
{
    TFileStream stream(fileName, TFileMode::OpenReadDenyWrite);
    LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::string& fileName)
{
    TFileStream stream(fileName, TFileMode::Create);
    SaveToStream(stream);
}
