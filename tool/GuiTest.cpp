// envoycfg driven through its real widgets on the offscreen platform, against a scratch store.
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "config/EntrySenderProof.h"
#include "config/EntrySignIn.h"
#include "net/testing/ScriptedServer.h"
#include "platform/DataProtection.h"
#include "tool/AboutDialog.h"
#include "tool/AuthenticationDialog.h"
#include "tool/ControlPanelDialog.h"
#include "tool/DeviceAuthorizationBox.h"
#include "tool/GuiTestSupport.h"
#include "tool/RecordText.h"
#include "tool/SendersDialog.h"
#include "tool/ServiceDescriptionDialog.h"
#include "tool/ShownText.h"
#include "tool/Templates.h"

namespace envoy {

namespace {

// Path of the key that holds the entries as values. Tests use it to plant or read a raw value
// directly, such as a binary one or one with a name too long to be shown.
const std::string kMappingsPath = std::string(kProductKeyPath) + "\\" + kMappingsKeyName;

// Builds a full record of 16 fields, taking as parameters just those the list shows besides the
// name: field 0 is the host, 2 the mailbox, 4 the URL and 10 the enabled flag. The password in
// field 3 is the clear text "pw", and of the flags in fields 12 and 13 logging is on and verbose
// mode off.
std::string Record(std::string host, std::string mailbox, std::string url, std::string enabled) {
  return MakeRecord({host, "110", mailbox, "pw", url, "urn:act", "smtp.example", "25", "gw.example",
                     "gw@example", enabled, "/var/log/x.log", "1", "0", "", ""});
}

void Click(QWidget* widget) {
  // QVERIFY returns from this helper only. A null widget therefore marks the test as failed and is
  // not clicked, but the calling test goes on with its next statement.
  QVERIFY(widget != nullptr);
  QTest::mouseClick(widget, Qt::LeftButton);
}

// Types `text` into `widget` key by key, letters beyond ASCII too (QTest::keyClicks takes ASCII
// only).
void TypeText(QWidget* widget, const QString& text) {
  for (QChar c : text) {
    // The line edit inserts the text the event carries, so the key code can stay unknown. The
    // events go straight to the widget, which does not need the focus, and sendEvent returns after
    // they are handled, so they can live on the stack.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
  }
}

// Closes a modal dialog when a check inside its answer returns early, so that a failure ends
// the test instead of leaving the dialog waiting.
struct RejectOnReturn {
  QDialog* dialog;
  ~RejectOnReturn() {
    // A dialog that the answer has already closed keeps its result; one that is still up is
    // rejected, so that the click that opened it can return.
    if (dialog->isVisible()) dialog->reject();
  }
};

// Finds a line edit by its object name, "control" followed by the control id. The result is null
// when no line edit below the dialog has that name.
QLineEdit* Edit(QWidget* dialog, int id) {
  return dialog->findChild<QLineEdit*>(QStringLiteral("control%1").arg(id));
}

// Collects the five cells of one row as shown, from the name to the enabled flag. The row must
// exist, since topLevelItem gives null for one that does not.
QStringList RowTexts(const QTreeWidget* list, int row) {
  QStringList texts;
  const QTreeWidgetItem* item = list->topLevelItem(row);
  for (int column = 0; column < 5; ++column) texts << item->text(column);
  return texts;
}

QStringList Names(const QTreeWidget* list) {
  QStringList names;
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    names << list->topLevelItem(row)->text(0);
  }
  return names;
}

// Selects the first row whose name cell equals the given text, so a name with undecodable bytes
// has to be given in its shown form. When no row matches, the test is marked as failed but the
// caller carries on with the selection unchanged.
void SelectRow(QTreeWidget* list, const QString& name) {
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    if (list->topLevelItem(row)->text(0) == name) {
      list->topLevelItem(row)->setSelected(true);
      return;
    }
  }
  QFAIL("no such row");
}

// Answers the next message box with `button` and records its text.
void AnswerMessage(QString* text, QMessageBox::StandardButton button = QMessageBox::Ok) {
  // Call this before the action that raises the box: a modal box holds up that action until it is
  // answered, so the answer must already be waiting. The string behind `text` has to live until
  // then. The caption and the warning icon are checked here for each message a test expects.
  WhenModal<QMessageBox>([text, button](QMessageBox* box) {
    *text = box->text();
    QCOMPARE(box->windowTitle(), QString("envoycfg"));
    QCOMPARE(box->icon(), QMessageBox::Warning);
    box->button(button)->click();
  });
}

// Makes `window` the active window, so that its mnemonics and the focus work as for a user.
void Activate(QWidget* window) {
  window->activateWindow();
  if (!QTest::qWaitForWindowActive(window)) qWarning("window not active");
  // A dialog opened from another modal one is not always made the application's active window
  // by the platform; a user's click on it would.
  QTRY_COMPARE(QApplication::activeWindow(), window);
}

// Presses Alt+`letter` in `dialog` (a label's mnemonic moves the focus to its field) and types
// `text` there, key by key.
void TypeAt(QWidget* dialog, Qt::Key letter, const QString& text) {
  // The field is reached through the focus alone. If a mnemonic pointed elsewhere, the text would
  // land in another field, and the later comparison of the stored values would show it.
  QTest::keyClick(dialog, letter, Qt::AltModifier);
  TypeText(QApplication::focusWidget(), text);
}

// The sign-in settings of entry `name` as stored, read back by envoyd's own reader.
EntrySignIn StoredSignIn(const ScratchRoot& root, const std::string& name) {
  // A read error is only logged, and what the reader left in the structure is returned. Callers
  // notice a failure by the values they compare.
  EntrySignIn sign_in;
  std::string err;
  if (!ReadEntrySignIn(*root.OpenStore(), name, &sign_in, &err)) qWarning("%s", err.c_str());
  return sign_in;
}

// The raw data of value `value` of entry `name`'s subkey; "(none)" when absent.
std::string StoredSignInValue(const ScratchRoot& root, const std::string& name,
                              const char* value) {
  // The marker tells an absent value from an empty one. The data is returned raw, so a string
  // stored with its terminating zero has to be compared with that zero, as in the seven bytes of
  // "relay2\0".
  StoreValue stored;
  if (!root.StoredValue(EntrySignInKeyPath(name), value, &stored)) return "(none)";
  return stored.data;
}

// The control panel, shown, over the scratch store.
struct Panel {
  ControlPanelDialog dialog;
  // Uses show() rather than exec(), so the constructor returns and the test can drive the window.
  // What a test wants to see in the list has to be in the store before the Panel is created, and
  // answers to messages from loading have to be armed before it too.
  Panel() {
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) qWarning("window not exposed");
  }
  QTreeWidget* list() { return dialog.EntryList(); }
  QWidget* control(int id) { return dialog.Control(id); }
};

}  // namespace

// QTest runs the private slots as tests, calling a slot with the suffix _data first to get the
// rows for the test of the same name. init() and cleanup() surround each run, and each row counts
// as one, so no test sees what another has stored. Answers given through WhenModal run while the
// opening click is still under way, which is why they hand their findings out through captured
// variables.
class GuiTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<ScratchRoot> root_;

 private slots:
  void init() {
    root_ = std::make_unique<ScratchRoot>();
    *ModalTimedOut() = false;
  }
  void cleanup() {
    // The checks inside an answer run only if its window appears. Without this test a window that
    // never came up would skip them silently and the run could still pass.
    QVERIFY2(!*ModalTimedOut(), "an expected modal window did not come up");
    root_.reset();
  }

  void firstStartCreatesTheKeysAndShowsTheDefaults() {
    {
      Panel panel;
      QCOMPARE(panel.dialog.windowTitle(), QString("Corvane SOAP SMTP/HTTP Gateway Control Panel"));
      QCOMPARE(Edit(&panel.dialog, kPollingIntervalId)->text(), QString("600"));
      QCOMPARE(Edit(&panel.dialog, kPollingTimeoutId)->text(), QString("90"));
      QCOMPARE(Edit(&panel.dialog, kPollingTimeoutId)->toolTip(),
               QString(kPollingTimeoutUnusedTip));
      QCOMPARE(panel.list()->topLevelItemCount(), 0);
      StoreValue value;
      // Opening the panel shows the defaults without writing them; the store has no interval value
      // until OK is clicked.
      QVERIFY(!root_->StoredValue(kProductKeyPath, kPollingIntervalValueName, &value));
      QVERIFY(root_->StoredEntries().empty());
      Click(panel.control(kOkId));
      QVERIFY(!panel.dialog.isVisible());
    }
    StoreValue value;
    QVERIFY(root_->StoredValue(kProductKeyPath, kPollingIntervalValueName, &value));
    QCOMPARE(value.type, kRegDword);
    // 600 is 0x0258, stored with the low byte first as 58 02 00 00. The explicit length is needed
    // because the literal holds zero bytes, at which a plain conversion would stop.
    QCOMPARE(value.data, std::string("\x58\x02\x00\x00", 4));
    QVERIFY(root_->StoredValue(kProductKeyPath, kPollingTimeoutValueName, &value));
    QCOMPARE(value.data, std::string("\x5a\x00\x00\x00", 4));
  }

  void defaultsStandInForValuesThatAreNotFourBytes() {
    // Two ways to miss the four bytes: a dword cut to two bytes, and the string "15" with its
    // zero, which makes three. Read leniently both would come out as 15; the fields have to show
    // 600 and 90 instead.
    root_->PutValue(kProductKeyPath, kPollingIntervalValueName, kRegDword,
                    std::string("\x0f\x00", 2));
    root_->PutValue(kProductKeyPath, kPollingTimeoutValueName, kRegSz, std::string("15\0", 3));
    Panel panel;
    QCOMPARE(Edit(&panel.dialog, kPollingIntervalId)->text(), QString("600"));
    QCOMPARE(Edit(&panel.dialog, kPollingTimeoutId)->text(), QString("90"));
  }

  void rowsAreInByteOrderWithTheirColumns() {
    // The entries go in unsorted. Byte order puts capitals first, as 'Z' is 0x5A and 'a' is 0x61,
    // so Zebra and Zulu come before apple. An order that ignores case would start with apple.
    root_->PutEntry("apple", Record("pop.a", "box.a", "http://a/", "1"));
    root_->PutEntry("Zulu", Record("pop.z", "box.z", "http://z/", "0"));
    root_->PutEntry("banana", Record("pop.b", "box.b", "http://b/", "1"));
    root_->PutEntry("Zebra", Record("pop.e", "box.e", "http://e/", "1"));
    Panel panel;
    QCOMPARE(Names(panel.list()), QStringList({"Zebra", "Zulu", "apple", "banana"}));
    QCOMPARE(RowTexts(panel.list(), 1), QStringList({"Zulu", "pop.z", "box.z", "http://z/", "N"}));
    // No row is selected at the start, so Edit and Delete have nothing to act on until the user
    // picks one.
    QVERIFY(panel.list()->selectedItems().isEmpty());
  }

  void enabledCellFollowsTheFlagRule() {
    // The flag rule by example: "1" and an empty field count as enabled, "0" and "10" do not, and
    // a record without field 10 leaves the cell blank. In e-short the final 1 is the eleventh and
    // last piece, which belongs to the last field and not to field 10.
    struct Case {
      const char* name;
      std::string record;
      const char* shown;
    } cases[] = {
        {"a-one", Record("h", "m", "u", "1"), "Y"},
        {"b-zero", Record("h", "m", "u", "0"), "N"},
        {"c-empty", Record("h", "m", "u", ""), "Y"},
        {"d-ten", Record("h", "m", "u", "10"), "N"},
        {"e-short", "h;p;m;w;u;a;s;p;c;d;1", ""},  // 10 separators: field 10 is missing
        {"f-none", "lonely", ""},
    };
    // The names begin with a to f, so the sorted rows have the order of the table and one index
    // serves both.
    for (const Case& c : cases) root_->PutEntry(c.name, c.record);
    Panel panel;
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
      QCOMPARE(panel.list()->topLevelItem(row)->text(0), QString(cases[row].name));
      QCOMPARE(panel.list()->topLevelItem(row)->text(4), QString(cases[row].shown));
    }
    // No separator: the only piece is the last field, so nothing shows under "Mail Server".
    QCOMPARE(RowTexts(panel.list(), 5), QStringList({"f-none", "", "", "", ""}));
  }

  void columnsHaveTheirHeadingsAndWidths() {
    // The widths match 20, 20, 20, 30 and 10 per cent of 353, each rounded down: 70.6 becomes 70,
    // 105.9 becomes 105 and 35.3 becomes 35. They add up to 350, leaving three pixels over.
    QCOMPARE(ControlPanelDialog::ColumnWidths(353), (std::array<int, 5>{70, 70, 70, 105, 35}));
    ControlPanelDialog dialog;
    QTreeWidget* list = dialog.EntryList();
    // The frame takes its width on both sides, so the list is made that much wider to leave 353
    // pixels inside it. InitListColumns comes after the resize because the expected widths are
    // those of the new size.
    list->resize(353 + 2 * list->frameWidth(), list->height());
    QVERIFY(dialog.InitListColumns());
    QStringList headings;
    QList<int> widths;
    for (int column = 0; column < list->columnCount(); ++column) {
      headings << list->headerItem()->text(column);
      widths << list->header()->sectionSize(column);
    }
    QCOMPARE(headings, QStringList({"Name", "Mail Server", "Mailbox", "SOAP Svc URL", "Enabled"}));
    QCOMPARE(widths, QList<int>({70, 70, 70, 105, 35}));
  }

  // One addition followed by each way to leave the panel. Esc has to behave like Cancel, and OK
  // alone may change the store.
  void addEntry_data() {
    QTest::addColumn<int>("close_with");  // a button id, or 0 for the Esc key
    QTest::newRow("then OK") << kOkId;
    QTest::newRow("then Cancel") << kCancelId;
    QTest::newRow("then Esc") << 0;
  }
  void addEntry() {
    QFETCH(int, close_with);
    const bool confirm = close_with == kOkId;
    root_->PutEntry("beta", Record("pop.b", "box.b", "http://b/", "1"));
    const auto before = root_->StoredEntries();
    Panel panel;
    // Armed before the click on Add, which does not return until the editor is closed. By the time
    // the list is checked, the answer has filled in the fields and accepted the editor.
    WhenModal<ServiceDescriptionDialog>([](ServiceDescriptionDialog* editor) {
      QCOMPARE(editor->windowTitle(), QString("Add New Service Description"));
      // Walks the table that links controls to record fields, so a field added there is checked
      // here too: boxes start unchecked and text fields start with the table's own start value.
      for (const RecordFieldControl& control : kRecordFieldControls) {
        if (control.is_check_box) {
          QVERIFY(!editor->Box(control.control_id)->isChecked());
        } else {
          QCOMPARE(editor->Field(control.control_id)->text(), QString(control.add_start_value));
        }
      }
      QCOMPARE(editor->Field(kNameFieldId)->text(), QString());
      QTest::keyClicks(editor->Field(kNameFieldId), "alpha");
      QTest::keyClicks(editor->Field(kPopHostFieldId), "pop.a");
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kAddButtonId));
    QCOMPARE(Names(panel.list()), QStringList({"alpha", "beta"}));
    // The enabled box was left unchecked, so the new row shows N. The row is in the list at once,
    // whatever happens to the panel later.
    QCOMPARE(RowTexts(panel.list(), 0), QStringList({"alpha", "pop.a", "", "", "N"}));

    if (close_with == 0) {
      QTest::keyClick(&panel.dialog, Qt::Key_Escape);
    } else {
      Click(panel.control(close_with));
    }
    QVERIFY(!panel.dialog.isVisible());
    const auto after = root_->StoredEntries();
    if (!confirm) {
      // Leaving without OK drops the row that the list already showed; the store is as it was
      // before the panel opened.
      QCOMPARE(after, before);
      return;
    }
    QCOMPARE(after.size(), size_t{2});
    // Sixteen fields need fifteen separators. The expected values are the typed host, the start
    // values 110 and 25 for the two ports, and "0" for the three boxes in fields 10, 12 and 13.
    const RecordFields split = SplitRecordText(after.at("alpha"));
    QCOMPARE(split.separators, size_t{15});
    std::array<std::string, 16> expected = {"pop.a", "110", "",  "", "",  "",  "", "25",
                                            "",      "",    "0", "", "0", "0", "", ""};
    // The protected form is new each time, so it cannot be predicted. It is taken over from the
    // stored record here and checked below by unprotecting it.
    expected[kPasswordField] = split.fields[kPasswordField];
    QCOMPARE(split.fields, expected);
    // A start value that differs from the expected empty password, so the comparison proves that
    // UnprotectSecret has written its result.
    std::string password = "unchanged";
    QVERIFY(UnprotectSecret(split.fields[kPasswordField], &password));
    QCOMPARE(password, std::string());
    QCOMPARE(after.at("beta"), before.at("beta"));
  }

  void addingADuplicateNameChangesNothing_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("same name") << "Alpha";
    QTest::newRow("differs only in case") << "aLPHA";
  }
  void addingADuplicateNameChangesNothing() {
    QFETCH(QString, name);
    const std::string record = Record("pop.a", "box.a", "http://a/", "1");
    root_->PutEntry("Alpha", record);
    Panel panel;
    // Two answers are waiting when Add is clicked: one for the editor and one for the message box.
    // The class given to WhenModal says which window each of them is for.
    WhenModal<ServiceDescriptionDialog>([name](ServiceDescriptionDialog* editor) {
      QTest::keyClicks(editor->Field(kNameFieldId), name);
      QTest::keyClicks(editor->Field(kMailboxFieldId), "other");
      Click(editor->Control(kOkId));
    });
    QString message;
    AnswerMessage(&message);
    Click(panel.control(kAddButtonId));
    // The message repeats the name as it was typed, so the second row expects 'aLPHA' although the
    // stored entry is called 'Alpha'.
    QCOMPARE(message, "Error: Service Description '" + name + "' already exists!");
    QCOMPARE(Names(panel.list()), QStringList({"Alpha"}));
    Click(panel.control(kOkId));
    // The refused addition leaves the old record byte for byte, even after OK. Its clear-text
    // password is not turned into a protected one on the way.
    QCOMPARE(root_->StoredEntries(), (std::map<std::string, std::string>{{"Alpha", record}}));
  }

  void editEntry_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("then OK") << true;
    QTest::newRow("then Cancel") << false;
  }
  void editEntry() {
    QFETCH(bool, confirm);
    root_->PutEntry("alpha", Record("pop.a", "box.a", "http://a/", "1"));
    root_->PutEntry("beta", Record("pop.b", "box.b", "http://b/", "1"));
    const auto before = root_->StoredEntries();
    Panel panel;
    Click(panel.control(kEditButtonId));  // nothing selected: nothing happens
    SelectRow(panel.list(), "beta");
    WhenModal<ServiceDescriptionDialog>([](ServiceDescriptionDialog* editor) {
      QCOMPARE(editor->windowTitle(), QString("Edit Service Description"));
      QCOMPARE(editor->Field(kNameFieldId)->text(), QString("beta"));
      QCOMPARE(editor->Field(kPasswordFieldId)->text(), QString("pw"));  // stored in clear
      QCOMPARE(editor->Field(kSmtpClientAddressFieldId)->text(), QString("gw@example"));
      QVERIFY(editor->Box(kEnabledBoxId)->isChecked());
      QVERIFY(editor->Box(kLoggingEnabledBoxId)->isChecked());
      QVERIFY(!editor->Box(kVerboseModeBoxId)->isChecked());
      // Typing inserts at the cursor, so the old mailbox has to be cleared first or the two names
      // would run together.
      editor->Field(kMailboxFieldId)->clear();
      QTest::keyClicks(editor->Field(kMailboxFieldId), "box.new");
      // A click toggles the box. The record came with the flag "1", so this turns the entry off,
      // which shows as N in the list and as "0" in field 10.
      Click(editor->Box(kEnabledBoxId));
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kEditButtonId));
    QCOMPARE(RowTexts(panel.list(), 1),
             QStringList({"beta", "pop.b", "box.new", "http://b/", "N"}));
    // The edited row is still the selected one, so a second click on Edit would open the same
    // entry.
    QCOMPARE(panel.list()->selectedItems().value(0), panel.list()->topLevelItem(1));

    Click(panel.control(confirm ? kOkId : kCancelId));
    const auto after = root_->StoredEntries();
    if (!confirm) {
      QCOMPARE(after, before);
      return;
    }
    // The entry that was not opened has to come back byte for byte, though the save covers the
    // whole list.
    QCOMPARE(after.at("alpha"), before.at("alpha"));
    const RecordFields split = SplitRecordText(after.at("beta"));
    // Fields 2 and 10 carry the two edits, the mailbox and the enabled flag. Field 9, the SMTP
    // client address, stands for those left alone.
    QCOMPARE(split.fields[2], std::string("box.new"));
    QCOMPARE(split.fields[10], std::string("0"));
    QCOMPARE(split.fields[9], std::string("gw@example"));
    // Left alone, the password keeps its stored form, here the clear text.
    QCOMPARE(split.fields[kPasswordField], std::string("pw"));
    QCOMPARE(split.fields, SplitRecordText(after.at("beta")).fields);
  }

  void deleteEntry_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("then OK") << true;
    QTest::newRow("then Cancel") << false;
  }
  void deleteEntry() {
    QFETCH(bool, confirm);
    root_->PutEntry("alpha", Record("pop.a", "box.a", "http://a/", "1"));
    root_->PutEntry("beta", Record("pop.b", "box.b", "http://b/", "1"));
    const auto before = root_->StoredEntries();
    Panel panel;
    // No answer is armed for this click, because without a selected row there must be no question
    // to answer.
    Click(panel.control(kDeleteButtonId));  // nothing selected: no question
    SelectRow(panel.list(), "alpha");
    QString question;
    // No is tried first, on the same row. The entry must survive it and stay selected, as the
    // second click on Delete relies on that selection.
    AnswerMessage(&question, QMessageBox::No);
    Click(panel.control(kDeleteButtonId));
    QCOMPARE(question,
             QString("Are you sure you want to delete\nthe SOAP Service Map entry: alpha ?"));
    QCOMPARE(Names(panel.list()), QStringList({"alpha", "beta"}));
    AnswerMessage(&question, QMessageBox::Yes);
    Click(panel.control(kDeleteButtonId));
    QCOMPARE(Names(panel.list()), QStringList({"beta"}));
    // The selection does not move to the neighbouring row, so another click on Delete cannot hit
    // an entry the user has not picked.
    QVERIFY(panel.list()->selectedItems().isEmpty());

    Click(panel.control(confirm ? kOkId : kCancelId));
    // The expected store is worked out from the snapshot: without alpha after OK, and unchanged
    // after Cancel even though the list no longer showed the entry.
    auto expected = before;
    if (confirm) expected.erase("alpha");
    QCOMPARE(root_->StoredEntries(), expected);
  }

  // Rows with a refused_id of 0 are accepted and give the two numbers to be stored. In the others
  // the zeros for the stored values are fillers, since the test returns before it looks at them.
  void pollingFieldsAreCheckedOnOk_data() {
    QTest::addColumn<QString>("interval");
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<int>("refused_id");  // 0: accepted
    QTest::addColumn<uint>("stored_interval");
    QTest::addColumn<uint>("stored_timeout");
    // Blanks around the number are dropped, so " 15 " is stored as 15.
    QTest::newRow("blanks around 15") << " 15 "
                                      << "90" << 0 << 15u << 90u;
    QTest::newRow("zero") << "0"
                          << "0" << 0 << 0u << 0u;
    // Numbers that do not fit are held at the largest 32-bit value. 4294967296 is just one above
    // it, so this row covers the edge as well as a number far beyond.
    QTest::newRow("beyond 32 bits") << "99999999999"
                                    << "4294967296" << 0 << 4294967295u << 4294967295u;
    QTest::newRow("minus sign") << "-5"
                                << "90" << kPollingIntervalId << 0u << 0u;
    QTest::newRow("empty") << ""
                           << "90" << kPollingIntervalId << 0u << 0u;
    QTest::newRow("letters") << "abc"
                             << "90" << kPollingIntervalId << 0u << 0u;
    // The interval is valid here and only the timeout is refused. The test then finds no stored
    // interval, so both fields must be checked before either is written.
    QTest::newRow("timeout refused") << "600"
                                     << "ten" << kPollingTimeoutId << 0u << 0u;
  }
  void pollingFieldsAreCheckedOnOk() {
    QFETCH(QString, interval);
    QFETCH(QString, timeout);
    QFETCH(int, refused_id);
    QFETCH(uint, stored_interval);
    QFETCH(uint, stored_timeout);
    Panel panel;
    Edit(&panel.dialog, kPollingIntervalId)->setText(interval);
    Edit(&panel.dialog, kPollingTimeoutId)->setText(timeout);
    QString message;
    // Armed only for the rows that expect a refusal; an accepted row must raise no message.
    if (refused_id != 0) AnswerMessage(&message);
    Click(panel.control(kOkId));
    StoreValue value;
    if (refused_id != 0) {
      QCOMPARE(message, QString("Please enter a positive integer."));
      QVERIFY(panel.dialog.isVisible());
      QLineEdit* refused = Edit(&panel.dialog, refused_id);
      // The refused field has the focus and all its text is selected, so the user can type the
      // right number straight over it.
      QCOMPARE(panel.dialog.focusWidget(), refused);
      QCOMPARE(refused->selectedText(), refused->text());
      QVERIFY(!root_->StoredValue(kProductKeyPath, kPollingIntervalValueName, &value));
      return;
    }
    QVERIFY(!panel.dialog.isVisible());
    QVERIFY(root_->StoredValue(kProductKeyPath, kPollingIntervalValueName, &value));
    QCOMPARE(value.data.size(), size_t{4});
    uint32_t number = 0;
    // Copied with memcpy because the bytes of a string need not be aligned for a 32-bit number.
    memcpy(&number, value.data.data(), 4);
    QCOMPARE(number, stored_interval);
    QVERIFY(root_->StoredValue(kProductKeyPath, kPollingTimeoutValueName, &value));
    memcpy(&number, value.data.data(), 4);
    QCOMPARE(number, stored_timeout);
  }

  void editVariantHasAReadOnlyNameLastInTabOrder() {
    // The tab order of the edit variant, written out control by control. The name comes last
    // because it is read-only there, and the first stop is the enabled box.
    const int edit_order[] = {kEnabledBoxId,
                              kSoapUrlFieldId,
                              kSoapActionFieldId,
                              kPopHostFieldId,
                              kPopPortFieldId,
                              kMailboxFieldId,
                              kPasswordFieldId,
                              kSmtpHostFieldId,
                              kSmtpPortFieldId,
                              kSmtpClientHostFieldId,
                              kSmtpClientAddressFieldId,
                              kInputFilterFieldId,
                              kOutputFilterFieldId,
                              kLogFilePathFieldId,
                              kBrowseButtonId,
                              kLoggingEnabledBoxId,
                              kVerboseModeBoxId,
                              kAuthenticationButtonId,
                              kSendersButtonId,
                              kOkId,
                              kCancelId,
                              kNameFieldId};
    ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kEdit);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QVERIFY(editor.Field(kNameFieldId)->isReadOnly());
    QCOMPARE(editor.Field(kNameFieldId)->text(), QString());
    QCOMPARE(editor.Field(kPopPortFieldId)->text(), QString());  // the edit variant starts empty
    QCOMPARE(QApplication::focusWidget(), editor.Control(edit_order[0]));
    // Each Tab goes to whichever widget has the focus at that moment, so one wrong stop is
    // reported where it happens. The Tab after the loop proves that the order wraps around from
    // the name to the first control.
    for (size_t i = 1; i < std::size(edit_order); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), editor.Control(edit_order[i]));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), editor.Control(edit_order[0]));
    // The keys are sent to the read-only name field itself; it has to ignore them and stay empty.
    QTest::keyClicks(editor.Field(kNameFieldId), "typed");
    QCOMPARE(editor.Field(kNameFieldId)->text(), QString());

    ServiceDescriptionDialog adder(ServiceDescriptionDialog::Variant::kAdd);
    adder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&adder));
    // The add variant starts in the name field, since a new entry needs its name typed first.
    QCOMPARE(QApplication::focusWidget(), adder.Control(kNameFieldId));
    QTest::keyClick(&adder, Qt::Key_N, Qt::AltModifier);  // the name label's mnemonic
    QCOMPARE(QApplication::focusWidget(), adder.Control(kNameFieldId));
    QTest::keyClick(&adder, Qt::Key_W, Qt::AltModifier);  // "Pass&word:"
    QCOMPARE(QApplication::focusWidget(), adder.Control(kPasswordFieldId));
  }

  void editTemplateDiffersOnlyInTheNameRows() {
    const DialogTemplate& add = AddServiceTemplate();
    const DialogTemplate& edit = EditServiceTemplate();
    QCOMPARE(add.width, 322);
    QCOMPARE(add.height, 303);
    QCOMPARE(edit.height, 302);
    QCOMPARE(edit.controls.size(), add.controls.size());
    // The edit template is the add template with its first two rows moved after Cancel.
    std::vector<ControlTemplate> moved(add.controls.begin() + 2, add.controls.end());
    // The first two rows, the label and field of the name, were left out of the copy above. They
    // are put back right behind Cancel, which gives the order the edit template should have.
    auto cancel = std::find_if(moved.begin(), moved.end(),
                               [](const ControlTemplate& c) { return c.id == kCancelId; });
    moved.insert(cancel + 1, add.controls.begin(), add.controls.begin() + 2);
    // Ids and rectangles must agree for each pair. Two differences are allowed: the name field is
    // read-only in the edit template, and its label has another text. The label is recognised by
    // its kind and the word "Description" in the add template.
    for (size_t i = 0; i < moved.size(); ++i) {
      const ControlTemplate& a = moved[i];
      const ControlTemplate& e = edit.controls[i];
      QCOMPARE(e.id, a.id);
      QCOMPARE(QRect(e.x, e.y, e.width, e.height), QRect(a.x, a.y, a.width, a.height));
      if (a.id == kNameFieldId) {
        QCOMPARE(e.kind, ControlKind::kReadOnlyEdit);
      } else if (a.kind == ControlKind::kRightLabel && QString(a.text).contains("Description")) {
        QCOMPARE(QString(e.text), QString("Service Description Name:"));
      } else {
        QCOMPARE(e.kind, a.kind);
        QCOMPARE(QString(e.text), QString(a.text));
      }
    }
  }

  void passwordIsMaskedAndStoredProtected() {
    // The semicolon is there on purpose. In clear text it would add a separator to the record and
    // shift the later fields; the count of 15 below shows that the protected form holds none.
    const QString password = "s3cret;pw";
    Panel panel;
    WhenModal<ServiceDescriptionDialog>([password](ServiceDescriptionDialog* editor) {
      QLineEdit* field = editor->Field(kPasswordFieldId);
      QTest::keyClicks(editor->Field(kNameFieldId), "box");
      QTest::keyClicks(field, password);
      QCOMPARE(field->echoMode(), QLineEdit::Password);
      QCOMPARE(field->text(), password);
      // The field shows one mask character for each typed one, and the loop makes sure that none
      // of the shown characters occurs in the password.
      QCOMPARE(field->displayText().size(), password.size());
      for (QChar c : field->displayText()) QVERIFY(!password.contains(c));
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kAddButtonId));
    Click(panel.control(kOkId));
    const std::string record = root_->StoredEntries().at("box");
    QVERIFY(record.find("s3cret") == std::string::npos);
    const RecordFields split = SplitRecordText(record);
    QCOMPARE(split.separators, size_t{15});
    std::string clear;
    QVERIFY(UnprotectSecret(split.fields[kPasswordField], &clear));
    QCOMPARE(clear, password.toStdString());

    // Opened again, the editor shows the password (masked) from its protected form.
    Panel again;
    SelectRow(again.list(), "box");
    QString shown;
    WhenModal<ServiceDescriptionDialog>([&shown](ServiceDescriptionDialog* editor) {
      // The text is copied out inside the answer, because the editor belongs to the click on Edit
      // and its fields are not at hand once that click returns.
      shown = editor->Field(kPasswordFieldId)->text();
      Click(editor->Control(kCancelId));
    });
    Click(again.control(kEditButtonId));
    QCOMPARE(shown, password);
  }

  void aPasswordThatCannotBeProtectedIsNotKept() {
    // The key file is in place before the panel needs it, with five bytes in it, so protecting the
    // password fails. The directory has to be made first, as the stream does not create it.
    std::filesystem::create_directories(root_->path() + "/var/lib/envoy");
    std::ofstream(MachineKeyPath()) << "short";  // a damaged machine key
    Panel panel;
    QString message;
    WhenModal<ServiceDescriptionDialog>([&message](ServiceDescriptionDialog* editor) {
      QTest::keyClicks(editor->Field(kNameFieldId), "box");
      QTest::keyClicks(editor->Field(kPasswordFieldId), "secret");
      // The message box opens on top of the editor, so its answer is armed inside the editor's own
      // answer, just before the OK that raises it.
      AnswerMessage(&message);
      Click(editor->Control(kOkId));
      // A failed OK must leave the editor open with the typed values. Cancel then closes it, since
      // the click on Add would not return otherwise.
      QVERIFY(editor->isVisible());
      Click(editor->Control(kCancelId));
    });
    Click(panel.control(kAddButtonId));
    // Only the fixed beginning is compared; what follows it is the reason given by the protection
    // code. The next check makes sure that this reason does not repeat the password.
    QVERIFY(message.startsWith(
        "The entry cannot be kept: the password cannot be protected, so it is not stored: "));
    QVERIFY(!message.contains("secret"));
    QCOMPARE(panel.list()->topLevelItemCount(), 0);
    Click(panel.control(kOkId));
    QVERIFY(root_->StoredEntries().empty());
  }

  // A name without an extension gets ".log", one with an extension keeps its own, and a cancelled
  // chooser leaves the field as it was.
  void chooserWritesThePathIntoTheLogField_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("expected_name");
    QTest::newRow("name without extension") << "fresh" << true << "fresh.log";
    QTest::newRow("name with extension") << "other.txt" << true << "other.txt";
    QTest::newRow("cancelled") << "fresh" << false << "";
  }
  void chooserWritesThePathIntoTheLogField() {
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(QString, expected_name);
    const QString logs = QString::fromStdString(root_->path()) + "/logs";
    // The directory must exist, so that the chooser can start in it and take the typed name there.
    std::filesystem::create_directories(logs.toStdString());
    ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kAdd);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // Typed but not confirmed: the chooser starts from what the field shows now.
    QTest::keyClicks(editor.Field(kLogFilePathFieldId), logs + "/old.log");
    QString directory, proposed, title;
    WhenModal<QFileDialog>([&](QFileDialog* chooser) {
      title = chooser->windowTitle();
      directory = chooser->directory().absolutePath();
      // "fileNameEdit" is the object name inside Qt's own widget-based file dialog. A native
      // dialog of the platform would have no such child, so this lookup depends on the Qt one
      // being used.
      proposed = chooser->findChild<QLineEdit*>("fileNameEdit")->text();
      QCOMPARE(chooser->nameFilters(), QStringList({"Log Files (*.log*)", "All Files (*)"}));
      if (!accept) {
        chooser->reject();
        return;
      }
      QLineEdit* name_field = chooser->findChild<QLineEdit*>("fileNameEdit");
      name_field->clear();
      QTest::keyClicks(name_field, typed);
      // QFileDialog declares accept() as protected. Through the base class it can be called, and
      // as it is virtual the file dialog's version still runs, including the step that adds the
      // default extension.
      static_cast<QDialog*>(chooser)->accept();  // QFileDialog::accept, as its Open button
    });
    Click(editor.Control(kBrowseButtonId));
    QCOMPARE(title, QString("Log File Select"));
    QCOMPARE(directory, logs);
    QCOMPARE(proposed, QString("old.log"));
    QCOMPARE(editor.Field(kLogFilePathFieldId)->text(),
             accept ? logs + "/" + expected_name : logs + "/old.log");
  }

  // The label column holds the text shown next to the field, colon included, because the message
  // quotes it that way.
  void aSemicolonInAFieldIsRefused_data() {
    QTest::addColumn<int>("field_id");
    QTest::addColumn<QString>("label");
    QTest::newRow("SOAPAction") << kSoapActionFieldId << "SOAPAction:";
    QTest::newRow("output filter") << kOutputFilterFieldId << "Output Filter ProgID:";
    QTest::newRow("SMTP port") << kSmtpPortFieldId << "Port Nbr:";
  }
  void aSemicolonInAFieldIsRefused() {
    QFETCH(int, field_id);
    QFETCH(QString, label);
    ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kAdd);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QTest::keyClicks(editor.Field(kNameFieldId), "name;with;semicolons");  // not in the record
    QTest::keyClicks(editor.Field(kPasswordFieldId), "pass;word");         // stored protected
    // This is the one semicolon that has to be refused: the name is kept outside the record and
    // the password is stored in its protected form, so neither of theirs can split it.
    QTest::keyClicks(editor.Field(field_id), "a;b");
    QString message;
    AnswerMessage(&message);
    Click(editor.Control(kOkId));
    QCOMPARE(message, "The character ';' cannot be used in the field \"" + label +
                          "\": it separates the fields of the stored entry.");
    QVERIFY(editor.isVisible());
    // The refusal leads the user to the field at fault. Once that field is corrected, the same
    // editor accepts OK with the other fields as typed.
    QCOMPARE(editor.focusWidget(), editor.Control(field_id));
    editor.Field(field_id)->setText("ab");
    Click(editor.Control(kOkId));
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    QCOMPARE(editor.name(), std::string("name;with;semicolons"));
    // The semicolons in the name and in the password have not reached the record, which still has
    // its 15 separators.
    QCOMPARE(SplitRecordText(editor.record()).separators, size_t{15});
  }

  void aRecordWithOneSeparatorOpensAsHostAndOutputFilter() {
    root_->PutEntry("two", "host;box");
    Panel panel;
    // With one separator the record has a first and a last piece. The first is the host; the last
    // belongs to field 15, which the list does not show, so the other columns stay blank.
    QCOMPARE(RowTexts(panel.list(), 0), QStringList({"two", "host", "", "", ""}));
    SelectRow(panel.list(), "two");
    WhenModal<ServiceDescriptionDialog>([](ServiceDescriptionDialog* editor) {
      for (const RecordFieldControl& control : kRecordFieldControls) {
        if (control.is_check_box) {
          QVERIFY(!editor->Box(control.control_id)->isChecked());
          continue;
        }
        // "host" is expected in field 0 and "box" in field 15, with the fields between them empty.
        // The boxes are off because their fields are missing.
        const QString expected = control.field == 0 ? "host" : control.field == 15 ? "box" : "";
        QCOMPARE(editor->Field(control.control_id)->text(), expected);
      }
      Click(editor->Control(kCancelId));
    });
    Click(panel.control(kEditButtonId));
  }

  void aFailedLoadIsReportedAndRefusesToSave() {
    const std::string db = root_->path() + "/var/lib/envoy/registry.db";
    std::filesystem::create_directories(root_->path() + "/var/lib/envoy");
    // The store's file is filled with 4096 letters, so it exists and can be read but is no
    // database.
    std::ofstream(db) << std::string(4096, 'x');  // not a database
    QString report, refusal;
    // Armed before the panel is created, because the report comes from loading the store. It may
    // appear a little after the window does, hence the waiting check on the next step.
    AnswerMessage(&report);
    Panel panel;
    QTRY_VERIFY(!report.isEmpty());
    QVERIFY(report.startsWith("The stored configuration could not be read completely ("));
    // A save after an incomplete read could lose what was not read. OK is therefore refused, the
    // panel stays open and the file must still hold the same bytes.
    AnswerMessage(&refusal);
    Click(panel.control(kOkId));
    QVERIFY(refusal.startsWith("The stored configuration was not read completely"));
    QVERIFY(panel.dialog.isVisible());
    std::ifstream in(db);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QCOMPARE(content, std::string(4096, 'x'));
  }

  void aFailedSaveIsReportedAndKeepsTheChanges() {
    // The store holds one short entry, and the panel deletes it in its list only. That pending
    // deletion is the change that has to survive the failed save.
    root_->PutEntry("alpha", "a;b");
    Panel panel;
    SelectRow(panel.list(), "alpha");
    QString question, failure;
    AnswerMessage(&question, QMessageBox::Yes);
    Click(panel.control(kDeleteButtonId));
    // Another writer holds the store until the save gives up waiting for it.
    std::unique_ptr<SettingsStore> other = root_->OpenStore();
    // The open transaction keeps the panel's save from getting its turn, so the click on OK ends
    // in the failure message after its wait.
    QCOMPARE(other->BeginTransaction(), kStoreOk);
    AnswerMessage(&failure);
    Click(panel.control(kOkId));
    QVERIFY(failure.startsWith("The configuration could not be saved ("));
    QVERIFY(panel.dialog.isVisible());
    // The panel is still open and its list is still empty: the failed save has neither undone the
    // deletion nor reloaded the entry.
    QCOMPARE(panel.list()->topLevelItemCount(), 0);
    // Ending the transaction and closing the store frees it for the second try. The entry is still
    // stored at this point, so the first save wrote nothing; the same OK now removes it.
    other->RollbackTransaction();
    other.reset();
    QCOMPARE(root_->StoredEntries().size(), size_t{1});
    Click(panel.control(kOkId));
    QVERIFY(!panel.dialog.isVisible());
    QVERIFY(root_->StoredEntries().empty());
  }

  void entriesThatCannotBeShownSurviveASave() {
    // One byte more than the 511 that a name may have, so the list cannot offer this entry. The
    // binary value below is the second one that cannot be shown, which explains the 2 in the note.
    const std::string long_name(512, 'n');
    root_->PutEntry(long_name, "kept;record");
    root_->PutValue(kMappingsPath, "binary", kRegBinary, std::string("\x01\x02", 2));
    root_->PutEntry("shown", "a;b");
    QString note;
    AnswerMessage(&note);
    Panel panel;
    QTRY_VERIFY(!note.isEmpty());
    QVERIFY(note.startsWith("Stored entries that cannot be shown here: 2 ("));
    QCOMPARE(Names(panel.list()), QStringList({"shown"}));
    // A name that matches a kept one (ignoring case) is a duplicate too.
    WhenModal<ServiceDescriptionDialog>([](ServiceDescriptionDialog* editor) {
      // The hidden entry is called "binary". If its name were not compared too, an addition could
      // overwrite a value the user was never shown.
      QTest::keyClicks(editor->Field(kNameFieldId), "BINARY");
      Click(editor->Control(kOkId));
    });
    QString duplicate;
    AnswerMessage(&duplicate);
    Click(panel.control(kAddButtonId));
    QCOMPARE(duplicate, QString("Error: Service Description 'BINARY' already exists!"));
    Click(panel.control(kOkId));
    StoreValue value;
    QVERIFY(root_->StoredValue(kMappingsPath, long_name, &value));
    // Eleven characters and the terminating zero make twelve bytes. Type and data of both hidden
    // values have to come through the save unchanged.
    QCOMPARE(value.data, std::string("kept;record\0", 12));
    QVERIFY(root_->StoredValue(kMappingsPath, "binary", &value));
    QCOMPARE(value.type, kRegBinary);
    QCOMPARE(value.data, std::string("\x01\x02", 2));
  }

  // Bytes that are not UTF-8 (ISO-8859-1 here, as older exports hold them) are shown marked and
  // stored back exactly, unless the field is changed; a changed field is stored as UTF-8.
  void bytesThatAreNotTextAreKeptUnlessChanged_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("nothing typed") << "";
    QTest::newRow("another field changed") << "host";
    QTest::newRow("the marked fields changed") << "marked";
  }
  void bytesThatAreNotTextAreKeptUnlessChanged() {
    QFETCH(QString, change);
    // 0xE9 alone is an accented letter in ISO-8859-1 but an incomplete sequence in UTF-8, so the
    // name itself cannot be decoded either.
    const std::string name = "caf\xE9";
    std::string password;  // a protected form is new on every protection
    QVERIFY(ProtectSecret("p\xE4ss", &password, nullptr));
    // Odd but stored: "10" is off, and the record has 16 separators.
    const std::string record =
        MakeRecord({"pop.example", "110", "m\xE9", password, "http://h/\xE9t\xE9", "urn:a",
                    "smtp.example", "25", "gw", "gw@example", "1", "/var/log/\xFC.log", "1", "10",
                    "", "out"}) +
        ";extra";
    root_->PutEntry(name, record);
    Panel panel;
    // The undecodable byte is shown as the replacement character, EF BF BD in UTF-8, so the row
    // has to be looked up by that shown form and not by the stored name.
    SelectRow(panel.list(), QString::fromUtf8("caf\xEF\xBF\xBD"));
    QCOMPARE(panel.list()->topLevelItem(0)->text(2), QString::fromUtf8("m\xEF\xBF\xBD"));
    // The mark belongs to single cells: the mailbox in column 2 has the tooltip, while the plain
    // host in column 1 has none.
    QCOMPARE(panel.list()->topLevelItem(0)->toolTip(2), QString::fromUtf8(kNotTextMark));
    QCOMPARE(panel.list()->topLevelItem(0)->toolTip(1), QString());
    WhenModal<ServiceDescriptionDialog>([change](ServiceDescriptionDialog* editor) {
      RejectOnReturn guard{editor};
      QLineEdit* mailbox = editor->Field(kMailboxFieldId);
      QLineEdit* password = editor->Field(kPasswordFieldId);
      QCOMPARE(mailbox->text(), QString::fromUtf8("m\xEF\xBF\xBD"));
      QCOMPARE(editor->Field(kNameFieldId)->text(), QString::fromUtf8("caf\xEF\xBF\xBD"));
      QCOMPARE(mailbox->toolTip(), QString::fromUtf8(kNotTextMark));
      // The password is among the marked fields because the check concerns its unprotected bytes;
      // the protected form in the record does not matter here.
      for (int id : {kNameFieldId, kMailboxFieldId, kPasswordFieldId, kSoapUrlFieldId,
                     kLogFilePathFieldId}) {
        QVERIFY2(IsMarkedNotText(editor->Field(id)), qPrintable(QString::number(id)));
      }
      QVERIFY(!IsMarkedNotText(editor->Field(kPopHostFieldId)));
      QCOMPARE(editor->Field(kPopHostFieldId)->toolTip(), QString());
      if (change == "host") {
        QTest::keyClicks(editor->Field(kPopHostFieldId), ".new");
      } else if (change == "marked") {
        mailbox->clear();
        TypeText(mailbox, QString::fromUtf8("m\xC3\xA9"));
        // The mark goes as soon as the user has replaced the text, since the field then holds real
        // characters that can be stored as UTF-8.
        QVERIFY(!IsMarkedNotText(mailbox));
        password->clear();
        TypeText(password, QString::fromUtf8("p\xC3\xA4ss"));
      }
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kEditButtonId));
    Click(panel.control(kOkId));
    QVERIFY(!panel.dialog.isVisible());
    const auto stored = root_->StoredEntries();
    QCOMPARE(stored.size(), size_t{1});
    QCOMPARE(stored.begin()->first, name);
    if (change.isEmpty()) {
      // OK without a change must not rebuild the record. Rebuilding would drop the sixteenth
      // separator and give the password a new protected form.
      QCOMPARE(stored.at(name), record);  // byte for byte, the surplus piece included
      return;
    }
    RecordFields expected = SplitRecordText(record);
    const RecordFields split = SplitRecordText(stored.at(name));
    // A changed record is built anew from its fields, so it has 15 separators again. The fields
    // that were not edited keep their stored bytes, among them the "10" in field 13, which a
    // rewritten box would turn into "0".
    QCOMPARE(split.separators, size_t{15});
    if (change == "host") {
      expected.fields[0] = "pop.example.new";
    } else {
      expected.fields[2] = "m\xC3\xA9";
      std::string clear;
      QVERIFY(UnprotectSecret(split.fields[kPasswordField], &clear));
      // The typed password is stored as UTF-8, with two bytes for the accented letter, instead of
      // the single byte 0xE4 it had before.
      QCOMPARE(clear, std::string("p\xC3\xA4ss"));
      expected.fields[kPasswordField] = split.fields[kPasswordField];
    }
    QCOMPARE(split.fields, expected.fields);
  }

  // QLineEdit alone would cut a field at 32,767 characters.
  void aFieldOf40000CharactersGoesThroughEditWhole() {
    // The fixed part of the address has 20 characters, so the whole is exactly 40,000 long, well
    // above the point where a line edit cuts by default.
    const std::string url = "http://soap.example/" + std::string(40000 - 20, 'u');
    const std::string record = Record("pop.a", "box.a", url, "1");
    root_->PutEntry("long", record);
    // The first round types nothing and must leave the record as it was. The second relies on
    // that, as it expects the original address with just the X added.
    for (const std::string& typed : {std::string(), std::string("X")}) {
      Panel panel;
      SelectRow(panel.list(), "long");
      WhenModal<ServiceDescriptionDialog>([&url, &typed](ServiceDescriptionDialog* editor) {
        RejectOnReturn guard{editor};
        QLineEdit* field = editor->Field(kSoapUrlFieldId);
        QCOMPARE(field->text().size(), qsizetype{40000});
        QCOMPARE(field->text().toStdString(), url);
        if (!typed.empty()) {
          field->setFocus();
          // End puts the cursor behind the last character and drops any selection, so the X is
          // appended and replaces nothing.
          QTest::keyClick(field, Qt::Key_End);
          QTest::keyClicks(field, QString::fromStdString(typed));
        }
        Click(editor->Control(kOkId));
      });
      Click(panel.control(kEditButtonId));
      QCOMPARE(panel.list()->topLevelItem(0)->text(3).size(), qsizetype(40000 + typed.size()));
      Click(panel.control(kOkId));
      const std::string stored = root_->StoredEntries().at("long");
      if (typed.empty()) {
        QCOMPARE(stored, record);
      } else {
        QCOMPARE(SplitRecordText(stored).fields[4], url + typed);
      }
    }
    // No field of any dialog has a length limit.
    ServiceDescriptionDialog adder(ServiceDescriptionDialog::Variant::kAdd);
    ControlPanelDialog panel;
    for (QWidget* dialog : {static_cast<QWidget*>(&adder), static_cast<QWidget*>(&panel)}) {
      for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) {
        // Checks the limit on each line edit of both windows, so a field added later without the
        // raised limit is found here.
        QCOMPARE(field->maxLength(), std::numeric_limits<int>::max());
      }
    }
  }

  // envoyd reads names of up to 511 bytes; Add refuses a longer one and keeps the editor open.
  void addRefusesANameTooLongForEnvoyd_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("bytes");
    QTest::newRow("512 characters") << QString(512, u'n') << 512;
    // The limit counts bytes and not characters: 256 letters of two bytes each make 512 bytes and
    // are refused, though the name is only half as long as in the first row.
    QTest::newRow("256 two-byte letters") << QString(256, QChar(0xE9)) << 512;
  }
  void addRefusesANameTooLongForEnvoyd() {
    QFETCH(QString, name);
    QFETCH(int, bytes);
    Panel panel;
    QString message;
    QString kept;
    WhenModal<ServiceDescriptionDialog>([&](ServiceDescriptionDialog* editor) {
      RejectOnReturn guard{editor};
      QLineEdit* field = editor->Field(kNameFieldId);
      // Uses TypeText because the second row has letters beyond ASCII, which QTest::keyClicks does
      // not take.
      TypeText(field, name);
      QCOMPARE(field->text(), name);
      AnswerMessage(&message);
      Click(editor->Control(kOkId));
      QVERIFY(editor->isVisible());
      QCOMPARE(editor->focusWidget(), field);
      QCOMPARE(field->selectedText(), name);
      // The refusal has selected the whole name. End drops that selection first, so that Backspace
      // removes one character and not all of them.
      QTest::keyClick(field, Qt::Key_End);
      QTest::keyClick(field, Qt::Key_Backspace);  // 511 bytes, or 510 for the two-byte letters
      // Read before OK closes the editor; the list and the store are compared with it afterwards.
      kept = field->text();
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kAddButtonId));
    QCOMPARE(message, QString("The service description name is too long: envoyd reads names of at "
                              "most 511 bytes (UTF-8, one byte for each plain ASCII character), "
                              "and this one has %1.")
                          .arg(bytes));
    QCOMPARE(Names(panel.list()), QStringList({kept}));
    Click(panel.control(kOkId));
    const auto stored = root_->StoredEntries();
    QCOMPARE(stored.size(), size_t{1});
    QCOMPARE(stored.begin()->first, kept.toStdString());
    QVERIFY(stored.begin()->first.size() <= kMaxEntryNameLength);
  }

  // The entry editor's "Authentication..." dialog, driven by keys only: the mnemonics move to
  // each field, the arrow keys choose, Return is OK. The settings are saved with the record when
  // the control panel closes with OK, and read back by envoyd's reader.
  void authenticationSettingsTypedAreSavedWithTheRecord() {
    root_->PutEntry("hosted", Record("mail.hosted.example", "box@example", "https://soap/x", "1"));
    Panel panel;
    SelectRow(panel.list(), "hosted");
    WhenModal<ServiceDescriptionDialog>([](ServiceDescriptionDialog* editor) {
      RejectOnReturn guard{editor};
      Activate(editor);
      // The dialogs are nested, so their answers are too. The inner one is armed while the editor
      // is open and before the key that brings up the Authentication dialog.
      WhenModal<AuthenticationDialog>([](AuthenticationDialog* dialog) {
        RejectOnReturn inner{dialog};
        Activate(dialog);
        QTest::keyClick(dialog, Qt::Key_M, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), dialog->Control(kMailboxSignInId));
        // The mnemonic puts the focus on the choice and Down moves it one step on from its first
        // item. This has to come before the client fields are typed, because they can be edited
        // only when a sign-in uses OAuth.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // OAuth 2.0
        TypeAt(dialog, Qt::Key_U, "relay@example");
        TypeAt(dialog, Qt::Key_W, "smtp-s3cret");
        TypeAt(dialog, Qt::Key_T, "https://login.example/token");
        TypeAt(dialog, Qt::Key_I, "envoy-client");
        TypeAt(dialog, Qt::Key_C, "client-s3cret");
        TypeAt(dialog, Qt::Key_S, "mail offline_access");
        QTest::keyClick(dialog, Qt::Key_A, Qt::AltModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // HTTP Basic
        TypeAt(dialog, Qt::Key_E, "soap-user");
        TypeAt(dialog, Qt::Key_P, "soap-s3cret");
        // Covers all four secret fields, including the refresh token that nothing was typed into.
        // The typed secrets share the piece "s3cret", so one search tells whether any of them is
        // readable.
        for (int id : {kSmtpPasswordId, kOAuthClientSecretId, kOAuthRefreshTokenId,
                       kSoapPasswordId}) {
          QLineEdit* secret = dialog->Field(id);
          QCOMPARE(secret->echoMode(), QLineEdit::Password);
          QVERIFY(!secret->displayText().contains("s3cret"));
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(!dialog->isVisible());
      });
      // "Authen&tication...": a button's mnemonic clicks it after a short animation.
      QTest::keyClick(editor, Qt::Key_T, Qt::AltModifier);
      // The button is clicked only after its animation, so the answer waits for the edited
      // settings. An OK sent at once could close the editor before the Authentication dialog had
      // opened.
      QTRY_VERIFY(editor->sign_in_edited());
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kEditButtonId));
    // Nothing is written before the panel's OK.
    QCOMPARE(StoredSignInValue(*root_, "hosted", kSmtpUserValue), std::string("(none)"));
    Click(panel.control(kOkId));

    const EntrySignIn stored = StoredSignIn(*root_, "hosted");
    QCOMPARE(stored.mailbox, SignInMethod::kOAuth2);
    QCOMPARE(stored.smtp_user, std::string("relay@example"));
    QCOMPARE(stored.smtp_password, std::string("smtp-s3cret"));
    // Choosing OAuth for the mailbox does not change the method for SMTP, which has a choice of
    // its own and stays with the password.
    QCOMPARE(stored.smtp, SignInMethod::kPassword);
    QCOMPARE(stored.oauth.token_url, std::string("https://login.example/token"));
    QCOMPARE(stored.oauth.client_id, std::string("envoy-client"));
    QCOMPARE(stored.oauth.client_secret, std::string("client-s3cret"));
    QCOMPARE(stored.oauth.scope, std::string("mail offline_access"));
    QCOMPARE(stored.soap_auth, SoapAuthMethod::kBasic);
    QCOMPARE(stored.soap_user, std::string("soap-user"));
    QCOMPARE(stored.soap_password, std::string("soap-s3cret"));
    // Secrets are sealed in the store, and no other file of the root holds them.
    for (const auto& item : std::filesystem::recursive_directory_iterator(root_->path())) {
      if (!item.is_regular_file()) continue;
      std::ifstream file(item.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), {});
      QVERIFY2(bytes.find("s3cret") == std::string::npos, item.path().c_str());
    }
    QCOMPARE(SplitRecordText(root_->StoredEntries().at("hosted")).fields[2],
             std::string("box@example"));
  }

  // A secret the user does not touch is stored byte for byte, sealed or (as envoyreg may have
  // left it) in the clear; a changed field is written, the rest of the subkey is kept.
  void anUntouchedSecretIsStoredByteForByte() {
    root_->PutEntry("hosted", Record("mail.hosted.example", "box@example", "https://soap/x", "1"));
    EntrySignIn before;
    before.smtp_user = "relay";
    before.smtp_password = "smtp-s3cret";
    before.oauth.client_secret = "client-s3cret";
    before.oauth.refresh_token = "refresh-s3cret";
    before.soap_auth = SoapAuthMethod::kBearer;
    {
      std::string err;
      QVERIFY2(WriteEntrySignIn(*root_->OpenStore(), "hosted", before, &err), err.c_str());
    }
    // Overwrites the value just written with clear text: ten characters and the terminating zero.
    // It stands for a secret that did not pass through sealing.
    root_->PutValue(EntrySignInKeyPath("hosted"), kSoapPasswordValue, kRegSz,
                    std::string("clear-soap\0", 11));
    // A value these settings do not use. It has to outlast the save, which shows that the subkey
    // is updated in place and not replaced.
    root_->PutValue(EntrySignInKeyPath("hosted"), "Other", kRegBinary, std::string("\x01", 1));
    const char* secrets[] = {kSmtpPasswordValue, kOAuthClientSecretValue, kOAuthRefreshTokenValue,
                             kSoapPasswordValue};
    std::map<std::string, std::string> raw;
    // The raw bytes are kept, not the clear text. Sealing the same secret again would give
    // different bytes, so the later comparison notices a secret that was rewritten without need.
    for (const char* name : secrets) raw[name] = StoredSignInValue(*root_, "hosted", name);

    Panel panel;
    SelectRow(panel.list(), "hosted");
    QString shown_secret;
    WhenModal<ServiceDescriptionDialog>([&shown_secret](ServiceDescriptionDialog* editor) {
      RejectOnReturn guard{editor};
      Activate(editor);
      WhenModal<AuthenticationDialog>([&shown_secret](AuthenticationDialog* dialog) {
        RejectOnReturn inner{dialog};
        Activate(dialog);
        shown_secret = dialog->Field(kSmtpPasswordId)->text();
        QCOMPARE(dialog->Choice(kSoapAuthId)->currentText(), QString("Bearer token"));
        QCOMPARE(dialog->Field(kSoapPasswordId)->text(), QString("clear-soap"));
        QTest::keyClick(dialog, Qt::Key_U, Qt::AltModifier);
        // Reaching a field by its mnemonic can select its text. End drops the selection, so the 2
        // is added to "relay" and does not replace it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        TypeText(QApplication::focusWidget(), "2");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
      });
      QTest::keyClick(editor, Qt::Key_T, Qt::AltModifier);
      QTRY_VERIFY(editor->sign_in_edited());
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kEditButtonId));
    Click(panel.control(kOkId));
    QCOMPARE(shown_secret, QString("smtp-s3cret"));
    for (const char* name : secrets) {
      QCOMPARE(StoredSignInValue(*root_, "hosted", name), raw[name]);
    }
    QCOMPARE(StoredSignInValue(*root_, "hosted", kSmtpUserValue), std::string("relay2\0", 7));
    QCOMPARE(StoredSignInValue(*root_, "hosted", "Other"), std::string("\x01", 1));

    // A save that did not open the dialog keeps the subkey exactly too.
    std::map<std::string, std::string> all;
    // A second snapshot, taken after the first save. The panel opened next saves without the entry
    // being edited, and the four secrets must again be the same bytes.
    for (const char* name : secrets) all[name] = StoredSignInValue(*root_, "hosted", name);
    Panel again;
    Click(again.control(kOkId));
    for (const char* name : secrets) {
      QCOMPARE(StoredSignInValue(*root_, "hosted", name), all[name]);
    }
  }

  // Deleting an entry deletes its subkey in the same save; Cancel of the panel keeps it.
  void deletingAnEntryDeletesItsSubkey_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("then OK") << true;
    QTest::newRow("then Cancel") << false;
  }
  void deletingAnEntryDeletesItsSubkey() {
    QFETCH(bool, confirm);
    EntrySignIn sign_in;
    sign_in.smtp_user = "relay";
    // Both entries get a subkey, so the test can tell the removal of one from the loss of both.
    for (const char* name : {"alpha", "beta"}) {
      root_->PutEntry(name, Record("pop", "box", "http://a/", "1"));
      std::string err;
      QVERIFY2(WriteEntrySignIn(*root_->OpenStore(), name, sign_in, &err), err.c_str());
    }
    // Puts a key one level further down, by way of the name in capitals. The subkey is then not a
    // simple leaf, and its deletion has to cope with the key below it.
    root_->PutValue(EntrySignInKeyPath("ALPHA") + "\\deeper", "x", kRegSz, "y");
    Panel panel;
    SelectRow(panel.list(), "alpha");
    QString question;
    AnswerMessage(&question, QMessageBox::Yes);
    Click(panel.control(kDeleteButtonId));
    Click(panel.control(confirm ? kOkId : kCancelId));
    StoreKey key;
    // The key can be opened exactly when the deletion was not confirmed, so a single comparison
    // serves both rows.
    QCOMPARE(root_->OpenStore()->OpenKey(Hive::LocalMachine, EntrySignInKeyPath("alpha"), &key) ==
                 kStoreOk,
             !confirm);
    QCOMPARE(StoredSignIn(*root_, "beta").smtp_user, std::string("relay"));
    QCOMPARE(root_->StoredEntries().count("alpha"), size_t{confirm ? 0u : 1u});
  }

  // A name with a backslash cannot be a key name: the editor says so instead of losing the
  // settings. Stored settings that cannot be read are not opened, and kept.
  void signInThatCannotBeKeptIsRefused() {
    Panel panel;
    QString refused;
    WhenModal<ServiceDescriptionDialog>([&refused](ServiceDescriptionDialog* editor) {
      RejectOnReturn guard{editor};
      // The literal stands for the three characters a, backslash and b. The backslash separates
      // keys in a path, so no subkey of that name can hold the settings.
      QTest::keyClicks(editor->Field(kNameFieldId), "a\\b");
      WhenModal<AuthenticationDialog>([](AuthenticationDialog* dialog) {
        Activate(dialog);
        TypeAt(dialog, Qt::Key_U, "relay");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
      });
      Click(editor->Control(kAuthenticationButtonId));
      AnswerMessage(&refused);
      Click(editor->Control(kOkId));
      // The refusal leaves the editor open with the focus on the name, the field to change. The
      // guard then rejects the editor, and so no entry is added.
      QVERIFY(editor->isVisible());
      QCOMPARE(editor->focusWidget(), editor->Control(kNameFieldId));
    });
    Click(panel.control(kAddButtonId));
    QCOMPARE(refused, QString("The entry \"a\\b\" cannot have sign-in settings: its name holds a "
                              "backslash, which a key name cannot. Choose another name, or set "
                              "the sign-in back to its defaults."));
    QCOMPARE(panel.list()->topLevelItemCount(), 0);
    panel.dialog.reject();

    root_->PutEntry("odd", Record("pop", "box", "http://a/", "1"));
    // A method name that the reader does not know, written directly because the dialog offers no
    // such choice.
    root_->PutValue(EntrySignInKeyPath("odd"), kMailboxSignInValue, kRegSz, "kerberos");
    Panel again;
    SelectRow(again.list(), "odd");
    QString unreadable;
    WhenModal<ServiceDescriptionDialog>([&unreadable](ServiceDescriptionDialog* editor) {
      RejectOnReturn guard{editor};
      AnswerMessage(&unreadable);
      // In place of the dialog comes the message. OK still closes the editor and the panel still
      // saves, and the odd value must be the same afterwards instead of being reset to a default.
      Click(editor->Control(kAuthenticationButtonId));
      Click(editor->Control(kOkId));
    });
    Click(again.control(kEditButtonId));
    Click(again.control(kOkId));
    QCOMPARE(unreadable,
             QString("The sign-in settings of this entry cannot be shown (the sign-in settings "
                     "of 'odd': MailboxSignIn is 'kerberos'; it must be password or oauth2).\n"
                     "They are kept as they are stored; envoyreg can correct them."));
    QCOMPARE(StoredSignInValue(*root_, "odd", kMailboxSignInValue), std::string("kerberos"));
  }

  // The Senders dialog: None says what it means; OK refuses settings that cannot be used, with
  // the reason and the focus on the field; the panel's OK stores them beside the record.
  void sendersDialogEditsWhoMayCall() {
    root_->PutEntry("orders", Record("pop", "box", "http://a/", "1"));
    Panel panel;
    SelectRow(panel.list(), "orders");
    QString warning, refused;
    bool focused_on_ids = false;
    // Three windows deep: the editor's answer arms the one for the Senders dialog, and that one
    // arms the message box just before the OK that is refused. The results go into outer variables
    // and are compared at the end.
    WhenModal<ServiceDescriptionDialog>([&](ServiceDescriptionDialog* editor) {
      WhenModal<SendersDialog>([&](SendersDialog* dialog) {
        warning = dialog->Warning()->text();
        dialog->Choice(kSenderProofId)->setCurrentIndex(1);  // Authentication-Results
        QVERIFY(dialog->Warning()->text().isEmpty());
        // Senders are allowed but AuthServId is still empty, which the chosen proof needs. This is
        // the combination that OK has to turn down.
        QTest::keyClicks(dialog->Field(kAllowedSendersId), "@alice.test");
        AnswerMessage(&refused);
        Click(dialog->Control(kOkId));
        QVERIFY(dialog->isVisible());
        // Checked before the next keys are typed. Once AuthServId has a value, the same dialog
        // accepts OK.
        focused_on_ids = dialog->focusWidget() == dialog->Field(kAuthServIdId);
        QTest::keyClicks(dialog->Field(kAuthServIdId), "mx.gw.test");
        Click(dialog->Control(kOkId));
      });
      Click(editor->Control(kSendersButtonId));
      Click(editor->Control(kOkId));
    });
    Click(panel.control(kEditButtonId));
    Click(panel.control(kOkId));
    QCOMPARE(warning,
             QString("Without a proof, anyone who can mail this mailbox can call its service."));
    QCOMPARE(refused, QString("The sender settings cannot be used: SenderProof is authres, so "
                              "AuthServId must name the authserv-ids to trust (set it first)."));
    QVERIFY(focused_on_ids);
    // Strings are stored with a terminating zero. It is appended to the std::string here, because
    // one inside a plain literal would be lost in the conversion.
    QCOMPARE(StoredSignInValue(*root_, "orders", kSenderProofValue),
             std::string("authres") + '\0');
    QCOMPARE(StoredSignInValue(*root_, "orders", kAuthServIdValue),
             std::string("mx.gw.test") + '\0');
    QCOMPARE(StoredSignInValue(*root_, "orders", kAllowedSendersValue),
             std::string("@alice.test") + '\0');
    // A setting the user did not touch is not written at all; it stays absent and no default is
    // stored for it.
    QCOMPARE(StoredSignInValue(*root_, "orders", kRefusalReplyValue), std::string("(none)"));
  }

  // Only the fields the chosen sign-in uses can be edited; the others keep their text.
  void authenticationFieldsFollowTheChosenSignIn_data() {
    QTest::addColumn<int>("mailbox");  // 0 password, 1 OAuth 2.0
    QTest::addColumn<QString>("smtp_user");
    QTest::addColumn<int>("smtp");  // 0 password, 1 OAuth 2.0
    QTest::addColumn<int>("soap");  // 0 none, 1 HTTP Basic, 2 bearer token
    QTest::addColumn<QList<int>>("enabled");
    // The client fields and the Authorize button become editable together, whichever of the three
    // sign-ins uses OAuth, so the rows share this list.
    const QList<int> oauth = {kOAuthTokenUrlId, kOAuthClientIdId,  kOAuthClientSecretId,
                              kOAuthScopeId,    kOAuthDeviceUrlId, kOAuthRefreshTokenId,
                              kOAuthAuthorizeId};
    QTest::newRow("passwords everywhere, no SMTP user") << 0 << "" << 0 << 0 << QList<int>{};
    // The SMTP user is what opens the SMTP part: once there is a name, the method can be chosen,
    // and with a password method its password can be typed.
    QTest::newRow("an SMTP user with a password")
        << 0 << "relay" << 0 << 0 << QList<int>{kSmtpSignInId, kSmtpPasswordId};
    QTest::newRow("SMTP with OAuth: no password, the client")
        << 0 << "relay" << 1 << 0 << (QList<int>{kSmtpSignInId} + oauth);
    QTest::newRow("OAuth chosen for SMTP without a user counts for nothing")
        << 0 << "" << 1 << 0 << QList<int>{};
    QTest::newRow("the mailbox with OAuth") << 1 << "" << 0 << 0 << oauth;
    QTest::newRow("SOAP HTTP Basic") << 0 << "" << 0 << 1
                                     << QList<int>{kSoapUserId, kSoapPasswordId};
    // A bearer token is fetched with the OAuth client, so the client fields open along with the
    // scope for SOAP, while its user and password stay closed.
    QTest::newRow("SOAP bearer token") << 0 << "" << 0 << 2 << (QList<int>{kSoapScopeId} + oauth);
  }
  void authenticationFieldsFollowTheChosenSignIn() {
    QFETCH(int, mailbox);
    QFETCH(QString, smtp_user);
    QFETCH(int, smtp);
    QFETCH(int, soap);
    QFETCH(QList<int>, enabled);
    EntrySignIn filled;
    filled.soap_user = "kept";  // a field that cannot be edited keeps its text
    AuthenticationDialog dialog;
    dialog.SetSignIn(filled);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.Choice(kMailboxSignInId)->setCurrentIndex(mailbox);
    QTest::keyClicks(dialog.Field(kSmtpUserId), smtp_user);
    // setCurrentIndex works on a disabled choice as well. That is how the row without an SMTP user
    // gets OAuth chosen, a state the user could leave behind by clearing the name afterwards.
    dialog.Choice(kSmtpSignInId)->setCurrentIndex(smtp);
    dialog.Choice(kSoapAuthId)->setCurrentIndex(soap);
    // The controls whose state depends on the choices. Each has to be enabled exactly when the row
    // lists it, so a control open by mistake fails just like one closed by mistake.
    const int ruled[] = {kSmtpSignInId,     kSmtpPasswordId,      kOAuthTokenUrlId,
                         kOAuthClientIdId,  kOAuthClientSecretId, kOAuthScopeId,
                         kOAuthDeviceUrlId, kOAuthRefreshTokenId, kSoapUserId,
                         kSoapPasswordId,   kSoapScopeId,         kOAuthAuthorizeId};
    for (int id : ruled) {
      QVERIFY2(dialog.Control(id)->isEnabled() == enabled.contains(id),
               qPrintable(QString("control %1").arg(id)));
    }
    // The choices that steer the others, the SMTP user and the client certificate fields can be
    // edited in each combination.
    for (int id : {kMailboxSignInId, kSmtpUserId, kSoapAuthId, kTlsClientCertFileId,
                   kTlsClientKeyFileId, kTlsClientCertBrowseId, kTlsClientKeyBrowseId}) {
      QVERIFY(dialog.Control(id)->isEnabled());
    }
    QCOMPARE(dialog.Field(kSoapUserId)->text(), QString("kept"));
    // Text in a disabled field is still part of the result, so switching a method off and on again
    // does not cost the user what was typed.
    QVERIFY(dialog.BuildSignIn());
    QCOMPARE(dialog.sign_in().soap_user, std::string("kept"));
  }

  // The "..." buttons choose the certificate and the key with a file chooser that starts where
  // the field points; Cancel leaves the field as it was.
  void clientCertificateAndKeyAreChosenFromFiles() {
    const QString certs = QString::fromStdString(root_->path()) + "/certs";
    std::filesystem::create_directories(certs.toStdString());
    for (const char* name : {"client.pem", "client.key"}) {
      std::ofstream((certs + "/" + name).toStdString()) << "-----BEGIN-----\n";
    }
    AuthenticationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The named file does not exist, but its directory does, and that is what the chooser has to
    // start from.
    QTest::keyClicks(dialog.Field(kTlsClientCertFileId), certs + "/old.pem");
    // The steps build on each other: the third cancels with the key chosen in the second still in
    // the field, so the test sees that Cancel keeps a value and not merely an empty field.
    const struct {
      int button;
      int field;
      const char* title;
      const char* chosen;  // nullptr: cancelled
    } steps[] = {
        {kTlsClientCertBrowseId, kTlsClientCertFileId, kClientCertChooserTitle, "client.pem"},
        {kTlsClientKeyBrowseId, kTlsClientKeyFileId, kClientKeyChooserTitle, "client.key"},
        {kTlsClientKeyBrowseId, kTlsClientKeyFileId, kClientKeyChooserTitle, nullptr},
    };
    for (const auto& step : steps) {
      QString title, directory;
      WhenModal<QFileDialog>([&](QFileDialog* chooser) {
        title = chooser->windowTitle();
        directory = chooser->directory().absolutePath();
        if (step.chosen == nullptr) {
          chooser->reject();
          return;
        }
        chooser->setDirectory(certs);
        chooser->findChild<QLineEdit*>("fileNameEdit")->setText(certs + "/" + step.chosen);
        // Closed as chosen, without the Open button's look at the file system, which a slow
        // build may not have finished when the answer comes.
        static_cast<QDialog*>(chooser)->QDialog::done(QDialog::Accepted);
      });
      const QString before = dialog.Field(step.field)->text();
      Click(dialog.Control(step.button));
      QCOMPARE(title, QString(step.title));
      // At its first step the key field is empty and gives no directory to expect, so the start
      // directory is checked for the certificate alone.
      if (step.field == kTlsClientCertFileId) QCOMPARE(directory, certs);
      QCOMPARE(dialog.Field(step.field)->text(),
               step.chosen ? certs + "/" + step.chosen : before);
    }
  }

  // Authorize runs the device grant against a scripted authorization server on loopback: the
  // box shows the address and the code the server gave; a grant ends with its refresh token in
  // the field (taken with OK like any changed field), a refusal with the server's error in the
  // box, and Cancel stops a grant that is still waiting and leaves the field alone.
  void authorizeRunsTheDeviceGrant_data() {
    QTest::addColumn<QString>("poll");  // the token endpoint's answer after one pending
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("refresh_token");  // in the field afterwards
    QTest::addColumn<QString>("status");         // the box's last status; empty: it closed
    QTest::newRow("granted")
        << R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt-9~x"})" << false
        << "rt-9~x"
        << "";
    QTest::newRow("denied")
        << R"({"error":"access_denied","error_description":"The user said no."})" << false << ""
        << "The authorization failed: entry 'box': the token endpoint <127.0.0.1> refused: "
           "access_denied (The user said no.)";
    QTest::newRow("cancelled while waiting") << R"({"error":"authorization_pending"})" << true << ""
                                             << "";
  }
  void authorizeRunsTheDeviceGrant() {
    QFETCH(QString, poll);
    QFETCH(bool, cancel);
    QFETCH(QString, refresh_token);
    QFETCH(QString, status);
    // The server's handler fills the list of requests while the test is busy in the dialog, so the
    // list needs a lock and the poll counter is atomic.
    std::mutex lock;
    std::vector<std::string> requests;
    std::atomic<int> polls{0};
    const std::string token_answer = poll.toStdString();
    testing::ScriptedServer server(
        [&](testing::ScriptedConnection& c) {
          std::string request = c.ReadUntil("\r\n\r\n");
          // The header name with its colon and blank is 16 characters long, so the number starts
          // at at + 16. The body is read by that length, because the client keeps the connection
          // open while it waits for the answer.
          const size_t at = request.find("Content-Length: ");
          if (at != std::string::npos)
            request += c.ReadExactly(std::stoul(request.substr(at + 16)));
          {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
          }
          std::string answer;
          // A search for the path at position 0 tests the start of the request line. Any other
          // request counts as a poll of the token endpoint.
          if (request.rfind("POST /device ", 0) == 0) {
            // A long interval for the cancelled run: the grant waits on its stop signal.
            answer = std::string("200 OK\r\n\r\n") +
                     R"({"device_code":"dc-7","user_code":"WDJB-MJHT",)" +
                     R"("verification_uri":"https://login.example/device","expires_in":600,)" +
                     (cancel ? R"("interval":60})" : R"("interval":1})");
          } else if (polls++ == 0) {
            // The increment gives 0 for the first poll only, so the grant is told once that the
            // sign-in is pending and must ask again.
            answer = "400 X\r\n\r\n{\"error\":\"authorization_pending\"}";
          } else {
            // An answer with an access token goes out with status 200 and an error with 400, as
            // OAuth has it.
            const bool ok = token_answer.find("access_token") != std::string::npos;
            answer = std::string(ok ? "200 OK" : "400 X") + "\r\n\r\n" + token_answer;
          }
          c.Send("HTTP/1.0 " + answer);
          // The answer has no Content-Length; in HTTP/1.0 the end of the connection marks the end
          // of the body, so the handler has to close it.
          c.Close();
        },
        10);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EntrySignIn filled;
    filled.mailbox = SignInMethod::kOAuth2;
    // The endpoints point at the port the scripted server was given. With the mailbox set to
    // OAuth, this makes the Authorize button available.
    filled.oauth.token_url = base + "/token";
    filled.oauth.device_url = base + "/device";
    filled.oauth.client_id = "envoycfg-test";
    filled.oauth.scope = "mail offline_access";
    AuthenticationDialog dialog;
    dialog.SetSignIn(filled);
    dialog.SetEntryName("box");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.Control(kOAuthAuthorizeId)->isEnabled());

    QString address, code, last_status, button;
    bool closed_by_itself = false;
    WhenModal<DeviceAuthorizationBox>([&](DeviceAuthorizationBox* box) {
      RejectOnReturn guard{box};
      // The code appears after a round trip on another thread, so its label is waited for. The
      // label is hidden until the box has been given the prompt.
      QTRY_VERIFY_WITH_TIMEOUT(box->CodeLabel()->isVisible(), 30000);
      address = box->AddressLabel()->text();
      code = box->CodeLabel()->text();
      if (cancel) {
        Click(box->CancelButton());
        // Compared right after the click. The box cannot have closed yet in this answer, since the
        // end of the grant reaches it as a queued call.
        QCOMPARE(box->StatusLabel()->text(), QString(kAuthorizeStopping));
        return;  // the box closes once the grant has ended
      }
      // Waits for either ending: a granted run closes the box, and a refused one keeps it open
      // with its button renamed to Close.
      QTRY_VERIFY_WITH_TIMEOUT(!box->isVisible() || box->CancelButton()->text() == "Close", 30000);
      closed_by_itself = !box->isVisible();
      if (closed_by_itself) return;
      last_status = box->StatusLabel()->text();
      button = box->CancelButton()->text();
      // The failed grant leaves the box open, and this click lets it go; the click on Authorize
      // would not return before that.
      Click(box->CancelButton());
    });
    Click(dialog.Control(kOAuthAuthorizeId));
    // Checked here as well as in cleanup(), since without the box the comparisons below would only
    // report empty strings and hide the cause.
    QVERIFY(!*ModalTimedOut());
    QCOMPARE(address, QString("https://login.example/device"));
    QCOMPARE(code, QString("WDJB-MJHT"));
    QCOMPARE(last_status, status);
    // Only the granted row expects the box to close by itself: the denied one has a status, and
    // the cancelled one was closed by the test.
    QCOMPARE(closed_by_itself, !cancel && status.isEmpty());
    if (!status.isEmpty()) QCOMPARE(button, QString("Close"));
    QCOMPARE(dialog.Field(kOAuthRefreshTokenId)->text(), refresh_token);
    QVERIFY(dialog.BuildSignIn());
    QCOMPARE(QString::fromStdString(dialog.sign_in().oauth.refresh_token), refresh_token);

    // The server object is still alive at this point, so the list is read under the same lock its
    // handler uses.
    std::lock_guard<std::mutex> guard(lock);
    QVERIFY(!requests.empty());
    const std::string& device = requests.front();
    QVERIFY(device.find("\r\nUser-Agent: envoycfg\r\n") != std::string::npos);
    // The body is form-encoded, which turns the blank in the scope into a plus sign. Searching for
    // it behind the empty line shows that it is the start of the body.
    QVERIFY(device.find("\r\n\r\nscope=mail+offline_access&client_id=envoycfg-test") !=
            std::string::npos);
    // A full run makes three requests: the device code, the pending poll and the final poll. The
    // cancelled run has an interval of 60 seconds and is stopped during the first wait, so it
    // makes just one.
    QCOMPARE(requests.size(), size_t{cancel ? 1u : 3u});
  }

  // The entry editor's sections line up: every label of the first column ends where the others
  // do, and every field after it starts at one place, in both variants.
  void entryEditorFieldsLineUp() {
    for (const DialogTemplate* form : {&AddServiceTemplate(), &EditServiceTemplate()}) {
      // Sets keep each position once, so a size of 1 means that all the labels end, or all the
      // fields start, at the same place.
      std::set<int> label_ends, field_starts;
      for (size_t i = 0; i < form->controls.size(); ++i) {
        const ControlTemplate& c = form->controls[i];
        // Labels further right than 20 units belong to a second column, which has its own
        // alignment and is left out.
        if (c.kind != ControlKind::kRightLabel || c.x > 20) continue;
        label_ends.insert(c.x + c.width);
        QVERIFY(i + 1 < form->controls.size());
        // Relies on the template order, in which the field follows its label directly. The check
        // before it makes sure that the label is not the last control.
        field_starts.insert(form->controls[i + 1].x);
      }
      QVERIFY2(label_ends.size() == 1, form->caption);
      QVERIFY2(field_starts.size() == 1, form->caption);
    }
    ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kEdit);
    QStringList texts;
    for (QLabel* label : editor.findChildren<QLabel*>()) texts << label->text();
    for (QGroupBox* group : editor.findChildren<QGroupBox*>()) texts << group->title();
    // No visible text may name the protocol POP; the label of the host speaks of a mail server
    // instead.
    QVERIFY2(texts.filter("POP").isEmpty(), qPrintable(texts.join(", ")));
    QVERIFY(texts.contains("Mail Se&rver Host Name:"));
  }

  void aboutBoxComesFromTheContextMenu() {
    Panel panel;
    QString item_text, caption, body;
    // Both answers are armed before the event is sent, the dialog's first: choosing the menu item
    // opens the dialog while the menu's answer is still being carried out.
    WhenModal<AboutDialog>([&](AboutDialog* about) {
      caption = about->windowTitle();
      for (QLabel* label : about->findChildren<QLabel*>()) {
        // Labels without text are skipped, and the last one with text gives the line to compare.
        if (!label->text().isEmpty()) body = label->text();
      }
      Click(about->Control(kOkId));
    });
    // A context menu is a popup and no modal window, so the answer has to be told to look for it
    // as one.
    WhenModal<QMenu>(
        [&](QMenu* menu) {
          QCOMPARE(menu->actions().size(), qsizetype{1});
          QAction* about = menu->actions().first();
          item_text = about->text();
          QCOMPARE(about->data().toInt(), kAboutCommandId);
          // Clicks the middle of the item's own rectangle in the menu, so the choice goes the way
          // of a real mouse click and not through a direct trigger.
          QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(about).center());
        },
        /*popup=*/true);
    // The event carries the position both in the dialog and on the screen, as a right click would.
    // It is sent directly, so the menu and the About dialog are finished before the comparisons.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            panel.dialog.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&panel.dialog, &event);
    // The menu text has a mnemonic mark and three dots, as it opens a dialog; the caption is the
    // same wording without them.
    QCOMPARE(item_text, QString("&About the Corvane SOAP Gateway Configuration Tool..."));
    QCOMPARE(caption, QString("About the Corvane SOAP Gateway Configuration Tool"));
    QCOMPARE(body, QString("Corvane SOAP POP/HTTP/SMTP Gateway Configuration Tool  Version 1.0"));
  }
};

}  // namespace envoy

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform when it is constructed; a later
  // change would have no effect on the run.
  envoy::PrepareHeadlessQt();
  QApplication application(argc, argv);
  envoy::GuiTest test;
  // The result is not zero when a test has failed, so the exit code tells a build whether the run
  // passed.
  return QTest::qExec(&test, argc, argv);
}

#include "GuiTest.moc"
