#pragma once
// The platform's icon picture (ICO files). Windows only.
#include "platform/GdiHandles.h"
#include "platform/Graphic.h"
#include "platform/MemoryBudget.h"
#include <vector>

class TIcon : public TGraphic {
public:
    TIcon();
    ~TIcon() override;

    // Draws the image of the file whose size best fits rect, stretched into rect by the system's
    // icon drawing (mask and alpha included). Drawn at a point, the icon shows at its own size.
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return m_images.empty(); }
    // The icon's own size: that of its largest image.
    int32_t GetWidth() const override;
    int32_t GetHeight() const override;
    // An icon's images have fixed sizes: raises EInvalidGraphicOperation.
    void SetWidth(int32_t value) override;
    void SetHeight(int32_t value) override;
    // Reads an ICO file: the directory and every image it lists (device-independent bitmaps with
    // an AND mask, or PNG data).
    void LoadFromStream(TStream& stream) override;
    // Writes the file as it was read.
    void SaveToStream(TStream& stream) override;

    int ImageCount() const { return static_cast<int>(m_images.size()); }
    // The image drawn into a rectangle of this size: the smallest image that covers it, else the
    // largest one; among images of one size the deepest.
    int ImageIndexFor(int32_t width, int32_t height) const;
    // The system icon of an image, made on first use; raises EInvalidGraphic when it cannot be made
    // or would take the icon past one picture's budget.
    HICON Handle(int index);

private:
    struct TImage {
        int32_t Width = 0;
        int32_t Height = 0;
        int BitCount = 0;
        uint32_t Offset = 0;
        uint32_t Size = 0;
        TIconHandle Icon;
    };
    std::vector<uint8_t> m_data;
    std::vector<TImage> m_images;
    int m_largest = 0;
    // The file's bytes and the system icons made from them.
    TMemoryBudget m_budget;
};
