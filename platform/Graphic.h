#pragma once
// The abstract picture class that every picture format derives from, and the small value types
// that drawing passes around.
#include "platform/WinTypes.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TCanvas;
class TStream;

// Colour value 0x00BBGGRR; a high byte with its top bit set is a system colour.
using TColor = uint32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
    int32_t Width() const { return Right - Left; }
    int32_t Height() const { return Bottom - Top; }
    bool operator==(const TRect&) const = default;
};

enum class TProgressStage { Starting, Running, Ending };

// Where a picture will be drawn, told to it before it loads so that a large picture need not be
// decoded at its full size: Place gives the rectangle a picture of gw x gh is drawn into in a frame
// of Width x Height (the fit mode's geometry). Without Place the picture may be drawn anywhere at
// any size, and is decoded whole.
using TPlacement = TRect (*)(int32_t gw, int32_t gh, int32_t W, int32_t H);
struct TDecodeTarget {
    TPlacement Place = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    bool operator==(const TDecodeTarget&) const = default;
};

// What of a gw x gh picture is decoded: Window, a part of the picture in its own pixels, held at
// Width x Height (each at most the window's side). The whole picture at its own size is a full
// decode.
struct TDecodedPart {
    TRect Window;
    int32_t Width = 0;
    int32_t Height = 0;
    bool operator==(const TDecodedPart&) const = default;
    bool Cropped(int32_t gw, int32_t gh) const { return Window != TRect { 0, 0, gw, gh }; }
    bool Reduced() const { return Width < Window.Width() || Height < Window.Height(); }
};

// The whole of a gw x gh picture at its own size.
inline TDecodedPart WholePart(int32_t gw, int32_t gh)
{
    return { { 0, 0, gw, gh }, gw, gh };
}

// The least a gw x gh picture drawn into `drawn`, of which `visible` shows, must decode to look
// as it does fully decoded. Each side is taken on its own: one drawn smaller than the picture's
// is decoded whole at the drawn length (an area shrink needs every source pixel, and a picture is
// never decoded larger than it is); one drawn at the picture's own length keeps only the columns
// or rows that show, at their own size; one drawn larger is decoded whole.
TDecodedPart PartForDrawing(int32_t gw, int32_t gh, const TRect& drawn, const TRect& visible);
// The same for a target: the picture drawn where Place puts it, the frame visible. Without Place
// (or without a frame) the whole picture.
TDecodedPart PartToDecode(const TDecodeTarget& target, int32_t gw, int32_t gh);
// Whether pixels decoded as `have` draw `need` as well as a decode of `need` would: they hold its
// window, at least as finely on each side.
bool PartServes(const TDecodedPart& have, const TDecodedPart& need);
// Where the window's pixels go when the whole gw x gh picture is drawn into rect.
TRect WindowDestination(const TDecodedPart& part, int32_t gw, int32_t gh, const TRect& rect);

class TGraphic;
// A class reference: creates an empty graphic of one class. Two references are the same class
// exactly when the pointers are equal.
using TGraphicClass = std::unique_ptr<TGraphic> (*)();

template <typename T> std::unique_ptr<TGraphic> CreateGraphic()
{
    return std::make_unique<T>();
}

class TGraphic {
public:
    TGraphic() = default;
    virtual ~TGraphic() = default;
    TGraphic(const TGraphic&) = delete;
    TGraphic& operator=(const TGraphic&) = delete;

    // Marks the graphic modified and fires OnChange.
    virtual void Changed();
    // Paints the picture into the canvas so that it fills rect (see each class for exceptions).
    virtual void Draw(TCanvas& canvas, const TRect& rect) = 0;
    virtual bool GetEmpty() const = 0;
    virtual int32_t GetHeight() const = 0;
    virtual HPALETTE GetPalette() const { return nullptr; }
    virtual bool GetTransparent() const { return m_transparent; }
    virtual int32_t GetWidth() const = 0;
    virtual void SetHeight(int32_t value) = 0;
    virtual void SetPalette(HPALETTE) { }
    virtual void SetTransparent(bool value);
    virtual void SetWidth(int32_t value) = 0;
    // Opens the file for reading with writing by others denied, and reads it.
    virtual void LoadFromFile(const std::string& fileName);
    virtual void SaveToFile(const std::string& fileName);
    virtual void LoadFromStream(TStream& stream) = 0;
    virtual void SaveToStream(TStream& stream) = 0;

    // Told before loading, and kept: where the picture will be drawn. A picture may then decode
    // only what that drawing needs; GetWidth and GetHeight still give its own size.
    void SetDecodeTarget(const TDecodeTarget& target) { m_decodeTarget = target; }
    const TDecodeTarget& DecodeTarget() const { return m_decodeTarget; }
    // Whether the pixels the picture holds draw for the target as a fresh load for it would; when
    // not, its owner loads the file again. A picture that decodes whole serves every target.
    virtual bool ServesTarget(const TDecodeTarget&) const { return true; }

    bool Modified() const { return m_modified; }
    void SetModified(bool value) { m_modified = value; }

    // Progress of long operations ("Loading...", "Rendering...").
    std::function<void(TGraphic& sender, TProgressStage stage, uint8_t percent, bool redrawNow, const TRect& rect,
        const std::string& message)>
        OnProgress;
    std::function<void(TGraphic& sender)> OnChange;

protected:
    void Progress(TProgressStage stage, uint8_t percent, bool redrawNow, const TRect& rect, const std::string& message)
    {
        if (OnProgress)
            OnProgress(*this, stage, percent, redrawNow, rect, message);
    }

private:
    TDecodeTarget m_decodeTarget;
    bool m_transparent = false;
    bool m_modified = false;
};
