// The graphical login dialog.
#include "qvAuthWidgets.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>

#include "qvExceptions.h"
#include "qvI18N.h"
#include "qvLog2.h"
#include "qvPG2_login.h"

namespace qvAuthWidgets {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.db"); }

wxString wx_text(const std::string& utf8) { return wxString::FromUTF8(utf8); }

// Always yields a value, even for an empty control, so an empty host is stored as "" rather than
// absent; the hint below describes "" as a local connection.
std::optional<std::string> text_of(const wxTextCtrl* ctrl) {
    return ctrl->GetValue().utf8_string();
}

// an empty field is an absent value where the record allows one
std::optional<std::string> optional_text_of(const wxTextCtrl* ctrl) {
    std::string text = ctrl->GetValue().utf8_string();
    if (text.empty()) return std::nullopt;
    return text;
}

// Host is "" rather than absent. The port is left unset here, so the spin control keeps its own
// default of 5432.
qvLoginInfo::LoginInfo dialog_defaults() {
    qvLoginInfo::LoginInfo login;
    login.host = "";
    login.database = "quenvar_v14";
    return login;
}

// Linking this library makes the dialog the graphical login path.
const bool installed = [] {
    // Runs during static initialisation, before main, and registers show_login_dialog with qvPG2;
    // the bool exists only to give the lambda a place to run.
    qvPG2::set_gui_login_dialog(&show_login_dialog);
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------

cLoginPanel::cLoginPanel(wxWindow* parent, const qvLoginInfo::LoginInfo& initial)
    : wxPanel(parent, wxID_ANY) {
    // Two columns: right-aligned labels and controls. Column 1 is growable, so extra dialog width
    // goes to the controls. Each add_text call fills one row.
    auto* grid = new wxFlexGridSizer(2, wxSize(12, 6));
    grid->AddGrowableCol(1, 1);

    host_ = add_text(grid, "host", _("Host:"), initial.host);
    host_->SetHint(wx_text(_("empty: local connection (not TCP/IP)")));

    grid->Add(new wxStaticText(this, wxID_ANY, wx_text(_("Port:"))), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    port_ = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxSP_ARROW_KEYS, 1, 65535, 5432, "port");
    // The record's port replaces the spin default only when it lies in 1..65535; a port of 0, for
    // example, leaves 5432 showing.
    if (const int port = initial.GetPort(); port >= 1 && port <= 65535) port_->SetValue(port);
    grid->Add(port_, 0, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);

    database_ = add_text(grid, "database", _("Database:"), initial.database);
    user_ = add_text(grid, "user", _("User:"), initial.user);
    password_ = add_text(grid, "password", _("Password:"), initial.password, wxTE_PASSWORD);
    profile_ = add_text(grid, "profile", _("Profile:"), initial.GetProfile());

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(
        new wxStaticText(this, wxID_ANY, wx_text(_("Please enter the required login parameters:"))),
        0, wxBOTTOM, 12);
    column->Add(grid, 1, wxEXPAND);
    SetSizer(column);
}

// Adds the label cell, then the control cell, so the order of calls sets the row order. The window
// name is the record field's name, so the control can be found by that name.
wxTextCtrl* cLoginPanel::add_text(wxSizer* grid, const char* name, const std::string& label,
                                  const std::optional<std::string>& value, long style) {
    grid->Add(new wxStaticText(this, wxID_ANY, wx_text(label)), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    auto* ctrl = new wxTextCtrl(this, wxID_ANY, wx_text(value.value_or("")), wxDefaultPosition,
                                wxSize(FromDIP(280), -1), style, wxDefaultValidator, name);
    grid->Add(ctrl, 1, wxEXPAND);
    return ctrl;
}

void cLoginPanel::accept() {
    // A fresh record, so any fields of the initial record that the panel does not show are not
    // carried into the result.
    qvLoginInfo::LoginInfo login;
    login.host = text_of(host_);
    login.port = port_->GetValue();
    login.database = text_of(database_);
    login.user = text_of(user_);
    login.password = text_of(password_);
    // Profile is the only field where an empty control becomes an absent value.
    login.SetProfile(optional_text_of(profile_));
    accepted_ = std::move(login);
}

// Afterwards GetLoginInfo is absent, which is how show_login_dialog reports a cancel.
void cLoginPanel::cancel() { accepted_.reset(); }

wxWindow* cLoginPanel::first_empty_field() const {
    // Port and profile are not checked: the spin control always holds a number, and profile may
    // stay empty.
    for (wxTextCtrl* field : {host_, database_, user_, password_})
        if (field->IsEmpty()) return field;
    return nullptr;
}

// ---------------------------------------------------------------------------

cLoginDialog::cLoginDialog(wxWindow* parent, wxWindowID id,
                           const std::optional<qvLoginInfo::LoginInfo>& initial)
    : wxDialog(parent, id, wx_text(_("Quenvar: database login"))) {
    panel_ = new cLoginPanel(this, initial ? *initial : dialog_defaults());

    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(panel_, 1, wxEXPAND | wxALL, FromDIP(12));
    outer->Add(CreateSeparatedButtonSizer(wxOK | wxCANCEL), 0,
               wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
    SetSizerAndFit(outer);
    CentreOnScreen();

    Bind(wxEVT_BUTTON, &cLoginDialog::on_ok, this, wxID_OK);
    Bind(wxEVT_BUTTON, &cLoginDialog::on_cancel, this, wxID_CANCEL);
    // the toolkit focuses the first control as the dialog comes up: the user
    // starts typing where something is missing instead
    Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
        // Skip lets the default initialisation run. CallAfter moves the focus only after the
        // toolkit has set its own, which would otherwise override this focus.
        event.Skip();
        if (wxWindow* field = panel_->first_empty_field())
            CallAfter([field] { field->SetFocus(); });
    });
}

void cLoginDialog::on_ok(wxCommandEvent&) {
    // accept must come first: GetLoginInfo is dereferenced in the log line and would be empty
    // before it.
    panel_->accept();
    log().info("login dialog: parameters entered [%s]", panel_->GetLoginInfo()->GetInfoStr());
    EndModal(wxID_OK);
}

void cLoginDialog::on_cancel(wxCommandEvent&) {
    panel_->cancel();
    log().info("login dialog: cancelled");
    EndModal(wxID_CANCEL);
}

// ---------------------------------------------------------------------------

std::optional<qvLoginInfo::LoginInfo> show_login_dialog(
    const std::optional<qvLoginInfo::LoginInfo>& initial) {
    if (!wxTheApp)
        throw qvExceptions::NoGuiError(
            "no wxWidgets application object yet: cannot show the login dialog");
    // a top-level window is destroyed, not deleted, whichever way this ends
    auto destroy = [](wxDialog* dialog) { dialog->Destroy(); };
    // The deleter calls Destroy, so an exception from ShowModal still tears the window down.
    std::unique_ptr<cLoginDialog, decltype(destroy)> dialog(new cLoginDialog(nullptr, -1, initial),
                                                            destroy);
    dialog->ShowModal();
    // The record is copied out before the unique_ptr destroys the dialog. ShowModal's return code
    // is ignored; a cancel shows up as an absent record.
    return dialog->GetLoginInfo();
}

}  // namespace qvAuthWidgets
