// What the print-dialog plug-in tests share: an offscreen QApplication, the real
// plug-ins loaded from the build through pdehost, a host made of the real print-settings
// store and a fixture printer description, bundle copies to spoil, screenshots.
#pragma once

#include "driver-addons/pdehost/PluginLoader.h"
#include "driver-addons/pdehost/PrintSettingsStore.h"
#include "driver-addons/pdehost/QueueSession.h"
#include "tests/support/testutil/Files.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pdetest {

namespace fs = std::filesystem;

// The application and the plug-ins of a test program. They go when the tests end, not
// at exit: Qt's own statics are gone by then, and the plug-ins go before the application.
struct Process {
    std::unique_ptr<QApplication> app;
    std::vector<pdehost::LoadedPlugin> plugins;
    bool loaded = false;
};

inline Process& TheProcess()
{
    static Process process;
    return process;
}

class ProcessTearDown : public ::testing::Environment {
public:
    void TearDown() override
    {
        TheProcess().plugins.clear();
        TheProcess().app.reset();
    }
};

inline void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "pde-test";
    static char* argv[] = {name, nullptr};
    Process& process = TheProcess();
    if (!process.app) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LANG", "en_US.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        process.app = std::make_unique<QApplication>(argc, argv);
        ::testing::AddGlobalTestEnvironment(new ProcessTearDown); // gtest owns it
    }
}

using testutil::ReadFile;

inline void WriteText(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string Replace(std::string text, const std::string& token, const std::string& with)
{
    for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), with);
    return text;
}

class TempFolder {
public:
    TempFolder()
    {
        char path[] = "/tmp/pde-test-XXXXXX";
        if (mkdtemp(path))
            path_ = path;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The fixture printer description: "ColorDevice" and extra attribute lines.
struct PpdFixture {
    std::string color = "False";
    std::vector<std::string> attributes;
    std::string passThrough = "/bin/cat";
};

inline std::string MakePpd(const PpdFixture& fixture)
{
    std::string text = ReadFile(fs::path(PELLORA_SOURCE_DIR) / "tests/addons/pde/omrel-test.ppd.in");
    std::string attributes;
    for (const auto& line : fixture.attributes)
        attributes += line + "\n";
    text = Replace(text, "@ATTRIBUTES@\n", attributes);
    text = Replace(text, "@COLOR@", fixture.color);
    return Replace(text, "@PASSTHRU@", fixture.passThrough);
}

// A host made of the real print-settings store and, when given, a parsed fixture PPD.
class TestHost final : public pde::HostInfo {
public:
    explicit TestHost(std::optional<PpdFixture> fixture = PpdFixture())
        : settings_(std::make_unique<pdehost::PrintSettingsStore>())
    {
        if (fixture) {
            const fs::path file = folder_.path() / "printer.ppd";
            WriteText(file, MakePpd(*fixture));
            ppd_.reset(ppdOpenFile(file.c_str()));
            if (ppd_)
                ppdMarkDefaults(ppd_.get());
        }
    }
    pde::PrintSettings* printSettings() override { return settings_.get(); }
    ppd_file_t* ppdFile() override { return ppd_.get(); }
    pdehost::PrintSettingsStore& settings() { return *settings_; }
    // A fresh settings object, as after a preset change.
    void swapSettings(const std::vector<std::pair<std::string, std::string>>& entries)
    {
        settings_ = std::make_unique<pdehost::PrintSettingsStore>(entries);
    }
    std::string value(const std::string& key) const { return settings_->value(key).value_or("<none>"); }

private:
    TempFolder folder_;
    std::unique_ptr<pdehost::PrintSettingsStore> settings_;
    pdehost::PpdHandle ppd_;
};

inline fs::path BuiltPlugins()
{
    return fs::path(PELLORA_BINARY_DIR) / "lib" / "pde";
}

// The plug-ins of the build, loaded once per test program.
inline std::vector<pdehost::LoadedPlugin>& Plugins()
{
    EnsureApplication();
    Process& process = TheProcess();
    if (!process.loaded) {
        process.plugins = pdehost::LoadPlugins(BuiltPlugins());
        process.loaded = true;
    }
    return process.plugins;
}

inline pde::Plugin* PluginNamed(std::vector<pdehost::LoadedPlugin>& plugins, const std::string& name)
{
    for (auto& loaded : plugins)
        if (loaded.name == name)
            return loaded.plugin.get();
    return nullptr;
}

inline std::vector<std::unique_ptr<pde::Panel>> PanelsOf(const std::string& name, pde::HostInfo* host,
                                                         const std::string& type = pde::kPrintDialogType)
{
    pde::Plugin* plugin = PluginNamed(Plugins(), name);
    EXPECT_NE(plugin, nullptr) << name << " not loaded from " << BuiltPlugins();
    if (!plugin)
        return {};
    return plugin->panelsForType(type, host);
}

inline std::unique_ptr<pde::Panel> OnePanel(const std::string& name, pde::HostInfo* host)
{
    auto panels = PanelsOf(name, host);
    EXPECT_EQ(panels.size(), 1u) << name;
    return panels.empty() ? nullptr : std::move(panels.front());
}

// A copy of a built bundle in `into`, to spoil its resources.
inline fs::path CopyBundle(const std::string& name, const fs::path& into)
{
    const fs::path target = into / (name + ".plugin");
    fs::copy(BuiltPlugins() / (name + ".plugin"), target, fs::copy_options::recursive);
    return target;
}

template <class Widget>
Widget* Child(QWidget* root, const char* name)
{
    Widget* child = root ? root->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Saves what the widget shows as <build>/screenshots/addons/<name>.png and checks that
// it is not blank.
inline void SaveScreenshot(QWidget* widget, const std::string& name)
{
    ASSERT_NE(widget, nullptr);
    // Shown (offscreen) so that layouts and scroll areas settle as a user would see them.
    const bool wasVisible = widget->isVisible();
    if (!widget->parentWidget() || !wasVisible) {
        widget->adjustSize();
        widget->show();
    }
    QApplication::processEvents();
    const QImage image = widget->grab().toImage();
    if (!wasVisible)
        widget->hide();
    const fs::path folder = fs::path(PELLORA_BINARY_DIR) / "screenshots" / "addons";
    fs::create_directories(folder);
    EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
    std::set<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() < 3; y += 2)
        for (int x = 0; x < image.width() && colours.size() < 3; x += 2)
            colours.insert(image.pixel(x, y));
    EXPECT_GE(colours.size(), 3u) << name << " looks blank";
}

} // namespace pdetest
