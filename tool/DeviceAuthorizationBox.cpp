/*
 * Runs the device authorization grant on a worker thread while a modal window shows its progress.
 * The constructor builds the widgets and starts the thread at once; the prompt and the result come
 * back as queued calls to ShowPrompt and Finished, while the token crosses directly in
 * received_token_ under token_lock_. Cancelling during the grant only raises stop_: the window
 * stays until Finished has joined the thread and then closes it.
 */
#include "tool/DeviceAuthorizationBox.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/SecretWipe.h"
#include "tool/ProgramIcon.h"

namespace envoy {

namespace {

QLabel* Selectable(QLabel* label) {
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

DeviceAuthorizationBox::DeviceAuthorizationBox(DeviceAuthorizationRun run, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QString::fromUtf8(kAuthorizeCaption));
  setWindowIcon(ProgramIcon());
  auto* layout = new QVBoxLayout(this);
  status_ = Selectable(new QLabel(QString::fromUtf8(kAuthorizeStarting), this));
  status_->setWordWrap(true);
  open_ = new QLabel(QString::fromUtf8(kAuthorizeOpenAddress), this);
  address_ = Selectable(new QLabel(this));
  enter_ = new QLabel(QString::fromUtf8(kAuthorizeEnterCode), this);
  code_ = Selectable(new QLabel(this));
  QFont code_font = code_->font();
  code_font.setPointSizeF(code_font.pointSizeF() * 1.6);
  code_font.setBold(true);
  code_->setFont(code_font);
  // The prompt rows stay hidden until ShowPrompt has an address and a code to put in them. The
  // casts give the list one element type, which its deduction needs.
  for (QWidget* prompt : {static_cast<QWidget*>(open_), static_cast<QWidget*>(address_),
                          static_cast<QWidget*>(enter_), static_cast<QWidget*>(code_)}) {
    prompt->hide();
    layout->addWidget(prompt);
  }
  layout->addWidget(status_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  setMinimumWidth(420);
  connect(cancel_, &QPushButton::clicked, this, &DeviceAuthorizationBox::reject);

  // The grant's thread reaches the box only through queued calls, which Qt drops once the box
  // is gone; the destructor joins the thread before that.
  QPointer<DeviceAuthorizationBox> self(this);
  run.out = nullptr;
  run.stop = &stop_;
  run.on_prompt = [self](const DeviceAuthorizationPrompt& prompt) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, prompt] {
          if (self) self->ShowPrompt(prompt);
        },
        Qt::QueuedConnection);
  };
  // Runs on the grant's thread, hence the lock. A plain this is enough, because the destructor
  // joins the thread before the members go.
  run.store = [this](const std::string& refresh_token, std::string*) {
    std::lock_guard<std::mutex> guard(token_lock_);
    received_token_ = refresh_token;
    return true;
  };
  thread_ = std::thread([self, run = std::move(run)] {
    std::string err;
    const bool ok = RunDeviceAuthorization(run, &err);
    const QString text = QString::fromStdString(err);
    QMetaObject::invokeMethod(
        self.data(),
        [self, ok, text] {
          if (self) self->Finished(ok, text);
        },
        Qt::QueuedConnection);
  });
}

DeviceAuthorizationBox::~DeviceAuthorizationBox() {
  // Raised before the join, which would otherwise last until the grant ended by itself.
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
  WipeSecret(&received_token_);
  WipeSecret(&refresh_token_);
}

void DeviceAuthorizationBox::ShowPrompt(const DeviceAuthorizationPrompt& prompt) {
  if (!running_) return;
  address_->setText(QString::fromStdString(prompt.complete_address.empty()
                                               ? prompt.address
                                               : prompt.address + "\n" + prompt.complete_address));
  code_->setText(QString::fromStdString(prompt.user_code));
  for (QWidget* shown : {static_cast<QWidget*>(open_), static_cast<QWidget*>(address_),
                         static_cast<QWidget*>(enter_), static_cast<QWidget*>(code_)}) {
    shown->show();
  }
  // After an early Cancel the "Stopping..." text has to stay.
  if (!stop_.Raised()) {
    // Rounds up to whole minutes: 600 seconds give 659 / 60 = 10, and 61 seconds give 2.
    status_->setText(QString::fromUtf8(kAuthorizeWaiting).arg((prompt.lifetime_seconds + 59) / 60));
  }
  adjustSize();
}

void DeviceAuthorizationBox::Finished(bool ok, const QString& err) {
  running_ = false;
  // The thread posted this call as its last step, so the join is short.
  if (thread_.joinable()) thread_.join();
  // A stop outranks success: a token that came after Cancel stays in received_token_ and is wiped
  // by the destructor.
  if (stop_.Raised()) {
    QDialog::reject();
    return;
  }
  if (ok) {
    {
      std::lock_guard<std::mutex> guard(token_lock_);
      // Swapping with the empty string leaves no second copy of the token behind.
      refresh_token_.swap(received_token_);
    }
    accept();
    return;
  }
  status_->setText(QString::fromUtf8(kAuthorizeFailed).arg(err));
  // With running_ false, a click now takes the branch of reject() that closes the box.
  cancel_->setText(QStringLiteral("Close"));
  adjustSize();
}

void DeviceAuthorizationBox::reject() {
  if (!running_) {
    QDialog::reject();
    return;
  }
  stop_.Raise();
  status_->setText(QString::fromUtf8(kAuthorizeStopping));
  cancel_->setEnabled(false);
}

}  // namespace envoy
