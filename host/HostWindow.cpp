// The live window: the plugin paints the client area on a timer, as Dialtop 2 does.
#include "host/ImageWriter.h"
#include "host/PluginHost.h"
#include "platform/DibHeader.h"
#include "platform/GdiHandles.h"
#include "plugin/DT2VISInterface.h"
#include <objbase.h>
#include <string>

namespace {

constexpr UINT_PTR PaintTimer = 1;
constexpr UINT_PTR CloseTimer = 2;

// Lives on the stack of RunWindowWithPlugin and is reached from WindowProc through the window's
// user data. ShotError carries the result of the screenshot out of the message loop; Plugin is
// borrowed.
struct TWindowState {
    IDT2VisPlugin* Plugin = nullptr;
    std::string ShotFile;
    std::string ShotError;
};

// What the window shows, read back from its DC.
std::string SaveClientArea(HWND window, const std::string& fileName)
{
    RECT client;
    GetClientRect(window, &client);
    THostImage image;
    image.Width = client.right;
    image.Height = client.bottom;
    if (image.Width <= 0 || image.Height <= 0)
        return "the window has no client area";
    // A DC from GetDC goes back through ReleaseDC, not DeleteDC; the destructor does this on the
    // early returns too.
    struct TWindowDC {
        HWND Window;
        HDC DC;
        ~TWindowDC() { ReleaseDC(Window, DC); }
    } windowDC { window, GetDC(window) };
    TMemoryDC memoryDC(CreateCompatibleDC(windowDC.DC));
    if (!windowDC.DC || !memoryDC)
        return "cannot read the window back: no device context";
    // The negative height asks for top-down rows, the order THostImage needs. At 32 bits a pixel
    // the rows have no padding, so one running index can cover the whole image below.
    const BITMAPINFO info = BitmapInfo(image.Width, -image.Height, 32);
    void* bits = nullptr;
    TBitmapHandle bitmap(CreateDIBSection(memoryDC.Get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || !bits)
        return "cannot read the window back: no bitmap of " + std::to_string(image.Width) + " x "
            + std::to_string(image.Height);
    TSelectObject select(memoryDC.Get(), bitmap.Get());
    BitBlt(memoryDC.Get(), 0, 0, image.Width, image.Height, windowDC.DC, 0, 0, SRCCOPY);
    // GDI may batch the BitBlt; the flush completes it before the bits are read directly.
    GdiFlush();
    image.Rgb.resize(static_cast<size_t>(image.Width) * image.Height * 3);
    const auto* pixels = static_cast<const uint8_t*>(bits);
    // DIB pixels are stored as B, G, R and an unused byte: for i = 1, bytes 6, 5 and 4 become R, G
    // and B.
    for (size_t i = 0; i < static_cast<size_t>(image.Width) * image.Height; ++i) {
        image.Rgb[i * 3] = pixels[i * 4 + 2];
        image.Rgb[i * 3 + 1] = pixels[i * 4 + 1];
        image.Rgb[i * 3 + 2] = pixels[i * 4];
    }
    return WriteHostImage(fileName, image);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null for the messages sent while CreateWindow is still running, because the user data is set
    // after it returns; hence the checks below.
    auto* state = reinterpret_cast<TWindowState*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case WM_TIMER:
        if (wParam == CloseTimer) {
            if (state && !state->ShotFile.empty()) {
                // Paint once more, then read back what the window shows.
                RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
                state->ShotError = SaveClientArea(window, state->ShotFile);
            }
            DestroyWindow(window);
        } else
            InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        if (state && state->Plugin) {
            RECT client;
            GetClientRect(window, &client);
            // The DC is good only until EndPaint, so the plugin gets a new one on each paint,
            // along with the current client size in case the window was resized.
            state->Plugin->SetDC(dc);
            state->Plugin->SetBounds(0, 0, client.right, client.bottom);
            state->Plugin->Paint();
        }
        EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

// Returns the error text of the window or the screenshot, empty on success. The caller keeps
// ownership of the plugin, which must stay alive until the loop has ended.
std::string RunWindowWithPlugin(const THostOptions& options, IDT2VisPlugin* plugin)
{
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.lpszClassName = "DT2HostWindow";
    RegisterClassA(&windowClass);

    // The options give the client area. AdjustWindowRect enlarges it by the border and caption and
    // can make left and top negative, so the window size is taken from the differences.
    RECT frame = { 0, 0, options.Width > 0 ? options.Width : 320, options.Height > 0 ? options.Height : 240 };
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = CreateWindowA("DT2HostWindow", "Dialtop 2 - Images", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
        CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (!window)
        return "cannot create the window (is there a display?)";
    TWindowState state;
    state.Plugin = plugin;
    state.ShotFile = options.OutFile;
    // Must precede ShowWindow and the timers, or the first paints would find no plugin.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));

    HDC dc = GetDC(window);
    plugin->Initialize(dc);
    ReleaseDC(window, dc);
    plugin->SetSettings(options.Settings.c_str());
    ShowWindow(window, SW_SHOW);
    SetTimer(window, PaintTimer, options.IntervalMs > 0 ? options.IntervalMs : 1000, nullptr);
    // Without a positive Seconds the window stays until the user closes it, and no screenshot is
    // taken, since that happens only on the close timer.
    if (options.Seconds > 0)
        SetTimer(window, CloseTimer, static_cast<UINT>(options.Seconds * 1000), nullptr);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // After WM_QUIT the window is already destroyed, so no further paint can reach the finalized
    // plugin.
    plugin->Finalize();
    UnregisterClassA("DT2HostWindow", instance);
    return state.ShotError;
}
