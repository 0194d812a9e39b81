// The wxWidgets edge with the toolkit running (under a virtual X server): the
// login dialog driven as a user would, the toolkit's paths and the icon.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "qvAuthWidgets.h"
#include "qvExceptions.h"
#include "qvPG2_login.h"
#include "qvTools_wx.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using qvAuthWidgets::cLoginDialog;

namespace {

// Mixes a space, a single quote and a backslash; its "S3cret" part is what the log checks look
// for.
const std::string kPassword = "S3cret pw'\\x";

// the login dialog that is up modally right now
cLoginDialog* shown_login_dialog() {
    // Only a modal cLoginDialog counts; otherwise nullptr.
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<cLoginDialog*>(window); dialog && dialog->IsModal())
            return dialog;
    return nullptr;
}

// Plays the user: some time after the login dialog has come up, runs the step
// on it from inside its modal loop. A step that leaves the dialog open fails
// the test and the dialog is cancelled, so nothing hangs.
class User : public wxTimer {
  public:
    // The timer starts at once and fires every 50 ms. After the dialog shows, settle_ticks further
    // ticks pass before the step runs: 2 gives about 100 ms.
    explicit User(std::function<void(cLoginDialog&)> step, int settle_ticks = 2)
        : step_(std::move(step)), settle_ticks_(settle_ticks) {
        Start(50);
    }
    bool acted() const { return acted_; }

    // The timer also fires inside the dialog's modal loop, so the step runs while the caller is
    // still blocked in ShowModal.
    void Notify() override {
        cLoginDialog* dialog = shown_login_dialog();
        if (!dialog) {
            // Gives up after 200 ticks, about 10 seconds at 50 ms.
            if (++waited_ > 200) {
                Stop();
                ADD_FAILURE() << "the login dialog never came up";
            }
            return;
        }
        // Post-decrement: with 2, two ticks are skipped and the step runs on the third.
        if (settle_ticks_-- > 0) return;
        // Stopped before the step, so a slow step cannot be started a second time by a later tick.
        Stop();
        acted_ = true;
        step_(*dialog);
        if (dialog->IsModal()) {
            ADD_FAILURE() << "the step left the dialog open";
            // Ends the modal loop so the waiting call returns and the test can go on.
            dialog->EndModal(wxID_CANCEL);
        }
    }

  private:
    std::function<void(cLoginDialog&)> step_;
    int settle_ticks_;
    // Ticks spent waiting for the dialog, not counting settle ticks.
    int waited_ = 0;
    bool acted_ = false;
};

template <class Control>
Control& field(wxWindow& dialog, const char* name) {
    // Looks the control up by window name among the dialog's children; a missing field or a wrong
    // control type throws instead of returning null.
    auto* control = dynamic_cast<Control*>(wxWindow::FindWindowByName(name, &dialog));
    if (!control) throw std::runtime_error(std::string("no field ") + name);
    return *control;
}

// a click on the dialog's button, delivered as the toolkit delivers one
void press(wxDialog& dialog, int id) {
    wxWindow* button = dialog.FindWindow(id);
    // An ASSERT in a void function only returns from press.
    ASSERT_NE(button, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    // The event goes to the button's own handler with the button as source, so the dialog's
    // handlers see a real click without any mouse.
    button->GetEventHandler()->ProcessEvent(click);
}

// the Escape key as the toolkit hands it to the dialog first
void press_escape(wxDialog& dialog) {
    // wxEVT_CHAR_HOOK is sent to the dialog's handler before any control gets the key.
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(key);
}

// Every value differs from the defaults (port 6543, not 5432; quenvar_v15, not quenvar_v14), so
// the record shows what was typed, not what was offered.
void fill(wxWindow& dialog) {
    field<wxTextCtrl>(dialog, "host").SetValue("db.example.org");
    field<wxSpinCtrl>(dialog, "port").SetValue(6543);
    field<wxTextCtrl>(dialog, "database").SetValue("quenvar_v15");
    field<wxTextCtrl>(dialog, "user").SetValue("clinician");
    field<wxTextCtrl>(dialog, "password").SetValue(wxString::FromUTF8(kPassword));
    field<wxTextCtrl>(dialog, "profile").SetValue("ward");
}

// What the screen shows of the window.
wxImage screenshot(wxWindow& window) {
    // Pending paints are drawn first, so the screen shows the current dialog.
    window.Update();
    const wxRect rect = window.GetScreenRect();
    wxBitmap bitmap(rect.width, rect.height, 24);
    {
        // The memory DC is destroyed at the end of this block, releasing the bitmap before
        // ConvertToImage reads it.
        wxMemoryDC memory(bitmap);
        wxScreenDC screen;
        memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    }
    return bitmap.ConvertToImage();
}

size_t colours_in(const wxImage& image) {
    std::set<unsigned long> colours;
    const unsigned char* rgb = image.GetData();
    // The image holds 3 bytes per pixel; each pixel's RGB is packed into one number so the set
    // counts distinct colours.
    for (long i = 0; i < static_cast<long>(image.GetWidth()) * image.GetHeight(); ++i)
        colours.insert((rgb[3 * i] << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2]);
    return colours.size();
}

class EnvIs {
  public:
    // name_ keeps only the pointer, so the name must outlive the object; string literals are
    // passed.
    EnvIs(const char* name, const std::string& value) : name_(name) {
        // The old value is read before setenv replaces it, and the destructor puts it back or
        // unsets the variable.
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvIs() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace

// ---------------------------------------------------------------------------

TEST(LoginDialog, FilledAndConfirmedThroughRequestLoginParams) {
    // Needs an X display.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    qvtest::LogCapture log;
    std::string initial;
    bool masked = false;
    // The step reads what the fresh dialog offers, checks the password field is masked, then fills
    // the fields and presses OK.
    User user([&](cLoginDialog& dialog) {
        // what a fresh dialog offers: the text prompts' defaults
        initial = field<wxTextCtrl>(dialog, "host").GetValue().utf8_string() + "|" +
                  std::to_string(field<wxSpinCtrl>(dialog, "port").GetValue()) + "|" +
                  field<wxTextCtrl>(dialog, "database").GetValue().utf8_string() + "|" +
                  field<wxTextCtrl>(dialog, "user").GetValue().utf8_string();
        masked = field<wxTextCtrl>(dialog, "password").HasFlag(wxTE_PASSWORD);
        fill(dialog);
        press(dialog, wxID_OK);
    });
    // Blocks in the dialog's modal loop while the timer's step runs.
    const qvLoginInfo::LoginInfo login = qvPG2::request_login_params();
    ASSERT_TRUE(user.acted());
    // The defaults: empty host, port 5432, database quenvar_v14, empty user.
    EXPECT_EQ(initial, "|5432|quenvar_v14|");
    EXPECT_TRUE(masked);

    EXPECT_EQ(login.host, "db.example.org");
    EXPECT_EQ(login.GetPort(), 6543);
    EXPECT_EQ(login.database, "quenvar_v15");
    EXPECT_EQ(login.user, "clinician");
    EXPECT_EQ(login.password, kPassword);
    EXPECT_EQ(login.GetProfile(), "ward");
    EXPECT_TRUE(
        log.contains("login dialog: parameters entered [host:port=db.example.org:6543, "
                     "db=quenvar_v15, user=clinician, pw=??]"));
    // The dialog was used, so no text prompts followed.
    EXPECT_FALSE(log.contains("text mode"));

    // the record becomes the default login; the password shows nowhere in the log
    ASSERT_TRUE(qvPG2::set_default_login(login));
    // The DSN carries the password, while the log never shows it.
    EXPECT_NE(qvPG2::get_default_dsn().find("password="), std::string::npos);
    EXPECT_FALSE(log.contains("S3cret")) << log.text();
}

TEST(LoginDialog, OkCancelAndClosingTheWindow) {
    struct Case {
        const char* what;
        std::function<void(cLoginDialog&)> act;
        bool record;
        const char* logged;
    };
    // Closing the window counts as a cancel.
    const Case cases[] = {
        {"OK", [](cLoginDialog& d) { press(d, wxID_OK); }, true,
         "login dialog: parameters entered"},
        {"Cancel", [](cLoginDialog& d) { press(d, wxID_CANCEL); }, false,
         "login dialog: cancelled"},
        {"window closed", [](cLoginDialog& d) { d.Close(); }, false, "login dialog: cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LogCapture log;
        User user([&](cLoginDialog& dialog) {
            fill(dialog);
            c.act(dialog);
        });
        // A record comes back only on OK.
        const std::optional<qvLoginInfo::LoginInfo> login = qvAuthWidgets::show_login_dialog();
        EXPECT_TRUE(user.acted());
        ASSERT_EQ(login.has_value(), c.record);
        if (login) {
            EXPECT_EQ(login->user, "clinician");
        }
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(log.contains("S3cret"));
    }

    // a cancel ends the whole request: no text prompts follow
    const std::pair<const char*, std::function<void(cLoginDialog&)>> cancels[] = {
        {"Cancel", [](cLoginDialog& d) { press(d, wxID_CANCEL); }},
        {"Escape", [](cLoginDialog& d) { press_escape(d); }},
        {"window closed", [](cLoginDialog& d) { d.Close(); }},
    };
    // Each way out throws cLoginCancelled with this errmsg, and no text-mode prompts follow.
    for (const auto& [what, act] : cancels) {
        SCOPED_TRACE(what);
        qvtest::LogCapture log;
        User user(act);
        try {
            qvPG2::request_login_params();
            ADD_FAILURE() << "a cancelled dialog gave a record";
        } catch (const qvPG2::cLoginCancelled& e) {
            EXPECT_EQ(e.errmsg, "Can't connect to database without login information!");
        }
        EXPECT_TRUE(user.acted());
        EXPECT_FALSE(log.contains("text mode")) << log.text();
    }
}

TEST(LoginDialog, StartsFromTheEnvironmentWithTheFocusInTheFirstEmptyField) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string shown;  // host|port|database|user
        const char* focus;
    };
    // The focus goes to the first empty field. Host and port alone leave user as the first empty
    // one, since the database has a default. With host, database and user set, the focus goes to
    // the password.
    const Case cases[] = {
        {{}, "|5432|quenvar_v14|", "host"},
        {{{"PGHOST", "db.example.org"}, {"PGPORT", "6432"}},
         "db.example.org|6432|quenvar_v14|",
         "user"},
        {{{"PGHOST", "/run/pg"}, {"PGUSER", "clinician"}, {"PGDATABASE", "quenvar_v15"}},
         "/run/pg|5432|quenvar_v15|clinician",
         "password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::vector<std::unique_ptr<EnvIs>> env;
        // All four variables are set in every case, to "" when not listed, so values from the
        // surrounding environment cannot leak in.
        for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"}) {
            std::string value;  // empty counts as unset
            for (const auto& [given, v] : c.env)
                if (std::string(given) == name) value = v;
            env.push_back(std::make_unique<EnvIs>(name, value));
        }
        std::string shown, focus;
        User user([&](cLoginDialog& dialog) {
            shown = field<wxTextCtrl>(dialog, "host").GetValue().utf8_string() + "|" +
                    std::to_string(field<wxSpinCtrl>(dialog, "port").GetValue()) + "|" +
                    field<wxTextCtrl>(dialog, "database").GetValue().utf8_string() + "|" +
                    field<wxTextCtrl>(dialog, "user").GetValue().utf8_string();
            // The focused control's window name is compared with the field names.
            if (wxWindow* focused = wxWindow::FindFocus()) focus = focused->GetName().utf8_string();
            press(dialog, wxID_CANCEL);
        });
        // The environment's values are passed in as the starting record; the cancel then throws.
        EXPECT_THROW(qvPG2::request_login_params(qvPG2::login_from_environment()),
                     qvPG2::cLoginCancelled);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(focus, c.focus);
    }
}

TEST(LoginDialog, Screenshot) {
    qvLoginInfo::LoginInfo shown;
    shown.host = "db.example.org";
    shown.port = 5433;
    shown.database = "quenvar_v14";
    shown.user = "clinician";
    shown.password = kPassword;
    shown.SetProfile("default");
    // Built directly from a filled record, so no login request is involved.
    cLoginDialog dialog(nullptr, -1, shown);

    wxImage image;
    wxSize size;
    // Ten settle ticks, about 500 ms, give the dialog time to be drawn before the capture.
    User user(
        [&](cLoginDialog& d) {
            size = d.GetSize();
            image = screenshot(d);
            press(d, wxID_CANCEL);
        },
        10);
    // Returns once the step presses Cancel.
    dialog.ShowModal();
    ASSERT_TRUE(user.acted());
    ASSERT_TRUE(image.IsOk());
    // The copied screen area must match the dialog's size.
    EXPECT_EQ(image.GetSize(), size);
    // a drawn dialog, not an empty rectangle: text, fields and buttons
    EXPECT_GT(colours_in(image), 20u);

    // QV_BINARY_DIR must expand to a string literal, because it is joined to the next literal at
    // compile time.
    const std::string dir = QV_BINARY_DIR "/test-output";
    fs::create_directories(dir);
    const std::string file = dir + "/login-dialog.png";
    ASSERT_TRUE(image.SaveFile(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG));
    // Printed so the saved picture can be found and looked at.
    std::printf("screenshot of the login dialog: %s\n", file.c_str());
}

// ---------------------------------------------------------------------------

TEST(ToolkitPaths, TheUserConfigDirectoryComesFromTheToolkit) {
    // HOME points at a temp directory, so the directory created below lands there.
    qvtest::TempDir home("qvwxhome");
    EnvIs home_is("HOME", home.path());
    qvtest::LogCapture log;
    qvTools::qvPaths paths;
    // init_paths takes the user configuration directory from the toolkit and creates it.
    ASSERT_TRUE(paths.init_paths("qvtest-wx", &qvTools::wx_toolkit()));
    // wxGTK's user configuration directory is the home directory
    EXPECT_EQ(paths.user_config_dir(), home.path() + "/.qvtest-wx");
    EXPECT_TRUE(fs::is_directory(home.path() + "/.qvtest-wx"));
    // The toolkit's application name comes from the test program's own name.
    EXPECT_TRUE(log.contains("toolkit application name: [wx_gui_test]"));
    EXPECT_EQ(qvTools::wx_toolkit().port_name(), "wxGTK");
}

TEST(Icon, FirstReadableCandidateOrTheBuiltInImage) {
    qvtest::TempDir home("qvwxhome");
    EnvIs home_is("HOME", home.path());
    qvtest::TempDir data("qvwxdata");
    qvtest::TempDir base("qvwxbase");
    qvTools::qvPaths paths("quenvar", &qvTools::wx_toolkit());
    // Both search places point at empty temp directories, so only files written by the cases are
    // found.
    paths.set_system_app_data_dir(data.path());
    paths.set_local_base_dir(base.path());

    // Writes a solid-colour square side × side. The ASSERT returns only from the lambda.
    auto write_png = [](const std::string& file, int side) {
        fs::create_directories(fs::path(file).parent_path());
        wxImage image(side, side);
        image.SetRGB(wxRect(0, 0, side, side), 200, 30, 30);
        ASSERT_TRUE(image.SaveFile(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG));
    };
    const std::string builtin = "<built-in>";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string want;  // the file, <built-in>, or "" for an empty icon
        int side;
    };
    const std::string data_named = data.path("bitmaps/qv_icon-serpent_and_quenvar.png");
    const std::string base_named = base.path("bitmaps/qv_icon-serpent_and_quenvar.png");
    const std::string data_serpent = data.path("bitmaps/serpent.png");
    const std::string base_serpent = base.path("bitmaps/serpent.png");
    // The cases build on each other and show the search order. After the third case both
    // serpent.png files exist and the data dir's 32-pixel one wins. The named icon beside the
    // program (40) then beats both, and the data dir's named icon (48) beats it. Finally that file
    // is overwritten with text, and the result is an empty icon rather than a fallback to the
    // others.
    const Case cases[] = {
        {"no icon file", [] {}, builtin, 16},
        {"serpent.png beside the program", [&] { write_png(base_serpent, 24); }, base_serpent, 24},
        {"serpent.png in the data dir first", [&] { write_png(data_serpent, 32); }, data_serpent,
         32},
        {"the named icon before serpent.png", [&] { write_png(base_named, 40); }, base_named, 40},
        {"the data dir before the program's", [&] { write_png(data_named, 48); }, data_named, 48},
        {"a file that is no image",
         [&] { data.write("bitmaps/qv_icon-serpent_and_quenvar.png", "not a picture"); }, "", 0},
    };
    // each case adds to the files of the cases before it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        qvtest::LogCapture log;
        // Searched again for each case.
        const wxIcon icon = qvTools::get_icon();
        if (c.want.empty()) {
            EXPECT_FALSE(icon.IsOk());
            EXPECT_TRUE(log.contains("this platform doesn't support wx.Icon().LoadFile()"));
            continue;
        }
        ASSERT_TRUE(icon.IsOk());
        EXPECT_EQ(icon.GetWidth(), c.side);
        EXPECT_EQ(icon.GetHeight(), c.side);
        // The fallback is checked pixel for pixel against builtin_icon_xpm: 16 × 16 pixels × 3
        // bytes.
        if (c.want == builtin) {
            EXPECT_TRUE(log.contains("no icon file found, falling back to builtin (ugly) icon"));
            EXPECT_TRUE(log.contains("icon not found in [" + base_serpent + "]"));
            const wxImage got = wxBitmap(icon).ConvertToImage();
            const wxImage want = wxBitmap(qvTools::builtin_icon_xpm).ConvertToImage();
            ASSERT_EQ(got.GetSize(), want.GetSize());
            EXPECT_EQ(0, std::memcmp(got.GetData(), want.GetData(), 16 * 16 * 3));
        } else {
            EXPECT_TRUE(log.contains("icon found in [" + c.want + "]"));
        }
    }
}

// ---------------------------------------------------------------------------

namespace {

void fail_on_wx_assert(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg) {
    // A wxWidgets assertion becomes a test failure at wx's own file and line instead of a dialog
    // that would wait.
    ADD_FAILURE_AT(file.utf8_string().c_str(), line)
        << "wxWidgets assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " "
        << msg.utf8_string();
}

}  // namespace

// Its own main, because the toolkit must be started before any test and cleaned up after all of
// them.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qvtest::ensure_log();
    // The app object must exist before wxEntryStart.
    wxApp::SetInstance(new wxApp);
    // Fails without a display.
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start wxWidgets (no X display? run under xvfb-run)\n");
        return 1;
    }
    wxSetAssertHandler(fail_on_wx_assert);
    // wx's own complaints go to standard error, never into a message box that waits
    delete wxLog::SetActiveTarget(new wxLogStderr);
    // Needed to save and load PNG files in the tests.
    wxInitAllImageHandlers();
    const int status = RUN_ALL_TESTS();
    // Shuts the toolkit down after all tests and before the status is returned.
    wxEntryCleanup();
    return status;
}
