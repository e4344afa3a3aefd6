/*
 * Notifies of picture changes and wraps files in streams, which the subclass's own stream methods
 * then read or write.
 */
#include "platform/Graphic.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"

void TGraphic::Changed()
{
    // Set before the callback, so OnChange already sees Modified() true.
    m_modified = true;
    if (OnChange)
        OnChange(*this);
}

void TGraphic::SetTransparent(bool value)
{
    if (value == m_transparent)
        return;
    m_transparent = value;
    Changed();
}

void TGraphic::LoadFromFile(const std::string& fileName)
{
    TFileStream stream(fileName, TFileMode::OpenReadDenyWrite);
    LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::string& fileName)
{
    TFileStream stream(fileName, TFileMode::Create);
    SaveToStream(stream);
}
