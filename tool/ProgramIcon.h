// ProgramIcon: the icon of envoycfg (its windows and the About box): a white envelope on a
// blue square, drawn in code at 16, 32 and 48 pixels so that no image file is needed.
//
// Threads: the UI thread only, after the QApplication exists.
#pragma once

#include <QIcon>

namespace envoy {

QIcon ProgramIcon();

}  // namespace envoy
