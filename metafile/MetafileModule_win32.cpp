/*
 * Registers one factory for both metafile extensions, as loading tells the kinds apart by content.
 */
#include "metafile/Metafile.h"
#include "platform/Picture.h"

void MetafileModuleInitialize()
{
    TPicture::RegisterFileFormat("wmf", "Metafiles", &CreateGraphic<TMetafile>);
    TPicture::RegisterFileFormat("emf", "Enhanced Metafiles", &CreateGraphic<TMetafile>);
}

void MetafileModuleFinalize()
{
    // One call covers both extensions because they share this factory.
    TPicture::UnregisterGraphicClass(&CreateGraphic<TMetafile>);
}
