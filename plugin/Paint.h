#pragma once
// The steps of a paint its files share, and the drawing that tests compare against drawing done
// the long way (Windows only).
#include "platform/Canvas.h"
#include "plugin/FitGeometry.h"
#include <string>

// The fit code of a Fit setting's text: Unknown for a text that names no fit mode.
TFitCode FitCode(const std::string& fit);

// Draws the graphic into a frame of W x H by the fit mode.
void DrawFitted(TCanvas& canvas, TGraphic* graphic, TFitCode fit, int32_t W, int32_t H);

// The Tile mode: the pixels of one copy at every multiple of the picture's size, column by column,
// clipped at the frame's edges. The picture is drawn once, over what the frame holds, and the
// drawn copy is doubled across and then down, so the cost follows the frame's area.
void DrawTiled(TCanvas& canvas, TGraphic* graphic, int32_t W, int32_t H);
