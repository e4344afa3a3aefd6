// The points where the reader meets the animation painter. Until the painter exists no painter is
// ever started, so there is nothing to halt or stop.
#include "gif/GIFImage.h"

void TGIFImage::HaltAllPainters() { }
void TGIFImage::HaltActivePainter() { }
void TGIFImage::StopActivePainter() { }
