// The points where the reader meets the animation painter. Painting needs GDI, so natively no
// painter is ever started and there is nothing to halt, stop or detach.
#include "gif/GIFImage.h"

void TGIFImage::HaltAllPainters() { }
void TGIFImage::HaltActivePainter() { }
void TGIFImage::StopActivePainter() { }
void TGIFImage::DetachPainters() { }
