// qvTools with wxWidgets: the toolkit as the path detection sees it, and the
// application icon.
#pragma once

#include <wx/icon.h>

#include <string>

#include "qvTools.h"

namespace qvTools {

// wxWidgets as a cGuiToolkit: the application object's name and
// wxStandardPaths. Every call fails with qvExceptions::NoGuiError while no
// application object exists.
class cWxToolkit final : public cGuiToolkit {
  public:
    std::string app_name() const override;
    std::string user_config_dir() const override;
    std::string config_dir() const override;
    std::string data_dir() const override;
    std::string port_name() const override;
};

// The toolkit of this process.
const cGuiToolkit& wx_toolkit();

// The built-in 16x16 icon (XPM, 8 colours, one character per pixel).
extern const char* const builtin_icon_xpm[];

// The application icon: the first readable of
//   <system_app_data_dir>/bitmaps/qv_icon-serpent_and_quenvar.png
//   <local_base_dir>/bitmaps/qv_icon-serpent_and_quenvar.png
//   <system_app_data_dir>/bitmaps/serpent.png
//   <local_base_dir>/bitmaps/serpent.png
// with the directories of qvPaths("quenvar", wx) (detected on first use); the
// built-in icon when there is none, and an empty icon (IsOk() false) when the
// file found cannot be loaded.
wxIcon get_icon(const cGuiToolkit& wx = wx_toolkit());

}  // namespace qvTools
