// AboutDialog: the About box of envoycfg (template 100): the program icon, the program's name
// and version, and OK, which closes it.
//
// Threads: the UI thread only.
#pragma once

#include <QDialog>

#include "tool/DialogTemplate.h"

namespace envoy {

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);
  QWidget* Control(int id) const { return built_.Find(id); }

 private:
  BuiltDialog built_;
};

}  // namespace envoy
