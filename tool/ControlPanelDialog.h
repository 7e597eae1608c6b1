// ControlPanelDialog: the main window of envoycfg (template 102): the list of service map
// entries, Add, Edit and Delete, and the two polling settings.
//
// All editing happens in memory. The constructor runs the opening sequence: it opens the
// settings store ($ENVOY_ROOT/var/lib/envoy/registry.db) and loads the configuration, creates
// the list's columns, fills the rows and the polling fields. OK checks the polling fields and
// saves everything in one store transaction, then closes; Cancel, Esc and the close command
// close without writing.
//
// A load that could not read the store completely is reported once the window shows, and the
// tool then refuses to save, since a save rewrites "Mappings" whole and would drop the entries
// it never read. Stored entries the tool cannot show (ToolSettings.h) are saved back unchanged.
// A failed save is reported and the window stays open with its changes.
//
// The About box is in the window's context menu.
//
// Threads: the UI thread only. Owns its store connection and the entry table.
#pragma once

#include <QDialog>
#include <array>
#include <map>
#include <memory>
#include <string>

#include "platform/SettingsStore.h"
#include "tool/DialogTemplate.h"
#include "tool/ToolSettings.h"

class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace envoy {

class ControlPanelDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ControlPanelDialog(QWidget* parent = nullptr);
  ~ControlPanelDialog() override;

  // The opening steps and the commands. LoadConfiguration's and InitListColumns' results are
  // also kept for the report at show time.
  bool LoadConfiguration();
  bool InitListColumns();
  void FillEntryList();
  void AddEntry();
  void EditEntry();
  void DeleteEntry();
  // Writes the polling values and the entry table to the store; false with *err on failure.
  bool SaveConfiguration(std::string* err);
  // OK: check the polling fields, save, close.
  void accept() override;
  void ShowAbout();

  // Column widths in pixels for a list whose client area is `client_width` pixels wide: a
  // tenth of it (as a 32-bit float) times each column's factor, truncated.
  static std::array<int, 5> ColumnWidths(int client_width);

  QWidget* Control(int id) const { return built_.Find(id); }
  QTreeWidget* EntryList() const;
  const ToolSettings& settings() const { return settings_; }
  // Why the load was incomplete; empty when it was complete.
  const std::string& load_problem() const { return load_problem_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QTreeWidgetItem* MakeRow(const std::string& name, const std::string& record) const;
  QTreeWidgetItem* SelectedRow() const;
  bool IsDuplicateName(const std::string& name) const;
  void ReportLoad();

  BuiltDialog built_;
  std::unique_ptr<SettingsStore> store_;
  ToolSettings settings_;
  std::string load_problem_;
  bool load_reported_ = false;
};

// Texts of the window.
// The Polling Timeout field's tip: envoyd keeps the value for compatibility and waits by its
// own settings.
inline constexpr const char* kPollingTimeoutUnusedTip =
    "Kept for compatibility; envoyd does not use it. The wait for the SOAP service is the "
    "SoapTimeoutSeconds value (set with envoyreg).";
inline constexpr const char* kDuplicateNameBefore = "Error: Service Description '";
inline constexpr const char* kDuplicateNameAfter = "' already exists!";
inline constexpr const char* kDeleteQuestionBefore =
    "Are you sure you want to delete\nthe SOAP Service Map entry: ";
inline constexpr const char* kDeleteQuestionAfter = " ?";
inline constexpr const char* kPollingFieldRefused = "Please enter a positive integer.";
inline constexpr const char* kYes = "Y";
inline constexpr const char* kNo = "N";
// %1: what failed.
inline constexpr const char* kLoadFailedMessage =
    "The stored configuration could not be read completely (%1).\n"
    "Saving is turned off, so that no stored entry is lost.";
inline constexpr const char* kSaveRefusedMessage =
    "The stored configuration was not read completely, so it is not saved.\n"
    "Cancel closes the window.";
// %1: what failed.
inline constexpr const char* kSaveFailedMessage =
    "The configuration could not be saved (%1).\nNothing was changed in the store.";
// %1: how many.
inline constexpr const char* kKeptValuesMessage =
    "Stored entries that cannot be shown here: %1 (a name longer than 511 characters, or data "
    "that is not text).\nThey are kept unchanged when the configuration is saved.";

struct ListColumn {
  const char* heading;
  int record_field;  // -1: the entry's name
  int width_factor;
};
// clang-format off
inline constexpr ListColumn kListColumns[5] = {
  // heading          field  factor
  {"Name",            -1,    2},
  {"Mail Server",      0,    2},
  {"Mailbox",          2,    2},
  {"SOAP Svc URL",     4,    3},
  {"Enabled",         10,    1},
};
// clang-format on

}  // namespace envoy
