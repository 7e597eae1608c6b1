// Support for driving envoycfg's real widgets in tests and in the screenshot program: a scratch
// settings store, records built field by field, and answering modal windows.
//
// Threads: the UI thread only.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/SettingsStore.h"

namespace envoy {

// Makes a private XDG_RUNTIME_DIR (mode 0700) and selects the offscreen platform unless one is
// chosen; call before the QApplication is created.
void PrepareHeadlessQt();

// A scratch ENVOY_ROOT for one test: created on construction, removed on destruction.
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  const std::string& path() const { return path_; }
  std::unique_ptr<SettingsStore> OpenStore() const;
  // Writes one "Mappings" value (a string value with its NUL unless `type` says otherwise).
  void PutEntry(const std::string& name, const std::string& record) const;
  void PutValue(const std::string& key_path, const std::string& name, uint32_t type,
                const std::string& data) const;
  // The "Mappings" entries as the tool loads them.
  std::map<std::string, std::string> StoredEntries() const;
  // The raw value, or false when it is absent.
  bool StoredValue(const std::string& key_path, const std::string& name, StoreValue* value) const;

 private:
  std::string path_;
};

// A record from its sixteen fields.
std::string MakeRecord(const std::array<std::string, 16>& fields);

// Polls every 10 ms for a modal (or, with popup, a popup) widget of type T and then calls
// `answer` with it, once. After 5 s without one it closes whatever modal window is up, so that
// a test cannot hang, and sets *ModalTimedOut().
bool* ModalTimedOut();

template <typename T>
void WhenModal(std::function<void(T*)> answer, bool popup = false) {
  auto* timer = new QTimer();
  auto waited = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, waited, answer, popup]() {
    QWidget* active = popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    if (T* widget = qobject_cast<T*>(active)) {
      timer->stop();
      timer->deleteLater();
      answer(widget);
      return;
    }
    if (++*waited > 500) {
      timer->stop();
      timer->deleteLater();
      *ModalTimedOut() = true;
      if (active != nullptr) active->close();
    }
  });
  timer->start(10);
}

}  // namespace envoy
