#pragma once
// The plugin host: loading the plugin module, creating the object through its class
// factory, and the commands of the host stand-in.
#include <cstdint>
#include <string>
#include <windows.h>

struct THostOptions {
    std::string DllPath;
    std::string Settings;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t CanvasWidth = 0; // 0: the rectangle plus its offset
    int32_t CanvasHeight = 0;
    COLORREF Fill = 0;
    bool HasFill = false;
    int Paints = 1;
    std::string OutFile;
    int IntervalMs = 1000;
    double Seconds = 0; // window: 0 runs until closed
};

// Each returns an error text, or the empty text on success.
std::string RunInfo(const THostOptions& options);
std::string RunRegister(const THostOptions& options, bool registering);
std::string RunRender(const THostOptions& options);
std::string RunWindow(const THostOptions& options);
std::string RunSamples(const std::string& folder);
