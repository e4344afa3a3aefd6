#include <string>
#include <string_view>
#include <windows.h>

void SystemDebugLine(std::string_view text)
{
    // One call per line, ended as a line, so a viewer never joins two of them.
    std::string line = "DT2Vis_Images: ";
    line.append(text);
    line.push_back('\n');
    OutputDebugStringA(line.c_str());
}
