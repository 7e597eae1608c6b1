/*
 * Edits the service map in settings_, an in-memory copy that accept writes to the store. The
 * constructor loads settings_ and then builds the list from it. The rows are only a view: each
 * carries its entry's name as bytes, and Edit and Delete use that name to find the entry. Sign-in
 * edits are gathered beside the records, under the same name. load_problem_ links loading to
 * saving: LoadConfiguration sets it, ReportLoad shows it and accept refuses to save while it is
 * set.
 */
#include "tool/ControlPanelDialog.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "platform/AsciiCase.h"
#include "tool/AboutDialog.h"
#include "tool/MessageBox.h"
#include "tool/PollingField.h"
#include "tool/ProgramIcon.h"
#include "tool/RecordText.h"
#include "tool/ServiceDescriptionDialog.h"
#include "tool/ShownText.h"
#include "tool/Templates.h"

namespace envoy {

namespace {

// The role under which column 0 keeps the name's raw bytes. The cell's text cannot serve as the
// key, since bytes that are not text are not shown exactly.
constexpr int kNameRole = Qt::UserRole;

// Shows `bytes` in a cell, with the mark's tool tip when they are not text.
void SetCell(QTreeWidgetItem* row, int column, const std::string& bytes) {
  row->setText(column, ShownText(bytes));
  // The empty tip also clears an old mark when EditEntry puts proper text into a marked cell.
  row->setToolTip(column, ShowsExactly(bytes) ? QString() : QString::fromUtf8(kNotTextMark));
}

std::string NameOfRow(const QTreeWidgetItem* row) {
  return row->data(0, kNameRole).toByteArray().toStdString();
}

}  // namespace

ControlPanelDialog::ControlPanelDialog(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  built_ = BuildDialog(this, ControlPanelTemplate());
  setWindowIcon(ProgramIcon());
  auto button = [this](int id) { return static_cast<QPushButton*>(Control(id)); };
  connect(button(kAddButtonId), &QPushButton::clicked, this, &ControlPanelDialog::AddEntry);
  connect(button(kEditButtonId), &QPushButton::clicked, this, &ControlPanelDialog::EditEntry);
  connect(button(kDeleteButtonId), &QPushButton::clicked, this, &ControlPanelDialog::DeleteEntry);
  connect(button(kOkId), &QPushButton::clicked, this, &ControlPanelDialog::accept);
  connect(button(kCancelId), &QPushButton::clicked, this, &ControlPanelDialog::reject);

  // The result is not checked here: the window opens even after a failed load, with whatever
  // settings_ then holds. The load must still come first, as the rows and the polling fields are
  // filled from settings_.
  LoadConfiguration();
  InitListColumns();
  FillEntryList();
  static_cast<QLineEdit*>(Control(kPollingIntervalId))
      ->setText(QString::number(settings_.polling_interval));
  static_cast<QLineEdit*>(Control(kPollingTimeoutId))
      ->setText(QString::number(settings_.polling_timeout));
  Control(kPollingTimeoutId)->setToolTip(kPollingTimeoutUnusedTip);
}

ControlPanelDialog::~ControlPanelDialog() = default;

QTreeWidget* ControlPanelDialog::EntryList() const {
  return static_cast<QTreeWidget*>(Control(kEntryListId));
}

bool ControlPanelDialog::LoadConfiguration() {
  // Both are reset so that a repeated load starts from the defaults and does not keep an old
  // problem.
  settings_ = ToolSettings();
  load_problem_.clear();
  std::string err;
  if (SettingsStore::Open(SettingsStore::DefaultPath(), &store_, &err) != kStoreOk) {
    // A null store_ is what SaveConfiguration tests for.
    store_.reset();
    load_problem_ = "cannot open the settings store: " + err;
    return false;
  }
  if (!LoadToolSettings(store_.get(), &settings_, &load_problem_)) {
    // An empty load_problem_ means a complete load, so a failure without a text must still set
    // one, or accept would go on to save.
    if (load_problem_.empty()) load_problem_ = "the settings store failed";
    return false;
  }
  return true;
}

// The factors add up to 10, so the columns fill the width but for what truncation drops. A width
// of 505 gives a unit of 50.5 and columns of 101, 101, 101, 151 and 50, which is 504 in all.
std::array<int, 5> ControlPanelDialog::ColumnWidths(int client_width) {
  const float unit = static_cast<float>(client_width) / 10.0f;
  std::array<int, 5> widths{};
  for (size_t i = 0; i < widths.size(); ++i) {
    widths[i] = static_cast<int>(unit * static_cast<float>(kListColumns[i].width_factor));
  }
  return widths;
}

bool ControlPanelDialog::InitListColumns() {
  QTreeWidget* list = EntryList();
  // The constructor calls this before the window is shown. Polishing applies the style now, so
  // that the frame width read below is the styled one.
  list->ensurePolished();
  QStringList headings;
  for (const ListColumn& column : kListColumns) headings << QString::fromUtf8(column.heading);
  list->setColumnCount(static_cast<int>(headings.size()));
  list->setHeaderLabels(headings);
  // The frame lies on both sides: a list 504 wide with a frame of 2 has a client area of 500.
  const std::array<int, 5> widths = ColumnWidths(list->width() - 2 * list->frameWidth());
  for (size_t i = 0; i < widths.size(); ++i) {
    list->header()->resizeSection(static_cast<int>(i), widths[i]);
  }
  return true;
}

// The row has no owner yet; the caller must add it to a list, which then deletes it. A field that
// the record lacks leaves its cell blank.
QTreeWidgetItem* ControlPanelDialog::MakeRow(const std::string& name,
                                             const std::string& record) const {
  auto* row = new QTreeWidgetItem();
  SetCell(row, 0, name);
  row->setData(0, kNameRole, QByteArray::fromStdString(name));
  const RecordFields split = SplitRecordText(record);
  for (int column = 1; column < 5; ++column) {
    const int field = kListColumns[column].record_field;
    if (!split.Present(field)) continue;
    // Field 10 feeds the Enabled column, which shows how FlagFromText reads the value and not the
    // stored text.
    if (field == 10) {
      row->setText(column, QString::fromUtf8(FlagFromText(split.fields[field]) ? kYes : kNo));
    } else {
      SetCell(row, column, split.fields[field]);
    }
  }
  return row;
}

// clear() deletes the old rows, so a row pointer taken before this call must not be used after it.
void ControlPanelDialog::FillEntryList() {
  QTreeWidget* list = EntryList();
  list->clear();
  QList<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<qsizetype>(settings_.entries.size()));
  for (const auto& [name, record] : settings_.entries) rows.append(MakeRow(name, record));
  list->addTopLevelItems(rows);
  list->clearSelection();
}

// Null when nothing is selected, in which case Edit and Delete do nothing.
QTreeWidgetItem* ControlPanelDialog::SelectedRow() const {
  const QList<QTreeWidgetItem*> selected = EntryList()->selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

bool ControlPanelDialog::IsDuplicateName(const std::string& name) const {
  // The store matches value names ignoring ASCII case, so a name that differs only in case
  // would silently replace the other one when saved.
  const std::string folded = AsciiLowered(name);
  for (const auto& entry : settings_.entries) {
    if (entry.first.size() == name.size() && AsciiLowered(entry.first) == folded) return true;
  }
  // The list does not show these values, but they are saved back too, so a new entry must not take
  // one of their names either.
  for (const StoreNamedValue& kept : settings_.kept_values) {
    if (kept.name.size() == name.size() && AsciiLowered(kept.name) == folded) return true;
  }
  return false;
}

void ControlPanelDialog::AddEntry() {
  ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kAdd, this);
  if (editor.exec() != QDialog::Accepted) return;
  // Must precede the insertion: emplace would leave an existing entry of the same name in place
  // without a word, and the sign-in edit below would then attach to that entry.
  if (IsDuplicateName(editor.name())) {
    ShowMessage(this, QString::fromUtf8(kDuplicateNameBefore) + ShownText(editor.name()) +
                          QString::fromUtf8(kDuplicateNameAfter));
    return;
  }
  settings_.entries.emplace(editor.name(), editor.record());
  if (editor.sign_in_edited()) settings_.sign_in_edits[editor.name()] = editor.sign_in();
  FillEntryList();
}

// The name is the key and is not read back from the editor. The iterator is held while the modal
// editor runs and is written through last, so nothing in between may erase the entry.
void ControlPanelDialog::EditEntry() {
  QTreeWidgetItem* row = SelectedRow();
  if (row == nullptr) return;
  const std::string name = NameOfRow(row);
  auto entry = settings_.entries.find(name);
  if (entry == settings_.entries.end()) return;
  ServiceDescriptionDialog editor(ServiceDescriptionDialog::Variant::kEdit, this);
  editor.SetName(name);
  editor.SetFieldsFromRecord(entry->second);
  EntrySignIn sign_in;
  std::string problem;
  // A problem with the stored sign-in does not end the edit; it is handed to the editor together
  // with the settings.
  ToolSignInOf(settings_, name, &sign_in, &problem);
  editor.SetSignIn(sign_in, problem);
  if (editor.exec() != QDialog::Accepted) return;
  if (editor.sign_in_edited()) settings_.sign_in_edits[name] = editor.sign_in();
  // The row is updated in place, without FillEntryList, so it stays selected and keeps its name
  // bytes. The loop covers columns 1 to 3; column 4 comes from the check box.
  const RecordFields split = SplitRecordText(editor.record());
  for (int column = 1; column < 4; ++column) {
    SetCell(row, column, split.fields[kListColumns[column].record_field]);
  }
  row->setText(4, QString::fromUtf8(editor.Box(kEnabledBoxId)->isChecked() ? kYes : kNo));
  entry->second = editor.record();
}

void ControlPanelDialog::DeleteEntry() {
  QTreeWidgetItem* row = SelectedRow();
  if (row == nullptr) return;
  // A copy, because the row that holds the name is deleted before the entry and its sign-in are
  // dropped.
  const std::string name = NameOfRow(row);
  const QString question = QString::fromUtf8(kDeleteQuestionBefore) + ShownText(name) +
                           QString::fromUtf8(kDeleteQuestionAfter);
  if (ShowMessage(this, question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  QTreeWidget* list = EntryList();
  // takeTopLevelItem only detaches the row and passes ownership to the caller, hence the delete.
  delete list->takeTopLevelItem(list->indexOfTopLevelItem(row));
  settings_.entries.erase(name);
  // Its sign-in subkey goes with it, in the same save.
  DropEntrySignIn(&settings_, name);
  list->clearSelection();
}

// Checks only that a store is open. The refusal after an incomplete load is in accept, so another
// caller has to look at load_problem() itself.
bool ControlPanelDialog::SaveConfiguration(std::string* err) {
  if (store_ == nullptr) {
    *err = "the settings store is not open";
    return false;
  }
  return SaveToolSettings(store_.get(), settings_, err);
}

// Both fields must parse before settings_ changes, so a refused second field does not leave the
// first one's value behind. After a failed save settings_ keeps the new values, and OK can be
// pressed again.
void ControlPanelDialog::accept() {
  uint32_t values[2] = {0, 0};
  const int ids[2] = {kPollingIntervalId, kPollingTimeoutId};
  for (int i = 0; i < 2; ++i) {
    auto* field = static_cast<QLineEdit*>(Control(ids[i]));
    // Characters past this length are not examined and have no effect on the result.
    const std::string examined =
        field->text().left(static_cast<qsizetype>(kPollingFieldExaminedLength)).toStdString();
    if (!ParsePollingField(examined, &values[i])) {
      ShowMessage(this, QString::fromUtf8(kPollingFieldRefused));
      field->setFocus();
      field->selectAll();
      return;
    }
  }
  if (!load_problem_.empty()) {
    ShowMessage(this, QString::fromUtf8(kSaveRefusedMessage));
    return;
  }
  settings_.polling_interval = values[0];
  settings_.polling_timeout = values[1];
  std::string err;
  if (!SaveConfiguration(&err)) {
    ShowMessage(this, QString::fromUtf8(kSaveFailedMessage).arg(QString::fromStdString(err)));
    return;
  }
  QDialog::accept();
}

void ControlPanelDialog::ShowAbout() {
  AboutDialog about(this);
  about.exec();
}

void ControlPanelDialog::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* about = menu.addAction(QString::fromUtf8(kAboutMenuText));
  about->setData(kAboutCommandId);
  // exec returns null when the menu is dismissed, which does not equal about.
  if (menu.exec(event->globalPos()) == about) ShowAbout();
}

// Show events come again when a hidden window reappears, so the flag limits the report to the
// first. The zero timer defers the modal message until control is back in the event loop, after
// this show has been handled.
void ControlPanelDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!load_reported_) {
    load_reported_ = true;
    QTimer::singleShot(0, this, &ControlPanelDialog::ReportLoad);
  }
}

// An incomplete load is reported alone: saving is refused then, so the other message's promise
// about keeping values on save would not apply.
void ControlPanelDialog::ReportLoad() {
  if (!load_problem_.empty()) {
    ShowMessage(this,
                QString::fromUtf8(kLoadFailedMessage).arg(QString::fromStdString(load_problem_)));
  } else if (!settings_.kept_values.empty()) {
    ShowMessage(this, QString::fromUtf8(kKeptValuesMessage)
                          .arg(static_cast<qulonglong>(settings_.kept_values.size())));
  }
}

}  // namespace envoy
