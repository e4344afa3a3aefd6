#pragma once
#include <cstdint>
#include <string>

// The system's own message text for an error code, without the trailing line break.
std::string SystemErrorMessage(uint32_t code);
// Raises EOutOfResources with the system's text for GetLastError() when result is false/null.
void CheckGDIResult(bool ok);
