// Damaged image data: whatever the damage, a picture fails with the failure, or shows the pixels,
// that the plainest reading of the format gives (each row inflated with just its room, zlib's own
// data check), however the reader stages its output, takes its input or checks its data.
#include "tests/png/DamagedFiles.h"
#include "tests/png/LiteralReader.h"
#include "tests/png/PngTestSupport.h"
#include <map>

using namespace pngtest;

namespace {

std::string Describe(const Outcome& outcome)
{
    if (!outcome.ErrorClass.empty())
        return outcome.ErrorClass + ": " + outcome.Error;
    return "loaded, " + std::to_string(outcome.Pixels.size()) + " pixel bytes";
}

} // namespace

TEST(PngDamage, EveryDamagedFileGivesTheOutcomeOfRowByRowReading)
{
    std::map<std::string, int> failures;
    int files = 0;
    ForEachDamagedFile([&](const DamagedFile& damaged) {
        const Outcome expected = OutcomeOf(LoadLiterally(damaged.File));
        const Outcome actual = OutcomeOf(Load(damaged.File));
        const Outcome copied = OutcomeOf(LoadCopying(damaged.File));
        ++files;
        ++failures[expected.ErrorClass.empty() ? "loaded" : expected.ErrorClass];
        EXPECT_TRUE(actual == expected) << damaged.Name << ": the reader gives " << Describe(actual)
                                        << ", row-by-row reading gives " << Describe(expected);
        EXPECT_TRUE(copied == expected) << damaged.Name << ": the reader, its input copied, gives " << Describe(copied)
                                        << ", row-by-row reading gives " << Describe(expected);
    });
    // The table reaches every way the image data can fail, and pictures that still load.
    for (const char* outcome :
        { "loaded", "EPNGZLIBError", "EPNGMissingMultipleIDAT", "EPngInvalidCRC", "EPngUnexpectedEnd" })
        EXPECT_GT(failures[outcome], 0) << outcome;
    EXPECT_GT(files, 2000);
}

TEST(PngDamage, TheFaultsZlibMeetsAfterTheLastRowAndEarlyEndsFailThePicture)
{
    const BasePicture grey = BasePictures()[0];
    struct Case {
        const char* Name;
        Bytes File;
        const char* ErrorClass;
        const char* Text;
    };
    Bytes wrongCheck = grey.Data;
    wrongCheck.back() ^= 1;
    const Bytes intact = Assemble(grey, grey.Data);
    const Case cases[] = {
        { "intact", intact, "", "" },
        // zlib meets the wrong check inside the last row's inflate: the chunk holds all of it.
        { "wrong check", Assemble(grey, wrongCheck), "EPNGZLIBError", "data error (-3)" },
        // The check lies in the next chunk, which the complete rows never enter.
        { "wrong check in a chunk of its own",
            Join({ Signature(), Header(7, 5, 8, 0), ImageData(Bytes(grey.Data.begin(), grey.Data.end() - 4)),
                ImageData(Bytes(wrongCheck.end() - 4, wrongCheck.end())), End() }),
            "", "" },
        // The data ends before the last row, followed by IEND.
        { "taller than the data", Assemble(grey, grey.Data, 0, 6), "EPNGMissingMultipleIDAT", "missing image parts" },
        // The data ends before the last row with garbage after it in the same chunk.
        { "garbage after an early end", Assemble(grey, Join({ grey.Data, Bytes(3, 0) }), 0, 6),
            "EPNGMissingMultipleIDAT", "missing image parts" },
        { "dictionary", Assemble(grey, { 0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00 }), "EPNGMissingMultipleIDAT",
            "missing image parts" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const LoadResult result = Load(c.File);
        EXPECT_EQ(result.ErrorClass, c.ErrorClass);
        EXPECT_NE(result.Error.find(c.Text), std::string::npos) << result.Error;
        EXPECT_TRUE(OutcomeOf(result) == OutcomeOf(LoadLiterally(c.File)));
    }
}
