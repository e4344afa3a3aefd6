// Records the gallery's metafile samples through GDI: an enhanced metafile and a placeable
// Windows metafile of the same little scene.
#include "host/PluginHost.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Works in the 100 x 64 logical units that both recordings share. Each brush or pen is swapped out
// before it is deleted, since GDI does not delete an object still selected into a DC. The white
// pen comes last, so the ellipse and the polygon are outlined with the DC's own pen.
void DrawScene(HDC dc)
{
    HBRUSH sky = CreateSolidBrush(RGB(90, 120, 200));
    RECT all = { 0, 0, 100, 64 };
    FillRect(dc, &all, sky);
    DeleteObject(sky);
    HBRUSH sun = CreateSolidBrush(RGB(255, 220, 60));
    HGDIOBJ old = SelectObject(dc, sun);
    Ellipse(dc, 60, 8, 84, 32);
    SelectObject(dc, old);
    DeleteObject(sun);
    HBRUSH grass = CreateSolidBrush(RGB(30, 110, 50));
    old = SelectObject(dc, grass);
    const POINT hill[] = { { 0, 64 }, { 0, 44 }, { 30, 36 }, { 60, 46 }, { 100, 38 }, { 100, 64 } };
    Polygon(dc, hill, 6);
    SelectObject(dc, old);
    DeleteObject(grass);
    HPEN pen = CreatePen(PS_SOLID, 2, RGB(255, 255, 255));
    old = SelectObject(dc, pen);
    MoveToEx(dc, 10, 10, nullptr);
    LineTo(dc, 40, 25);
    SelectObject(dc, old);
    DeleteObject(pen);
}

// Low byte first, as the placeable header requires: 0xCDD7 goes out as D7 CD.
void Put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

} // namespace

std::string RunSamples(const std::string& folder)
{
    const std::string emf = folder + "\\sample.emf";
    const std::string wmf = folder + "\\sample.wmf";

    // EMF frame rectangles are in 0.01 mm: 100 x 64 pixels at 96 dpi.
    const RECT frame = { 0, 0, 100 * 2540 / 96, 64 * 2540 / 96 };
    // The frame works out to 2645 x 1693; with a null reference DC, GDI takes the display as the
    // reference device.
    HDC recorder = CreateEnhMetaFileA(nullptr, emf.c_str(), &frame, "DT2Vis_Images sample\0\0");
    if (!recorder)
        return "cannot record " + emf;
    DrawScene(recorder);
    // Closing completes the file on disk; deleting the handle afterwards leaves that file in
    // place.
    DeleteEnhMetaFile(CloseEnhMetaFile(recorder));

    HDC plain = CreateMetaFileA(nullptr);
    if (!plain)
        return "cannot record a metafile";
    SetWindowOrgEx(plain, 0, 0, nullptr);
    SetWindowExtEx(plain, 100, 64, nullptr);
    DrawScene(plain);
    HMETAFILE metafile = CloseMetaFile(plain);
    // With a null buffer the call just returns the byte count. The copy below has to happen before
    // the metafile is deleted.
    const UINT size = GetMetaFileBitsEx(metafile, 0, nullptr);
    std::vector<uint8_t> bits(size);
    GetMetaFileBitsEx(metafile, size, bits.data());
    DeleteMetaFile(metafile);

    // The placeable header: key, handle, bounds in logical units, units per inch, checksum.
    std::vector<uint8_t> header;
    Put16(header, 0xCDD7);
    Put16(header, 0x9AC6);
    for (uint16_t word : { uint16_t(0), uint16_t(0), uint16_t(0), uint16_t(100), uint16_t(64), uint16_t(96) })
        Put16(header, word);
    Put16(header, 0);
    Put16(header, 0);
    // XOR of the ten words so far: 0xCDD7 ^ 0x9AC6 is 0x5711, and 100, 64 and 96 turn that into
    // 0x5755.
    uint16_t checksum = 0;
    for (size_t i = 0; i < header.size(); i += 2)
        checksum ^= static_cast<uint16_t>(header[i] | (header[i + 1] << 8));
    Put16(header, checksum);

    FILE* file = std::fopen(wmf.c_str(), "wb");
    if (!file)
        return "cannot create " + wmf;
    const bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size()
        && std::fwrite(bits.data(), 1, bits.size(), file) == bits.size();
    // fclose stands first in the condition so that the file is closed even after a failed write;
    // it also reports errors from flushing buffered data.
    if (std::fclose(file) != 0 || !written)
        return "cannot write " + wmf;
    std::printf("%s\n%s\n", emf.c_str(), wmf.c_str());
    return {};
}
