#pragma once
// Small GIF files for the drawing and painter tests: a given palette, frames with their graphic
// control and looping extensions. The LZW side is the GIF reader tests' encoder.
#include "tests/gif/GifBuilder.h"
#include <optional>

struct TTestFrame {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    std::vector<uint8_t> Pixels; // Width x Height indices, top row first
    bool Control = true; // write a graphic control extension
    int Disposal = 0;
    int Delay = 0;
    int Transparent = -1;
    std::optional<int> LoopCount; // a looping extension in front of this frame
};

struct TTestGif {
    int Width = 0, Height = 0;
    std::vector<uint8_t> GlobalColors; // red, green, blue; padded to a power of two
    int Background = 0;
    std::vector<TTestFrame> Frames;
};

inline std::vector<uint8_t> EncodeGif(const TTestGif& gif)
{
    gifbuild::GifBuilder out;
    out.Raw({ 'G', 'I', 'F', '8', '9', 'a' }).Word(gif.Width).Word(gif.Height);
    const int colors = static_cast<int>(gif.GlobalColors.size() / 3);
    const int bits = gifbuild::TableBits(colors > 0 ? colors : 2);
    out.Raw({ static_cast<uint8_t>(colors > 0 ? 0x80 | (bits - 1) : 0), static_cast<uint8_t>(gif.Background), 0 });
    if (colors > 0) {
        out.Raw(gif.GlobalColors);
        out.Raw(std::vector<uint8_t>(3 * ((1 << bits) - colors), 0));
    }
    for (const TTestFrame& frame : gif.Frames) {
        if (frame.LoopCount) {
            const int count = *frame.LoopCount;
            out.Application("NETSCAPE2.0", { { 1, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8) } });
        }
        if (frame.Control)
            out.Control(
                frame.Disposal, frame.Delay, frame.Transparent >= 0, frame.Transparent >= 0 ? frame.Transparent : 0);
        gifbuild::ImageOptions options;
        options.Left = frame.Left;
        options.Top = frame.Top;
        options.Lzw.MinCodeSize = bits < 2 ? 2 : bits;
        out.Image(frame.Width, frame.Height, frame.Pixels, options);
    }
    out.Trailer();
    return out.Bytes;
}

// A frame of one colour index.
inline TTestFrame SolidFrame(int left, int top, int width, int height, uint8_t index)
{
    TTestFrame frame;
    frame.Left = left;
    frame.Top = top;
    frame.Width = width;
    frame.Height = height;
    frame.Pixels.assign(static_cast<size_t>(width) * height, index);
    return frame;
}
