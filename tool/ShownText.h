// Stored bytes as the tool's widgets show them.
//
// The store holds every text as bytes; the widgets hold UTF-8 decoded text. Bytes that are not
// valid UTF-8 (such as ISO-8859-1 from an older export) are shown with the replacement character
// U+FFFD in place of each bad sequence, and the widget showing them is marked with
// kNotTextMark. The tool never writes the shown text back for such bytes unless the user
// changed it (ServiceDescriptionDialog.h).
//
// Threads: the UI thread only (SetNotTextMark); the other functions are plain.
#pragma once

#include <QString>
#include <string_view>

class QLineEdit;

namespace envoy {

// The text a widget shows for `bytes`.
QString ShownText(std::string_view bytes);

// true when ShownText(bytes) gives back exactly `bytes` as UTF-8.
bool ShowsExactly(std::string_view bytes);

// The tool tip of a widget that shows bytes that are not text.
inline constexpr const char* kNotTextMark =
    "This field holds bytes that are not UTF-8 text. They are shown with replacement characters "
    "(\xEF\xBF\xBD) and kept exactly as stored unless you change the field; a changed field is "
    "stored as UTF-8.";
// The object name of the warning icon that SetNotTextMark puts at the end of a field.
inline constexpr const char* kNotTextMarkName = "notTextMark";

// Marks `field`, which now shows `shown`, when `marked` (the bytes behind it are not text): a
// warning icon at its end and kNotTextMark as the tool tip of both. The mark stays while the
// field's text is still `shown` and goes once the user changes it. With `marked` false any
// earlier mark is taken away.
void SetNotTextMark(QLineEdit* field, bool marked, const QString& shown);

// true while `field` carries a visible mark of SetNotTextMark.
bool IsMarkedNotText(const QLineEdit* field);

}  // namespace envoy
