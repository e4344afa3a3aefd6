#pragma once
// The platform's metafile picture: Windows metafiles (placeable or plain) and enhanced
// metafiles, played by GDI. Windows only.
#include "platform/GdiHandles.h"
#include "platform/Graphic.h"
#include <vector>

// The pixels a metafile's records cover when it is played into a frame of the given size.
struct TDrawingExtent {
    int64_t Width = 0;
    int64_t Height = 0;
    int32_t FrameWidth = 1;
    int32_t FrameHeight = 1;
};

class TMetafile : public TGraphic {
public:
    TMetafile();
    ~TMetafile() override;

    // Plays the picture stretched into rect; nothing is drawn outside rect. Raises EInvalidGraphic
    // when rect would stretch the drawing beyond the size a picture may have.
    void Draw(TCanvas& canvas, const TRect& rect) override;
    bool GetEmpty() const override { return !m_metafile; }
    // The size in screen pixels: a placeable metafile's bounding box at its units per inch, an
    // enhanced metafile's frame, a plain metafile's drawing.
    int32_t GetWidth() const override { return m_width; }
    int32_t GetHeight() const override { return m_height; }
    void SetWidth(int32_t value) override;
    void SetHeight(int32_t value) override;
    // Reads an enhanced metafile, a placeable metafile (with its 22-byte header) or a plain
    // Windows metafile; the kind comes from the content. A picture, or a drawing of its records,
    // wider or higher than 65536 pixels, or larger than one picture may be as a 32-bit bitmap, is
    // refused.
    void LoadFromStream(TStream& stream) override;
    // Writes the file as it was read.
    void SaveToStream(TStream& stream) override;

    // True for an enhanced metafile; a Windows metafile is played through its enhanced form.
    bool Enhanced() const { return m_enhanced; }
    HENHMETAFILE Handle() const { return m_metafile.Get(); }
    // What the records draw, measured by playing them when the picture was loaded.
    const TDrawingExtent& Drawing() const { return m_drawing; }

private:
    TEnhMetafileHandle m_metafile;
    std::vector<uint8_t> m_data;
    bool m_enhanced = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    // What the records draw (frame included) when played at the size the picture had when loaded:
    // how far a drawing reaches beyond its target grows with the target.
    TDrawingExtent m_drawing;
};

// Registers "wmf" as "Metafiles" and "emf" as "Enhanced Metafiles" (module load), and removes them
// again (unload).
void MetafileModuleInitialize();
void MetafileModuleFinalize();
