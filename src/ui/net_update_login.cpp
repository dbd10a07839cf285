// The online update view's login: the account's checks, the login run and
// what its statuses say.
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <chrono>
#include <thread>

#include "core/global_data.h"
#include "core/messages.h"
#include "install/eject_message.h"
#include "install/run_outcome.h"
#include "online/net_progress_text.h"
#include "online/server_endpoint.h"
#include "online/status_strings.h"
#include "platform/codepage.h"
#include "platform/shown_text.h"
#include "platform/volume.h"
#include "ui/bitmap_button.h"
#include "ui/card_ejector.h"
#include "ui/dialogs.h"
#include "ui/edges.h"
#include "ui/net_update_view.h"
#include "ui/net_update_view_parts.h"

namespace zantor {

using namespace net_view;  // the view's string numbers and layout

// ---- Login -----------------------------------------------------------------

void CNetUpdateView::LoginClicked() {
  CGlobalData& d = data();
  d.userName = accountEdit_->text().toStdString();
  {
    QByteArray typed = passwordEdit_->text().toUtf8();
    d.password = std::string_view(typed.constData(), static_cast<size_t>(typed.size()));
    typed.fill('\0');
  }
  if (d.userName.empty()) {
    ShowMessage(TextOf(kEmptyUser), "Error", MessageIcon::Error, MessageButtons::Ok,
                [this](MessageAnswer) { accountEdit_->setFocus(); });
    return;
  }
  if (Utf8ToUtf16(d.password).size() < kMinPasswordLength) {
    ShowMessage(TextOf(kShortPassword), "Error", MessageIcon::Error, MessageButtons::Ok,
                [this](MessageAnswer) { passwordEdit_->setFocus(); });
    return;
  }
  const std::string notice = d.RememberNotice(d.RememberAccount(rememberBox_->isChecked()));
  if (!notice.empty()) ShowMessage(notice, TextOf(186), MessageIcon::Warning);
  // After the notice is read.
  Deliver([this] { StartLogin(); });
}

void CNetUpdateView::StartLogin() {
  CGlobalData& d = data();
  // The list merges into the table as it is: the last run's marks stay on
  // their rows, but a rebuilt table no longer brings them back.
  runSerial_.clear();
  startWhenSized_ = false;
  d.deviceSerial = selectedSerial_;
  const LoginRequest request{d.userName, d.password, d.deviceSerial,
                             d.GetDeviceRoot(d.deviceSerial), d.deviceLanguage};
  listRequested_ = false;
  if (engine_->StartLogin(request, events_)) {
    statusText = Text(kLoggingIn);
    // Said once, and kept while the login runs: the password goes in the
    // clear to a server the user chose.
    const EngineSettings& server = engine_->settings();
    clearLoginNotice_.clear();  // a stopped login may have left it
    if (!clearLoginTold_ && LoginGoesInClear(server.tls, server.host)) {
      clearLoginTold_ = true;
      clearLoginNotice_ = Q(
          FormatText(TextOf(kClearLoginNotice), {server.host + ":" + std::to_string(server.port)}));
      statusText = clearLoginNotice_;
    }
    SetState(ViewState::LoggingIn);
  } else {
    statusText = Text(kListFailed);
    SetState(ViewState::Idle);
  }
  update();
}

void CNetUpdateView::OnLoginStatus(const LoginEvent& event) {
  const int64_t code = event.code;
  const int64_t subCode = event.subCode;
  if (code == NET_LOGGED_IN || code == NET_LIST_REQUESTED) {
    listRequested_ = code == NET_LIST_REQUESTED;
    statusText =
        clearLoginNotice_.isEmpty() ? Text(LoginStatusStringId(code, subCode)) : clearLoginNotice_;
    update();
    return;
  }
  clearLoginNotice_.clear();
  if (code == NET_LIST_READY && event.offers.empty()) {
    statusText = Text(kListReady);
    engine_->StopLogin();
    SetState(ViewState::Idle);
  } else if (code == NET_LIST_READY) {
    TaskQueue offers;
    for (const TaskItem& item : event.offers) offers.Push(item);
    table_.FillFromServerList(offers);
    RefreshTable();
    statusText = Text(kListReady);
    SetState(ViewState::ListShown);
    AskSizes();
  } else {
    statusText = Q(LoginFailureText(code, subCode, event.reason));
    SetState(ViewState::Idle);
    // A refused login is most often a mistyped password: ready to retype.
    if (code == NET_LOGIN_FAILED && subCode == LOGIN_REFUSED) {
      passwordEdit_->setFocus(Qt::OtherFocusReason);
      passwordEdit_->selectAll();
    }
  }
  update();
}

std::string CNetUpdateView::LoginFailureText(int64_t code, int64_t subCode,
                                             const Reason& reason) const {
  std::string generic = TextOf(LoginStatusStringId(code, subCode));
  // "Login refused" is the server's own verdict; every other failure says
  // what the engine saw, naming the server or the proxy.
  if (code == NET_LOGIN_FAILED && subCode == LOGIN_REFUSED) return generic;
  if (reason.empty()) return generic;
  // The server sent the list; our own folder could not keep it.
  std::string worded = ShownText(Word(reason, [this](unsigned id) { return TextOf(id); }));
  if (code == NET_FOLDER_FAILED || code == NET_FILE_FAILED) return worded;
  const bool listStep = code != NET_LOGIN_FAILED && listRequested_;
  return FormatText(TextOf(listStep ? kCannotGetList : kCannotLogIn), {worded});
}

}  // namespace zantor
