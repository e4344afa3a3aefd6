#pragma once
// The files of the regression folders (tests/regressions/AREA/), read by the naming rule of the
// folder's README: NAME.good.EXT must load and show; NAME.bad.EXT must fail at its load (or first
// draw) so that the fallback applies; NAME.draw.bad.EXT loads but fails at its first draw;
// NAME.empty.EXT loads and draws nothing, so the background shows.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace regressions {

struct TFile {
    std::filesystem::path Path;
    std::string Area;
    std::string Name; // the file name
    std::string Extension; // lower case, without the dot
    bool Bad = false;
    bool FailsOnlyWhenDrawn = false;
    bool DrawsNothing = false;
};

struct TFolder {
    std::filesystem::path Root;
    std::vector<TFile> Files;
    std::vector<std::string> Misnamed; // AREA/NAME of files that follow no rule
};

inline bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The regression folder is SOURCE/tests/regressions.
inline TFolder ReadFolder(const std::filesystem::path& source)
{
    // Notes and generators may sit beside the files.
    static const std::vector<std::string> notFiles = { "md", "txt", "py", "sh", "cpp", "h" };
    const std::filesystem::path root = source / "tests" / "regressions";
    TFolder folder { root, {}, {} };
    std::error_code error;
    for (const auto& area : std::filesystem::directory_iterator(root, error)) {
        if (!area.is_directory())
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(area.path())) {
            if (!entry.is_regular_file())
                continue;
            TFile file;
            file.Path = entry.path();
            file.Area = area.path().filename().string();
            file.Name = entry.path().filename().string();
            const size_t dot = file.Name.find_last_of('.');
            file.Extension = dot == std::string::npos ? "" : file.Name.substr(dot + 1);
            for (char& c : file.Extension)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            const std::string stem = dot == std::string::npos ? file.Name : file.Name.substr(0, dot);
            if (EndsWith(stem, ".bad") && stem.size() > 4) {
                file.Bad = true;
                file.FailsOnlyWhenDrawn = EndsWith(stem, ".draw.bad");
            } else if (EndsWith(stem, ".empty") && stem.size() > 6) {
                file.DrawsNothing = true;
            } else if (!(EndsWith(stem, ".good") && stem.size() > 5)) {
                if (std::find(notFiles.begin(), notFiles.end(), file.Extension) == notFiles.end())
                    folder.Misnamed.push_back(file.Area + "/" + file.Name);
                continue;
            }
            folder.Files.push_back(std::move(file));
        }
    }
    std::sort(folder.Files.begin(), folder.Files.end(),
        [](const TFile& a, const TFile& b) { return a.Area + "/" + a.Name < b.Area + "/" + b.Name; });
    std::sort(folder.Misnamed.begin(), folder.Misnamed.end());
    return folder;
}

// A test name for one file: AREA_NAME with every other character as '_'.
inline std::string TestName(const TFile& file)
{
    std::string name = file.Area + "_" + file.Name;
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    return name;
}

} // namespace regressions
