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
    bool m_transparent = false;
    bool m_modified = false;
};
