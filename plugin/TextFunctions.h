#pragma once
// Text helpers shared by the settings parser, the editor support and the paint: fields of a
// separated text, and a case-insensitive lookup in a list of names. Texts are single-byte; only
// the letters a to z are ever folded, so the results do not depend on the system's locale.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// a to z become A to Z; every other byte stays as it is.
std::string UpperCaseAscii(std::string_view text);
// Byte by byte with a to z folded onto A to Z; texts of different lengths are never equal.
bool SameTextAscii(std::string_view a, std::string_view b);

// 0 for the empty text, else 1 plus the number of positions where the separator occurs
// (occurrences may overlap; an empty separator occurs at every position).
int32_t CountFields(std::string_view text, std::string_view separator, bool caseSensitive);
// The n-th field (from 1), cut from the unchanged text; empty when there is no such field.
std::string ExtractField(std::string_view text, int32_t n, std::string_view separator, bool caseSensitive);
// The index of the first entry that equals the name case-insensitively (the entry trimmed of
// bytes up to 32 at both ends, the name as it is), or -1. With prefixRule on, an entry holding
// "*" compares only the characters before it.
int32_t IndexOfName(std::string_view name, std::span<const std::string_view> list, bool prefixRule);
