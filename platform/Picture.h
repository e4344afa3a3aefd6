#pragma once
// The picture container and the process-wide registry of file formats by extension.
#include "platform/Graphic.h"
#include "platform/Stream.h"
#include <memory>
#include <string>
#include <vector>

struct TFileFormat {
    std::string Extension; // lower-cased, without the point
    std::string Description;
    TGraphicClass GraphicClass = nullptr;
};

class TPicture {
public:
    TPicture() = default;
    ~TPicture() = default;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    // Adds an entry at the end; a second registration of an extension adds a second entry and the
    // newest one wins. The registry gets its built-in formats (ico, bmp) on first use.
    static void RegisterFileFormat(
        const std::string& extension, const std::string& description, TGraphicClass graphicClass);
    // Removes every entry whose class is graphicClass.
    static void UnregisterGraphicClass(TGraphicClass graphicClass);
    // The class registered for an extension (lower-cased, newest first), or null.
    static TGraphicClass FindGraphicClass(const std::string& extension);
    static std::vector<TFileFormat> FileFormats();
    // Drops the registry (module unload); the next use builds it anew.
    static void ReleaseFileFormats();

    // Chooses the class by the name's extension and loads the file. On any failure the previous
    // graphic stays and the error passes to the caller.
    void LoadFromFile(const std::string& fileName);
    // The same choice of class by the name's extension, reading from a stream that holds the
    // file's bytes (a caller that has read the file already). When that class refuses the bytes
    // and they begin with the signature of another registered format (PNG, GIF, JPEG, WebP, BMP),
    // that format loads them; when it refuses them too, the first class's failure passes on.
    void LoadFromStream(const std::string& fileName, TStream& stream);
    // The description of the format that the name's extension selects, or "unknown format".
    static std::string FormatName(const std::string& fileName);
    TGraphic* Graphic() const { return m_graphic.get(); }
    // Handed to every graphic the container loads, before it loads.
    void SetDecodeTarget(const TDecodeTarget& target) { m_decodeTarget = target; }
    const TDecodeTarget& DecodeTarget() const { return m_decodeTarget; }
    void SetGraphic(std::unique_ptr<TGraphic> graphic);
    int32_t Width() const { return m_graphic ? m_graphic->GetWidth() : 0; }
    int32_t Height() const { return m_graphic ? m_graphic->GetHeight() : 0; }

    std::function<void(TPicture& sender)> OnChange;

private:
    std::unique_ptr<TGraphic> m_graphic;
    TDecodeTarget m_decodeTarget;
};

// The extension of a file name: the text after the last ".", unless a "\" or ":" follows it.
std::string FileNameExtension(const std::string& fileName);
// Registers the built-in formats; set by the platform's picture classes (Windows only), so the
// loading code can be tested natively with its own registrations.
void RegisterBuiltInFileFormats(std::vector<TFileFormat>& formats);
