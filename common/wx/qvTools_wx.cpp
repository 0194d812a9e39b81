// qvTools with wxWidgets: the toolkit's standard paths and the application icon.
#include "qvTools_wx.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/platinfo.h>
#include <wx/stdpaths.h>

#include <filesystem>
#include <fstream>

#include "qvExceptions.h"
#include "qvLog2.h"

namespace fs = std::filesystem;

namespace qvTools {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.tools"); }

// Each path getter of cWxToolkit goes through here, so all of them fail with the same NoGuiError
// until wxTheApp exists.
wxStandardPaths& standard_paths() {
    if (!wxTheApp)
        throw qvExceptions::NoGuiError(
            "no wxWidgets application object yet: cannot ask the toolkit for paths");
    return wxStandardPaths::Get();
}

// Passing error_code means a missing file or an unreadable directory gives false instead of
// throwing; opening the file then also requires read permission, not just existence.
bool readable_file(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream probe(path, std::ios::binary);
    return probe.is_open();
}

// Collects what wxWidgets would report while it lives (instead of showing it).
class wxMessages : public wxLog {
  public:
    // The constructor installs this object as wx's active log target and keeps the previous one;
    // the destructor puts that one back, so instances must end in the reverse order of creation.
    // Copying is deleted because two copies would restore the target twice.
    wxMessages() : previous_(wxLog::SetActiveTarget(this)) {}
    ~wxMessages() override { wxLog::SetActiveTarget(previous_); }
    wxMessages(const wxMessages&) = delete;
    wxMessages& operator=(const wxMessages&) = delete;
    const std::string& text() const { return text_; }

  protected:
    // Every level is collected, and messages are joined with "; " so that several wx complaints
    // fit into one log line.
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override {
        if (!text_.empty()) text_ += "; ";
        text_ += msg.utf8_string();
    }

  private:
    wxLog* previous_;
    std::string text_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string cWxToolkit::app_name() const {
    if (!wxTheApp)
        throw qvExceptions::NoGuiError("no wxWidgets application object yet: no application name");
    return wxTheApp->GetAppName().utf8_string();
}

std::string cWxToolkit::user_config_dir() const {
    return standard_paths().GetUserConfigDir().utf8_string();
}

std::string cWxToolkit::config_dir() const { return standard_paths().GetConfigDir().utf8_string(); }

std::string cWxToolkit::data_dir() const { return standard_paths().GetDataDir().utf8_string(); }

// Unlike the other members, this reads only platform info and does not check wxTheApp.
std::string cWxToolkit::port_name() const {
    return wxPlatformInfo::Get().GetPortIdName().utf8_string();
}

const cGuiToolkit& wx_toolkit() {
    // A function-local static, built on first call; every caller shares this one object.
    static const cWxToolkit toolkit;
    return toolkit;
}

// ---------------------------------------------------------------------------

// A serpent winding round a staff.
const char* const builtin_icon_xpm[] = {
    "16 16 8 1",        "  c None",         ". c #1B3A1B",      "g c #2E8B3A",
    "l c #9CD86A",      "b c #6B4423",      "y c #C8A060",      "r c #D02020",
    "w c #FFFFFF",      "       yb       ", "      yybb      ", "       yb .gg.  ",
    "       yb.gwgg.r", "       yb.gllg. ", "       ybgg..   ", "     .ggggg.    ",
    "    .ggl.yb     ", "    .gl. yb     ", "     .gggggg.   ", "       yb.lgg.  ",
    "       yb .lg.  ", "      .ggggg.   ", "     .glgyb     ", "     .gl.yb     ",
    "      .. yb     ",
};

wxIcon get_icon(const cGuiToolkit& wx) {
    auto& lg = log();
    qvPaths paths("quenvar", &wx);

    std::string found;
    // Candidates are tried in order: the full name before the short one, and for each name the
    // system directory before the local one. The first readable file wins.
    for (const auto& [dir, name] : {
             std::pair{paths.system_app_data_dir(), "qv_icon-serpent_and_quenvar.png"},
             std::pair{paths.local_base_dir(), "qv_icon-serpent_and_quenvar.png"},
             std::pair{paths.system_app_data_dir(), "serpent.png"},
             std::pair{paths.local_base_dir(), "serpent.png"},
         }) {
        const std::string candidate = (fs::path(dir) / "bitmaps" / name).string();
        if (readable_file(candidate)) {
            found = candidate;
            break;
        }
        lg.debug("icon not found in [%s]", candidate);
    }

    wxIcon icon;
    if (found.empty()) {
        lg.warning("no icon file found, falling back to builtin (ugly) icon");
        // Reached only when none of the four candidates is readable; the XPM is built into the
        // program.
        icon.CopyFromBitmap(wxBitmap(builtin_icon_xpm));
        return icon;
    }

    lg.debug("icon found in [%s]", found);
    // LoadFile with wxBITMAP_TYPE_ANY depends on registered image handlers, so handlers are
    // registered here when PNG has none.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    // Created just before LoadFile, so anything wx reports while loading goes into the error line
    // below instead of being shown; the previous log target is restored on return.
    wxMessages messages;
    if (!icon.LoadFile(wxString::FromUTF8(found), wxBITMAP_TYPE_ANY)) {
        lg.error("this platform doesn't support wx.Icon().LoadFile(): %s", messages.text());
        // Resets the icon to an empty one so the caller can detect failure through IsOk().
        icon = wxIcon();
    }
    return icon;
}

}  // namespace qvTools
