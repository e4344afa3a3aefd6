/*
 * Folds, compares, splits and looks up single-byte texts. CountFields and ExtractField test every
 * position with OccursAt, and search upper-cased copies when case does not matter. Folding never
 * changes a length, so a position found in the copy also holds in the original, from which the
 * field is cut.
 */
#include "plugin/TextFunctions.h"

namespace {

constexpr char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the separator occurs in text at offset p (0-based). Near the end of the text fewer
// characters remain than the separator holds, and there is no match.
bool OccursAt(std::string_view text, size_t p, std::string_view separator)
{
    return text.size() - p >= separator.size() && text.compare(p, separator.size(), separator) == 0;
}

std::string_view TrimControlsAndBlanks(std::string_view text)
{
    // The cast matters where char is signed: bytes from 128 up would be negative there and be
    // trimmed as blanks.
    auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string UpperCaseAscii(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = UpperAscii(c);
    return result;
}

bool SameTextAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    }
    return true;
}

int32_t CountFields(std::string_view text, std::string_view separator, bool caseSensitive)
{
    if (text.empty())
        return 0;
    // Declared outside the block because the views are pointed at these strings and used after it.
    std::string foldedText;
    std::string foldedSeparator;
    if (!caseSensitive) {
        foldedText = UpperCaseAscii(text);
        foldedSeparator = UpperCaseAscii(separator);
        text = foldedText;
        separator = foldedSeparator;
    }
    int32_t count = 1;
    // Moving one byte at a time lets matches overlap: "aaa" with separator "aa" matches at 0 and 1
    // and counts 3.
    for (size_t p = 0; p < text.size(); ++p) {
        if (OccursAt(text, p, separator))
            ++count;
    }
    return count;
}

std::string ExtractField(std::string_view text, int32_t n, std::string_view separator, bool caseSensitive)
{
    // Field numbers start at 1; there is nothing before the first field.
    if (n < 1 || n > CountFields(text, separator, caseSensitive) || text.empty())
        return {};
    std::string foldedText;
    std::string foldedSeparator;
    std::string_view search = text;
    if (!caseSensitive) {
        foldedText = UpperCaseAscii(text);
        foldedSeparator = UpperCaseAscii(separator);
        search = foldedText;
        separator = foldedSeparator;
    }
    // A leading separator would set stop to 0 below, which reads as not found, and the whole text
    // would come back.
    if (n == 1 && OccursAt(search, 0, separator))
        return {};

    // Positions are 1-based here: start is the first character of the field, stop its last;
    // 0 means not found yet.
    size_t start = n == 1 ? 1 : 0;
    size_t stop = 0;
    // k is the number of the field that follows the separators seen so far. For field 2 of
    // "a|bc|d", the bar at 2 sets start to 3 and the bar at 5 sets stop to 4, which cuts "bc".
    int64_t k = 1;
    for (size_t p = 1; p <= search.size(); ++p) {
        if (!OccursAt(search, p - 1, separator))
            continue;
        ++k;
        if (k == n)
            start = p + separator.size();
        if (k == n + 1)
            stop = p - 1;
    }
    // The last field has no separator after it and runs to the end of the text.
    if (start != 0 && stop == 0)
        stop = text.size();
    // Field 2 of "a||b" has start 3 and stop 2, and field 2 of "a|" starts past the end; both are
    // empty.
    if (start == 0 || stop < start || start > text.size())
        return {};
    return std::string(text.substr(start - 1, stop - start + 1));
}

int32_t IndexOfName(std::string_view name, std::span<const std::string_view> list, bool prefixRule)
{
    // The first match wins, so of duplicate entries the lowest index is returned.
    for (size_t i = 0; i < list.size(); ++i) {
        std::string_view a = name;
        std::string_view b = TrimControlsAndBlanks(list[i]);
        if (prefixRule) {
            size_t star = list[i].find('*');
            if (star != std::string_view::npos) {
                a = a.substr(0, star);
                b = b.substr(0, star);
            }
        }
        if (SameTextAscii(a, b))
            return static_cast<int32_t>(i);
    }
    return -1;
}
