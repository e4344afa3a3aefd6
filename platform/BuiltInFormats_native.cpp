#include "platform/Picture.h"

// Natively there are no platform picture classes: the registry starts empty.
void RegisterBuiltInFileFormats(std::vector<TFileFormat>&) { }
