// DeviceAuthorizationBox: the modal window of the Authentication dialog's Authorize button. It
// runs the device authorization grant (net/DeviceAuthorization.h, the one envoyreg authorize
// runs) for the settings it is given, shows the verification address and the user code as soon
// as the device endpoint has given them, and waits for the user to sign in at that address from
// any browser.
//
// The outcome: once the token endpoint gives a refresh token the box closes with Accepted and
// refresh_token() holds it; nothing is stored (the Authentication dialog puts it into its
// refresh-token field, which is stored with the entry when the entry editor is closed with OK).
// A refusal, an expired code or a failed connection is shown in the box (the grant's one-line
// error text, scrubbed of secrets) and Cancel becomes Close. Cancel or closing the window stops
// the grant at its next wait or exchange; the box closes with Rejected once the grant has ended.
//
// Threads: the grant runs on a thread of the box's own; the prompt and the outcome come back to
// the UI thread as queued calls, and everything else is the UI thread's. The destructor stops
// the grant and waits for its thread.
#pragma once

#include <QDialog>
#include <QString>
#include <mutex>
#include <string>
#include <thread>

#include "net/DeviceAuthorization.h"
#include "net/StopSignal.h"

class QLabel;
class QPushButton;

namespace envoy {

inline constexpr const char* kAuthorizeCaption = "Authorize";
inline constexpr const char* kAuthorizeStarting = "Asking the authorization server for a code...";
inline constexpr const char* kAuthorizeOpenAddress = "Open this address in a browser:";
inline constexpr const char* kAuthorizeEnterCode = "and enter this code:";
// %1: the code's lifetime in minutes.
inline constexpr const char* kAuthorizeWaiting =
    "Waiting for the sign-in (the code is valid for %1 minutes)...";
inline constexpr const char* kAuthorizeStopping = "Stopping...";
// %1: the grant's error text.
inline constexpr const char* kAuthorizeFailed = "The authorization failed: %1";

class DeviceAuthorizationBox : public QDialog {
  Q_OBJECT

 public:
  // Starts the grant for `run` at once (its out, on_prompt, store and stop are the box's own).
  explicit DeviceAuthorizationBox(DeviceAuthorizationRun run, QWidget* parent = nullptr);
  ~DeviceAuthorizationBox() override;

  // After Accepted: the refresh token the grant gave.
  const std::string& refresh_token() const { return refresh_token_; }

  QLabel* AddressLabel() const { return address_; }
  QLabel* CodeLabel() const { return code_; }
  QLabel* StatusLabel() const { return status_; }
  QPushButton* CancelButton() const { return cancel_; }

  // Cancel, Escape or the window's close: stops the grant, and closes once it has ended.
  void reject() override;

 private:
  void ShowPrompt(const DeviceAuthorizationPrompt& prompt);
  void Finished(bool ok, const QString& err);

  QLabel* status_ = nullptr;
  QLabel* open_ = nullptr;
  QLabel* address_ = nullptr;
  QLabel* enter_ = nullptr;
  QLabel* code_ = nullptr;
  QPushButton* cancel_ = nullptr;

  StopSignal stop_;
  bool running_ = true;         // UI thread: the grant has not reported its end yet
  std::mutex token_lock_;       // guards received_token_ (written on the grant's thread)
  std::string received_token_;  // guarded by token_lock_
  std::string refresh_token_;   // UI thread, after the grant has ended
  std::thread thread_;          // the grant
};

}  // namespace envoy
