// The plugin object through the real DLL: identity, catalogues, editor values, last-error rules and
// calls outside the expected order.
#include "tests/plugin/PluginModule.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Each test gets a freshly loaded module and one plugin object. TearDown runs before the members
// are destroyed, so the plugin is released while its DLL is still loaded.
class PluginObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handle is checked before anything looks up an export in it. A failed ASSERT in SetUp
        // makes googletest skip the test body.
        ASSERT_NE(m_module.Handle(), nullptr) << PluginDllPath();
        m_plugin = m_module.CreatePlugin();
        ASSERT_NE(m_plugin, nullptr);
    }
    void TearDown() override
    {
        // The pointer is null if SetUp failed, since TearDown still runs then, or if a test has
        // already released the object itself.
        if (m_plugin)
            m_plugin->Release();
    }
    std::string LastError()
    {
        const char* text = nullptr;
        EXPECT_EQ(m_plugin->GetLastErrorText(&text), S_OK);
        // The marker keeps a null pointer apart from an empty text, which is a valid answer after
        // a paint. The result is a copy, so it does not depend on the plugin's buffer later on.
        return text ? text : "<null>";
    }

    TPluginModule m_module;
    IDT2VisPlugin* m_plugin = nullptr;
};

} // namespace

TEST_F(PluginObject, IdentityAndUpdateURL)
{
    const char* name = nullptr;
    WORD version = 0;
    WORD level = 0;
    EXPECT_EQ(m_plugin->GetName(&name), S_OK);
    EXPECT_STREQ(name, "Images");
    EXPECT_EQ(m_plugin->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 224);
    EXPECT_EQ(m_plugin->GetLevel(&level), S_OK);
    EXPECT_EQ(level, 500);
    EXPECT_EQ(m_plugin->ReservedA(1, -2, 3, -4), S_OK);
    // The two reserved methods answer differently: the first reports success, the second that it
    // is not implemented.
    EXPECT_EQ(m_plugin->ReservedB(), E_NOTIMPL);

    IDT2AutoUpdate* update = nullptr;
    // QueryInterface adds a reference, so each interface obtained here has its own Release.
    // Without it the object would outlive the test.
    ASSERT_EQ(m_plugin->QueryInterface(IID_IDT2AutoUpdate, reinterpret_cast<void**>(&update)), S_OK);
    const char* url = nullptr;
    EXPECT_EQ(update->GetUpdateURL(&url), S_OK);
    const std::string text = url;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("http://", 0), 0u);
    EXPECT_NE(text.find(".example.com/"), std::string::npos);
    // The expected ending is 33 characters long. Change the number along with the text, or the
    // comparison will cut at the wrong place.
    EXPECT_EQ(text.substr(text.size() - 33), "/DT2/visplugins/DT2Vis_Images.upd");
    update->Release();

    ISupportErrorInfo* errorInfo = nullptr;
    ASSERT_EQ(m_plugin->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)), S_OK);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDT2VisPlugin), S_OK);
    errorInfo->Release();
}

// Seven entries mean valid indexes 0 to 6. The successful calls must leave the last error as it
// was, and only a bad index may set it.
TEST_F(PluginObject, InformationListAndItsIndexError)
{
    LONG count = 0;
    EXPECT_EQ(m_plugin->GetInfoCount(&count), S_OK);
    EXPECT_EQ(count, 7);
    struct Row {
        LONG index;
        const char* name;
        const char* value; // null: any non-empty text
    };
    const Row rows[] = { { 0, "Programmed By", nullptr }, { 1, "Created", "May 16, 2004" },
        { 2, "Updated", "June 13, 2006" }, { 3, "Copyright", nullptr }, { 4, "Credit:", "" },
        { 5, "PNG Image component", nullptr }, { 6, "GIF Image component", nullptr } };
    for (const Row& row : rows) {
        const char* name = nullptr;
        const char* value = nullptr;
        // ASSERT rather than EXPECT, because after a failure value could still be null and must
        // not be turned into a string.
        ASSERT_EQ(m_plugin->GetInfo(row.index, &name, &value), S_OK);
        EXPECT_STREQ(name, row.name);
        if (row.value)
            EXPECT_STREQ(value, row.value);
        else
            EXPECT_GT(std::string(value).size(), 0u);
    }
    EXPECT_EQ(LastError(), "No error");
    // 7 is the first index past the end and -1 the first below the start, so both sides of the
    // range check are covered.
    for (LONG index : { 7, -1 }) {
        const char* name = "untouched";
        const char* value = "untouched";
        EXPECT_EQ(m_plugin->GetInfo(index, &name, &value), E_FAIL);
        // A failing call must not write its out parameters; the preset text would reveal it.
        EXPECT_STREQ(name, "untouched");
        EXPECT_STREQ(value, "untouched");
        EXPECT_EQ(LastError(), "Index out of bounds - GetInfo");
    }
}

// The basic and advanced settings are two lists, each counted from 0. The rows cover both
// completely, 4 + 5 = 9.
TEST_F(PluginObject, SettingCatalogues)
{
    LONG count = 0;
    EXPECT_EQ(m_plugin->GetBasicSettingCount(&count), S_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(m_plugin->GetAdvancedSettingCount(&count), S_OK);
    EXPECT_EQ(count, 5);
    struct Row {
        bool basic;
        LONG index;
        const char* name;
        const char* fallback;
        const char* description;
    };
    const Row rows[] = {
        { true, 0, "BackgroundColor", "Black", "Background color" },
        { true, 1, "PathType", "Local", "Specify whether the file exists locally or out in the network" },
        { true, 2, "ImageFile", "x:\\path\\to\\yourImage.jpg", "Path to the image you want to display" },
        { true, 3, "Fit", "None", "Fit type: stretch, center, tile, scale" },
        { false, 0, "SaveNetImageAs", "", "Specify the name of the file to save an image, from the net, locally." },
        { false, 1, "NetImageUpdateInterval", "30", "Interval to update an image from the net." },
        { false, 2, "ImagePath", "", "Path to ImageFile." },
        { false, 3, "ImageExt", "", "File extension of ImageFile (ex: .png)." },
        { false, 4, "OnImageErrorShow", "", "If image file is corrupted then show this." },
    };
    for (const Row& row : rows) {
        const char* name = nullptr;
        const char* fallback = nullptr;
        const char* description = nullptr;
        // The row's flag picks the list, because the same index means different settings in the
        // two.
        const HRESULT hr = row.basic ? m_plugin->GetBasicSetting(row.index, &name, &fallback, &description)
                                     : m_plugin->GetAdvancedSetting(row.index, &name, &fallback, &description);
        ASSERT_EQ(hr, S_OK) << row.name;
        EXPECT_STREQ(name, row.name);
        EXPECT_STREQ(fallback, row.fallback);
        EXPECT_STREQ(description, row.description);
    }
    const char* name = "untouched";
    const char* fallback = "untouched";
    const char* description = "untouched";
    // Index 4 is valid in the advanced list but one past the end of the basic one. The out
    // parameters are shared by the three failing calls and checked once after the last.
    EXPECT_EQ(m_plugin->GetBasicSetting(4, &name, &fallback, &description), E_FAIL);
    EXPECT_EQ(LastError(), "Index of out of bounds");
    EXPECT_EQ(m_plugin->GetAdvancedSetting(5, &name, &fallback, &description), E_FAIL);
    EXPECT_EQ(m_plugin->GetAdvancedSetting(-1, &name, &fallback, &description), E_FAIL);
    EXPECT_STREQ(name, "untouched");
    EXPECT_STREQ(fallback, "untouched");
    EXPECT_STREQ(description, "untouched");
}

// The editor asks by setting name, in any case, and gets a kind number with a "|" list. In this
// table kind 1 comes with choices, kind 5 with file extensions, and kinds 0 and 3 with an empty
// list.
TEST_F(PluginObject, EditorValueLists)
{
    IDT2EditorSupport* editor = nullptr;
    ASSERT_EQ(m_plugin->QueryInterface(IID_IDT2EditorSupport, reinterpret_cast<void**>(&editor)), S_OK);
    struct Row {
        const char* name;
        BYTE kind;
        const char* values;
    };
    const Row rows[] = {
        { "BackgroundColor", 3, "" },
        { "pathtype", 1, "Local|Network" },
        { "ImageFile", 5, "png|gif|bmp|jpg|ico" },
        { "fit", 1, "None|Stretch|Center|Tile|Scale" },
        { "savenetimageas", 5, "png|gif|bmp|jpg|ico" },
        { "NetImageUpdateInterval", 1, "5|10|15|20|25|30|40|50|60" },
        { "ImagePath", 0, "" },
        { "IMAGEEXT", 0, "" },
        { "OnImageErrorShow", 1, "Nothing|Last" },
    };
    for (const Row& row : rows) {
        // 0xEE is none of the expected kinds, so a call that wrote nothing would be noticed.
        BYTE kind = 0xEE;
        const char* values = nullptr;
        EXPECT_EQ(editor->GetSettingValues(row.name, &kind, &values), S_OK);
        EXPECT_EQ(kind, row.kind) << row.name;
        EXPECT_STREQ(values, row.values) << row.name;
    }
    // An unknown name still returns S_OK and leaves both outputs alone, so a caller has to preset
    // them to notice it. "Fit " and "FITS" show that the whole name must match, not just its
    // beginning.
    for (const char* other : { "Colour", "Fit ", "", "FITS" }) {
        BYTE kind = 0xEE;
        const char* values = "untouched";
        EXPECT_EQ(editor->GetSettingValues(other, &kind, &values), S_OK);
        EXPECT_EQ(kind, 0xEE) << other;
        EXPECT_STREQ(values, "untouched") << other;
    }
    editor->Release();
}

// Follows the text through a lifecycle: "No error" at the start, empty after a paint, then the
// message of a failed call, which survives Finalize.
TEST_F(PluginObject, LastErrorTextAcrossPaintAndLifecycle)
{
    EXPECT_EQ(LastError(), "No error");
    EXPECT_EQ(m_plugin->Initialize(nullptr), S_OK);
    EXPECT_EQ(m_plugin->SetSettings("Fit=Stretch"), S_OK);
    EXPECT_EQ(LastError(), "No error") << "Initialize and SetSettings leave it alone";
    EXPECT_EQ(m_plugin->Paint(), S_OK);
    EXPECT_EQ(LastError(), "") << "a paint clears it to the empty text";
    const char* name = nullptr;
    const char* value = nullptr;
    // Sets a message first, since otherwise it would not show whether Finalize clears it.
    EXPECT_EQ(m_plugin->GetInfo(9, &name, &value), E_FAIL);
    EXPECT_EQ(m_plugin->Finalize(), S_OK);
    EXPECT_EQ(LastError(), "Index out of bounds - GetInfo") << "Finalize leaves it alone";
}

TEST_F(PluginObject, CallsOutsideTheExpectedOrderAreHarmless)
{
    // Paint before Initialize (no picture container yet), then a second Initialize without a
    // Finalize, a Paint after Finalize, and a release without Finalize.
    EXPECT_EQ(m_plugin->SetSettings("ImageFile=c:\\nothing\\here.bmp"), S_OK);
    EXPECT_EQ(m_plugin->Paint(), S_OK);
    EXPECT_EQ(m_plugin->Initialize(nullptr), S_OK);
    EXPECT_EQ(m_plugin->Initialize(nullptr), S_OK);
    EXPECT_EQ(m_plugin->Finalize(), S_OK);
    EXPECT_EQ(m_plugin->Finalize(), S_OK);
    EXPECT_EQ(m_plugin->Paint(), S_OK);
    // Leaves the object initialized, so that the Release below has to clean up what Finalize would
    // have.
    EXPECT_EQ(m_plugin->Initialize(nullptr), S_OK);
    EXPECT_EQ(m_plugin->SetSettings(nullptr), S_OK);
    m_plugin->Release();
    // Keeps TearDown from releasing the object a second time.
    m_plugin = nullptr;
    // DllCanUnloadNow answers S_FALSE while objects are alive, so S_OK proves that this Release
    // dropped the last reference.
    EXPECT_EQ(m_module.CanUnloadNow(), S_OK) << "the object and its container are gone";
}
