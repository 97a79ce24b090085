// The window's kept state as plain rules: the zoom's steps and labels, the levels kept per server
// in zoom.ini, the window's size read back from window.ini, and the keys the window keeps.

#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/desktop/state_files.hpp"
#include "src/desktop/window_keys.hpp"
#include "src/desktop/window_state.hpp"
#include "src/desktop/zoom.hpp"

namespace qor::app {

namespace {

TEST(ZoomStep, GoesByTheBrowsersStepsAndStopsAtEitherEnd) {
    struct Case {
        double from;
        int direction;
        double to;
    } cases[] = {
        {1.00, 1, 1.10},  {1.00, -1, 0.90}, {0.30, -1, 0.30}, {3.00, 1, 3.00}, {2.40, 1, 3.00},
        {0.50, -1, 0.30}, {1.25, 1, 1.33},  {1.25, -1, 1.20}, {1.33, 1, 1.50}, {0.67, -1, 0.50},
        {2.50, 0, 1.00},  {5.00, -1, 3.00}, {0.10, 1, 0.30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " by " + std::to_string(c.direction));
        EXPECT_DOUBLE_EQ(zoom_step(c.from, c.direction), c.to);
    }
    EXPECT_EQ(zoom_label(1.33), "133\u00a0%");
    EXPECT_EQ(zoom_label(0.3), "30\u00a0%");
}

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove_all(test::shell_root() / "state"); }
    void TearDown() override { std::filesystem::remove_all(test::shell_root() / "state"); }
    void write(const char* name, const std::string& text) {
        std::filesystem::create_directories(state_dir());
        std::ofstream(state_dir() / name) << text;
    }
};

TEST_F(StateFileTest, ZoomLevelsAreKeptPerServerAndForgottenWithIt) {
    const std::string one = "https://10.0.1.20:8443", two = "https://[::1]:8443";
    {
        ZoomLevels levels;
        EXPECT_DOUBLE_EQ(levels.level(nullptr), 1.0);
        levels.set(&one, 1.5);
        levels.set(&two, 0.8);
        levels.set(nullptr, 1.1);
    }
    const std::string file = test::read_file(state_dir() / ZOOM_FILE);
    EXPECT_EQ(file.find("10.0.1.20"), std::string::npos) << "no address in the file";
    {
        ZoomLevels levels;
        EXPECT_DOUBLE_EQ(levels.level(&one), 1.5);
        EXPECT_DOUBLE_EQ(levels.level(&two), 0.8);
        EXPECT_DOUBLE_EQ(levels.level(nullptr), 1.1);
        levels.forget(one);
        levels.set(&two, 1.0);
    }
    ZoomLevels levels;
    EXPECT_DOUBLE_EQ(levels.level(&one), 1.0);
    EXPECT_DOUBLE_EQ(levels.level(&two), 1.0);
    EXPECT_DOUBLE_EQ(levels.level(nullptr), 1.1);
}

TEST_F(StateFileTest, ZoomLevelsOutOfRangeOrBrokenAreNoChoice) {
    struct Case {
        const char* name;
        std::string text;
        double settings;
    } cases[] = {
        {"kept", "[zoom]\nsettings=170\n", 1.7},
        {"below 30 %", "[zoom]\nsettings=10\n", 1.0},
        {"above 300 %", "[zoom]\nsettings=500\n", 1.0},
        {"not a number", "[zoom]\nsettings=grand\n", 1.0},
        {"not a key file", "\x01\x02 settings=170", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(ZOOM_FILE, c.text);
        EXPECT_DOUBLE_EQ(ZoomLevels().level(nullptr), c.settings);
    }
}

TEST(WindowStateFile, AnythingMissingOrOutOfRangeMeansNoState) {
    struct Case {
        const char* text;
        std::optional<WindowState> state;
    } cases[] = {
        {"[window]\nwidth=900\nheight=650\nmaximized=false\n", WindowState{900, 650, false}},
        {"[window]\nwidth=900\nheight=650\nmaximized=true\n", WindowState{900, 650, true}},
        {"[window]\nwidth=900\nheight=650\n", std::nullopt},
        {"[window]\nwidth=900\nmaximized=false\n", std::nullopt},
        {"[window]\nwidth=0\nheight=650\nmaximized=false\n", std::nullopt},
        {"[window]\nwidth=40000\nheight=650\nmaximized=false\n", std::nullopt},
        {"[window]\nwidth=9x\nheight=650\nmaximized=false\n", std::nullopt},
        {"[window]\nwidth=900\nheight=650\nmaximized=peut-être\n", std::nullopt},
        {"[fenetre]\nwidth=900\nheight=650\nmaximized=false\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_autoptr(GKeyFile) file = g_key_file_new();
        g_key_file_load_from_data(file, c.text, -1, G_KEY_FILE_NONE, nullptr);
        EXPECT_EQ(read_window_state(file), c.state);
    }
    EXPECT_EQ(clamp_window_state({5000, 700, true}, 1280, 900), (WindowState{1280, 700, true}));
    EXPECT_EQ(clamp_window_state({800, 4000, false}, 1280, 900), (WindowState{800, 900, false}));
}

TEST(WindowKeys, OnlyF11TheZoomKeysAndTheTypingKeyAreTheWindows) {
    const auto ctrl = GDK_CONTROL_MASK;
    const auto shift = GDK_SHIFT_MASK;
    const auto alt = GDK_MOD1_MASK;
    struct Case {
        guint keyval;
        guint state;
        WindowKey key;
    } cases[] = {
        {GDK_KEY_F11, 0, WindowKey::fullscreen},
        {GDK_KEY_F11, shift, WindowKey::none},
        {GDK_KEY_F11, ctrl, WindowKey::none},
        {GDK_KEY_plus, ctrl | shift, WindowKey::zoom_in},
        {GDK_KEY_equal, ctrl, WindowKey::zoom_in},
        {GDK_KEY_KP_Add, ctrl, WindowKey::zoom_in},
        {GDK_KEY_minus, ctrl, WindowKey::zoom_out},
        {GDK_KEY_KP_Subtract, ctrl, WindowKey::zoom_out},
        {GDK_KEY_0, ctrl, WindowKey::zoom_reset},
        {GDK_KEY_KP_0, ctrl, WindowKey::zoom_reset},
        {GDK_KEY_plus, 0, WindowKey::none},
        {GDK_KEY_minus, ctrl | alt, WindowKey::none},
        {GDK_KEY_0, 0, WindowKey::none},
        {GDK_KEY_parenright, ctrl | shift, WindowKey::none},
        {GDK_KEY_w, ctrl, WindowKey::none},
        {GDK_KEY_q, ctrl, WindowKey::none},
        {GDK_KEY_F10, 0, WindowKey::none},
        {GDK_KEY_F5, 0, WindowKey::none},
        {GDK_KEY_v, ctrl | shift, WindowKey::none},
        {GDK_KEY_V, ctrl | alt | shift, WindowKey::type_clipboard},
        {GDK_KEY_v, ctrl | alt | shift, WindowKey::type_clipboard},
        {GDK_KEY_v, ctrl | alt, WindowKey::none},
        {GDK_KEY_Insert, shift, WindowKey::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(gdk_keyval_name(c.keyval) + std::string(" ") + std::to_string(c.state));
        GdkEventKey event{};
        event.type = GDK_KEY_PRESS;
        event.keyval = c.keyval;
        event.state = c.state;
        EXPECT_EQ(window_key_of(&event), c.key);
    }
}

}  // namespace
}  // namespace qor::app
