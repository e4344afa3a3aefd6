#pragma once
// The settings string: KEY=VALUE fields joined by "|", applied to the plugin's fields.
#include "plugin/PluginFields.h"
#include <cstdint>
#include <optional>
#include <string_view>

// Applies every field of the settings string in order; unknown keys are ignored and the last
// field of a key wins. Never fails. A null pointer counts as the empty string.
void ApplySettings(TPluginFields& fields, const char* settings);

// The integer conversion of the interval: leading spaces, an optional sign, then decimal digits
// or a hexadecimal number introduced by "$", "x", "X", "0x" or "0X". Anything else, an empty
// text, or a number outside the signed 32-bit range gives no value.
std::optional<int32_t> ParseInteger(std::string_view text);
