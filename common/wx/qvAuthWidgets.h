// The graphical login dialog. Linking this library installs it as the
// graphical path of qvPG2::request_login_params().
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include <optional>

#include "qvLoginInfo.h"

class wxSpinCtrl;
class wxTextCtrl;

namespace qvAuthWidgets {

// The fields of a login record. Every control carries the record field's name
// as its window name ("host", "port", "database", "user", "password", "profile").
class cLoginPanel : public wxPanel {
  public:
    cLoginPanel(wxWindow* parent, const qvLoginInfo::LoginInfo& initial);

    // The record as filled in when the user confirmed it; absent before that
    // and after a cancel.
    std::optional<qvLoginInfo::LoginInfo> GetLoginInfo() const { return accepted_; }

    // Takes the fields into the record (OK) or forgets it (Cancel).
    void accept();
    void cancel();

    // The first of host, database, user and password that is empty, if any.
    wxWindow* first_empty_field() const;

  private:
    wxTextCtrl* add_text(wxSizer* grid, const char* name, const std::string& label,
                         const std::optional<std::string>& value, long style = 0);

    wxTextCtrl* host_ = nullptr;
    wxSpinCtrl* port_ = nullptr;
    wxTextCtrl* database_ = nullptr;
    wxTextCtrl* user_ = nullptr;
    wxTextCtrl* password_ = nullptr;  // masked
    wxTextCtrl* profile_ = nullptr;
    std::optional<qvLoginInfo::LoginInfo> accepted_;
};

// A modal dialog around cLoginPanel with OK and Cancel (Escape and closing the
// window cancel too); it opens with the keyboard focus in the first empty
// field. Without an initial
// record it offers what the text prompts offer: no host, database
// "quenvar_v14", port 5432.
class cLoginDialog : public wxDialog {
  public:
    cLoginDialog(wxWindow* parent, wxWindowID id,
                 const std::optional<qvLoginInfo::LoginInfo>& initial = std::nullopt);

    cLoginPanel* panel() const { return panel_; }
    std::optional<qvLoginInfo::LoginInfo> GetLoginInfo() const { return panel_->GetLoginInfo(); }

  private:
    void on_ok(wxCommandEvent& event);
    void on_cancel(wxCommandEvent& event);

    cLoginPanel* panel_;
};

// The graphical path as qvPG2 calls it: the dialog without parent (id -1),
// starting from `initial`, shown modally and destroyed again; the record, or
// absent when the user cancelled. Fails with qvExceptions::NoGuiError while no
// wxWidgets application object exists.
std::optional<qvLoginInfo::LoginInfo> show_login_dialog(
    const std::optional<qvLoginInfo::LoginInfo>& initial = std::nullopt);

}  // namespace qvAuthWidgets
