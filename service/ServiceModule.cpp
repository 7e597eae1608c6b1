#include "service/ServiceModule.h"

#include <sys/stat.h>

#include <cstdio>

#include "config/EntrySenderProof.h"
#include "config/ServiceMapEntry.h"
#include "net/ReportText.h"
#include "platform/IntervalTimer.h"
#include "platform/LogEvent.h"
#include "platform/MessageLoop.h"
#include "platform/Metrics.h"
#include "platform/MetricsListener.h"
#include "platform/Paths.h"
#include "platform/SettingsStore.h"
#include "service/ControlServer.h"
#include "service/FindSwitch.h"
#include "service/PollScheduler.h"
#include "service/WorkerPool.h"
#include "session/MailSpool.h"
#include "session/SpoolAtStart.h"

namespace envoy {
namespace {

std::string AppIdKeyPath() { return std::string(kAppIdKeyName) + "\\" + kServiceAppId; }
std::string ExeAppIdKeyPath() { return std::string(kAppIdKeyName) + "\\" + kExeAppIdKeyName; }

// A REG_SZ value as the registrar stores it: the text and its terminating NUL.
StoreValue TextValue(const std::string& text) {
  StoreValue value;
  value.type = kRegSz;
  value.data = text;
  value.data.push_back('\0');
  return value;
}

// A path counts when it leads to a regular file. Since stat follows links, a link to a unit file
// counts too, while a directory or a dangling link does not.
bool PackagedServiceUnitExists() {
  struct stat st;
  for (const char* path : kPackagedServiceUnitPaths) {
    if (stat(RootedPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Every stat failure reads as "no store", including a parent directory that may not be searched.
bool StoreFileExists() {
  struct stat st;
  return stat(SettingsStore::DefaultPath().c_str(), &st) == 0;
}

// The start-up report of the enabled entries that anyone may call: one line each, read
// through one opening of the store, before the sessions are made. Entries whose sender settings
// cannot be read or used are reported when their sessions are made, and serve nothing.
void ReportUnprovenSenders(const GatewayConfig& config) {
  std::unique_ptr<SettingsStore> store;
  std::string err;
  if (SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err) != kStoreOk) return;
  for (const auto& [name, record] : config.Entries) {
    if (!ParseServiceMapEntry(record).Enabled) continue;
    SenderProofSettings settings;
    if (!ReadEntrySenderProof(*store, name, &settings, &err) ||
        settings.method != SenderProofMethod::kNone || !UsableSenderProof(settings, &err)) {
      continue;
    }
    LogEvent(kUnprovenSendersText, name.c_str(), SenderProofSummary(settings).c_str());
  }
}

}  // namespace

ServiceModule::ServiceModule(SessionFactory factory) : factory_(std::move(factory)) {}

// Defined here because the header only forward-declares the types its unique_ptr members own, and
// deleting them needs the complete types.
ServiceModule::~ServiceModule() = default;

ServiceStatus ServiceModule::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void ServiceModule::ReportToStandardError(const char* text, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", service_name_.c_str(), text);
  if (!detail.empty()) std::fprintf(stderr, "%s: %s\n", service_name_.c_str(), detail.c_str());
}

int ServiceModule::ProcessEntry(const std::string& command_line) {
  // The three registration commands return from here without taking the instance lock.
  switch (FindSwitch(command_line)) {
    case CommandSwitch::UnregServer:
      return UnregisterComponents();
    case CommandSwitch::RegServer:
      return RegisterComponents(false);
    case CommandSwitch::Install:
      return RegisterComponents(true);
    case CommandSwitch::None:
      break;
  }

  // Without a store file there can be no registration; looking would only create an empty
  // store.
  if (!StoreFileExists()) {
    ReportToStandardError(kNotRegisteredText, "");
    return kStoreNotFound;
  }
  std::unique_ptr<SettingsStore> store;
  std::string err;
  int rc = SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err);
  if (rc != kStoreOk) {
    ReportToStandardError("cannot open the settings store", err);
    return rc;
  }
  StoreKey app_ids;
  StoreKey app_id;
  rc = store->OpenKey(Hive::ClassesRoot, kAppIdKeyName, &app_ids, &err);
  if (rc == kStoreOk) rc = store->OpenKey(Hive::ClassesRoot, AppIdKeyPath(), &app_id, &err);
  if (rc != kStoreOk) {
    // A missing key needs no detail, as the text already says what to do. Other store errors add
    // their own message, and in both cases the store's code becomes the exit code.
    ReportToStandardError(kNotRegisteredText, rc == kStoreNotFound ? "" : err);
    return rc;
  }
  StoreValue local_service;
  // The presence of the value decides, not its text. This is a first answer: StartDispatch clears
  // the flag if the dispatcher cannot run.
  running_as_service_ =
      store->QueryValue(app_id, kLocalServiceValueName, &local_service) == kStoreOk;
  if (!TakeInstanceLock()) return kAlreadyRunningExitCode;
  // The keys are only held, not used, while the service runs; the store is closed after it.
  StartDispatch();
  store.reset();
  return static_cast<int>(status().exit_code);
}

bool ServiceModule::TakeInstanceLock() {
  const std::string path = InstanceLock::DefaultPath();
  bool held_elsewhere = false;
  std::string err;
  if (instance_lock_.Take(path, &held_elsewhere, &err)) return true;
  // Sized for the longest log text plus its NUL; snprintf cuts a long path short instead of
  // overrunning.
  char text[kLogEventMaxLength + 1];
  if (held_elsewhere) {
    std::snprintf(text, sizeof text, kAlreadyRunningText, path.c_str());
  } else {
    std::snprintf(text, sizeof text, kLockFailedText, path.c_str(), err.c_str());
  }
  ReportToStandardError(text, "");
  // Written to the system sink directly, because StartDispatch, which would select that sink, is
  // not reached when the lock is refused.
  SystemLogSink()->Write(text);
  return false;
}

int ServiceModule::RegisterComponents(bool as_service) {
  // An old unit has to go first. InstallService leaves an existing unit as it is, so an earlier
  // executable path would survive a new -Install, and -RegServer would leave a unit behind.
  RemoveService();

  std::unique_ptr<SettingsStore> store;
  std::string err;
  int rc = SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err);
  if (rc != kStoreOk) {
    ReportToStandardError("cannot open the settings store", err);
    return rc;
  }
  // The registration script: both keys and their values, in one transaction.
  rc = store->BeginTransaction(&err);
  // rc carries the first failure past the remaining steps to the rollback, with its text still in
  // err. If the second CreateKey fails, for example, the first key is undone as well, so a
  // half-written registration is not left behind.
  if (rc == kStoreOk) {
    StoreKey key;
    rc = store->CreateKey(Hive::ClassesRoot, AppIdKeyPath(), &key, nullptr, &err);
    if (rc == kStoreOk) rc = store->SetValue(key, "", TextValue(kServiceName), &err);
    if (rc == kStoreOk) {
      rc = store->CreateKey(Hive::ClassesRoot, ExeAppIdKeyPath(), &key, nullptr, &err);
    }
    if (rc == kStoreOk) rc = store->SetValue(key, kAppIdValueName, TextValue(kServiceAppId), &err);
    if (rc == kStoreOk) {
      rc = store->CommitTransaction(&err);
    } else {
      store->RollbackTransaction();
    }
  }
  if (rc != kStoreOk) {
    ReportToStandardError("cannot write the registration", err);
    return rc;
  }

  StoreKey app_ids;
  StoreKey app_id;
  rc = store->OpenKey(Hive::ClassesRoot, kAppIdKeyName, &app_ids, &err);
  if (rc == kStoreOk) rc = store->OpenKey(Hive::ClassesRoot, AppIdKeyPath(), &app_id, &err);
  if (rc != kStoreOk) {
    ReportToStandardError("cannot open the registration", err);
    return rc;
  }
  // Turns an earlier -Install back into a local registration, since ProcessEntry looks for this
  // value. The result is ignored because a first registration has nothing to delete.
  store->DeleteValue(app_id, kLocalServiceValueName);
  if (as_service) {
    rc = store->SetValue(app_id, kLocalServiceValueName, TextValue(kServiceName), &err);
    if (rc == kStoreOk) {
      rc =
          store->SetValue(app_id, kServiceParametersValueName, TextValue(kServiceParameters), &err);
    }
    if (rc != kStoreOk) {
      ReportToStandardError("cannot write the registration", err);
      return rc;
    }
    InstallService();
  }
  return 0;
}

int ServiceModule::UnregisterComponents() {
  int result = 0;
  // Opening the store would create an empty one, so without a file there is nothing to do here.
  if (StoreFileExists()) {
    std::unique_ptr<SettingsStore> store;
    std::string err;
    int rc = SettingsStore::Open(SettingsStore::DefaultPath(), &store, &err);
    if (rc == kStoreOk) {
      for (const std::string& path : {AppIdKeyPath(), ExeAppIdKeyPath()}) {
        rc = store->DeleteKeyTree(Hive::ClassesRoot, path, &err);
        if (rc != kStoreOk && rc != kStoreNotFound) break;
        // A key that is already gone counts as removed. If the first is missing, rc goes back to
        // kStoreOk and the second is still deleted, so repeating the command returns 0. Any other
        // error leaves the loop with its code in rc.
        rc = kStoreOk;
      }
    }
    if (rc != kStoreOk) {
      ReportToStandardError("cannot remove the registration", err);
      result = rc;
    }
  }
  // The unit is removed even when the store could not be opened or changed; the returned code
  // tells about the store alone.
  RemoveService();
  return result;
}

bool ServiceModule::IsServiceInstalled() { return ServiceUnitExists(service_name_); }

bool ServiceModule::InstallService() {
  // The package's unit is the service; a second one in /etc would override it.
  if (PackagedServiceUnitExists()) return true;
  if (IsServiceInstalled()) return true;
  std::string err;
  if (!OpenServiceUnitDirectory(&err)) {
    ReportToStandardError(kCannotOpenServiceManagerText, err);
    return false;
  }
  // The path and the whole text are worked out before anything is written, so a failure in either
  // leaves no unit file.
  std::string executable;
  std::string text;
  if (!OwnExecutablePath(&executable, &err)) {
    ReportToStandardError(kCannotCreateServiceText, err);
    return false;
  }
  if (!ServiceUnitText(kServiceDescription, executable, &text)) {
    ReportToStandardError(kCannotCreateServiceText,
                          "the program's path cannot be written into a unit file");
    return false;
  }
  if (!WriteServiceUnit(service_name_, text, &err)) {
    ReportToStandardError(kCannotCreateServiceText, err);
    return false;
  }
  return true;
}

bool ServiceModule::RemoveService() {
  // With the package's unit, a unit in /etc is the administrator's (an edited copy of the
  // package's, or one a source installation left): not the registration's to remove.
  if (PackagedServiceUnitExists()) return true;
  if (!IsServiceInstalled()) return true;
  std::string err;
  if (!OpenServiceUnitDirectory(&err)) {
    ReportToStandardError(kCannotOpenServiceManagerText, err);
    return false;
  }
  // "Opening the service" for stop and delete: the unit file must be readable.
  if (FILE* unit = std::fopen(ServiceUnitPath(service_name_).c_str(), "r")) {
    std::fclose(unit);
  } else {
    ReportToStandardError(kCannotOpenServiceText, ServiceUnitPath(service_name_));
    return false;
  }
  // The service is stopped while its unit file is still there; the deletion follows whatever the
  // stop achieved.
  StopServiceUnit(service_name_);
  if (!DeleteServiceUnit(service_name_, &err)) {
    ReportToStandardError(kCannotDeleteServiceText, err);
    return false;
  }
  return true;
}

void ServiceModule::StartDispatch() {
  if (running_as_service_) {
    // The sink is chosen here, before the dispatcher starts any thread.
    SetLogSink(SystemLogSink());
    std::string err;
    if (!RunServiceDispatcher([this] { ServiceEntry(0, nullptr); }, &err)) {
      running_as_service_ = false;
      SetLogSink(nullptr);
    }
  }
  if (running_as_service_) return;
  const std::string root = EnvoyRoot();
  const std::string about =
      FormatText(kLocalRunText, root.empty() ? kRootUnsetText : ("<" + root + ">").c_str(),
                 SettingsStore::DefaultPath().c_str());
  ReportToStandardError(about.c_str(), "");
  RunService();
  ReportToStandardError(kLocalRunStoppedText, "");
}

void ServiceModule::ServiceEntry(int /*argc*/, char** /*argv*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.current_state = ServiceState::StartPending;
  }
  // Registered before RunService, so a stop that arrives during start-up is kept in
  // quit_requested_ until the loop exists.
  if (!RegisterControlHandler([this](ServiceControl control) { ControlHandler(control); })) {
    LogEvent("%s", kHandlerNotInstalledText);
    return;
  }
  ReportStatus(ServiceState::StartPending);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.exit_code = 0;
    status_.checkpoint = 0;
    status_.wait_hint = 0;
  }
  RunService();
  // RunService has destroyed the scheduler and its sessions by now, so Stopped is not reported
  // while they are still shutting down.
  ReportStatus(ServiceState::Stopped);
  LogEvent("%s", kServiceStoppedText);
}

void ServiceModule::ControlHandler(ServiceControl control) {
  switch (control) {
    case ServiceControl::Stop:
      // StopPending goes out before the quit. The other way round, the run thread could finish and
      // report Stopped first, and StopPending would then overwrite it.
      ReportStatus(ServiceState::StopPending);
      PostQuitToRunThread();
      return;
    case ServiceControl::Other:
      break;
  }
  LogEvent("%s", kBadServiceRequestText);
}

// The mutex is released before the service manager is notified, so readers of the status do not
// wait for that call.
void ServiceModule::ReportStatus(ServiceState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.current_state = state;
  }
  NotifyServiceManager(ServiceStateMessage(state));
}

std::string ServiceModule::StatusText() const {
  // Empty before the scheduler is made, after it is torn down and throughout a local run.
  return scheduler_ ? scheduler_->StatusText() : std::string();
}

void ServiceModule::ReportStatusText() {
  std::string text = StatusText();
  if (text == reported_status_text_) return;
  reported_status_text_ = text;
  NotifyServiceManager("STATUS=" + text);
}

void ServiceModule::PostQuitToRunThread() {
  // The flag and the pointer change under one mutex, so a stop either finds the loop or is found
  // by RunService when it publishes the loop. Holding the mutex across PostQuit also keeps the
  // loop alive, because RunService clears the pointer under it before the loop is destroyed.
  std::lock_guard<std::mutex> lock(mutex_);
  quit_requested_ = true;
  if (run_loop_ != nullptr) run_loop_->PostQuit();
}

void ServiceModule::StartControl(MessageLoop* run_loop) {
  std::vector<ControlledSession> sessions;
  for (const auto& [name, session] : scheduler_->Sessions()) sessions.push_back({name, session});
  gateway_control_ = std::make_unique<GatewayControl>(
      std::move(sessions), [run_loop, scheduler = scheduler_.get()](PolledSession* session) {
        // Every session runs on the scheduler's pool: a run asked for while it runs is kept
        // by the pool and started when that run ends, so an order submitted during a run
        // (retry, drop, flush) is applied at once after it, not at the next tick.
        run_loop->Post([scheduler, session] {
          if (WorkerPool* pool = scheduler->pool()) {
            pool->WakeAt(session, std::chrono::steady_clock::time_point::min());
          }
        });
      });
  control_server_ = std::make_unique<ControlServer>(
      [control = gateway_control_.get()](const ControlRequest& request) {
        return control->Handle(request);
      });
  std::string err;
  const std::string path = ControlServer::DefaultPath();
  if (!control_server_->Start(path, &err)) LogEvent(kControlSocketFailedText, path.c_str(), err.c_str());
}

void ServiceModule::PublishSpoolCounts(const GatewayConfig& config) {
  const int64_t now = MetricsNow();
  for (const auto& [name, record] : config.Entries) {
    if (!RecordIsEnabled(record)) continue;
    SpoolAtStart found;
    std::string err;  // a spool that cannot be read is its session's to report
    ReadSpoolAtStart(DefaultSpoolDirectory(name), now, PosixFileSystem(),
                     MetricsRegistry::Global().AddMailbox(name), &found, &err);
  }
}

void ServiceModule::RunService() {
  std::unique_ptr<MessageLoop> loop;
  std::string err;
  if (!MessageLoop::Create(&loop, &err)) {
    LogEvent(kMessageLoopFailedText, err.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_loop_ = loop.get();
    // A stop that came before the loop existed.
    if (quit_requested_) loop->PostQuit();
  }

  // In a local run there is no service manager; SIGTERM and SIGINT still end the run cleanly.
  ControlSignals local_signals;
  if (!running_as_service_ && local_signals.Open(false, &err)) {
    loop->WatchReadable(local_signals.fd(), [&local_signals, &loop] {
      ServiceControl control;
      int signal_number;
      while (local_signals.Read(&control, &signal_number)) loop->PostQuit();
    });
  }

  LogEvent("%s", kServiceStartedText);
  IntervalTimer status_timer;
  MetricsListener metrics;  // stopped before the scheduler goes
  if (running_as_service_) {
    MessageLoop* run_loop = loop.get();
    scheduler_ = std::make_unique<PollScheduler>(
        [this, run_loop](unsigned timer_id, uint64_t interval_ms, std::function<void()> tick) {
          return run_loop->SetTimer(timer_id, interval_ms,
                                    [this, tick = std::move(tick)](unsigned) {
                                      tick();
                                      ReportStatusText();
                                    });
        },
        factory_);
    // The queue gauges are read from the spools before the service reports itself running,
    // so that the metrics and the status line are true from the start; the sessions (which
    // take longer with many entries) are made after.
    const bool settings_read = scheduler_->ReadSettings();
    if (settings_read) PublishSpoolCounts(scheduler_->config());
    ReportStatus(ServiceState::Running);
    // Settings that could not be read leave the service running without sessions; the status
    // line says so.
    // The entries anyone may call are named before the sessions start, so that the start-up
    // report comes before what the sessions report (an IMAP session runs as soon as it is made).
    if (settings_read) {
      ReportUnprovenSenders(scheduler_->config());
      scheduler_->Start();
    }
    ReportStatusText();
    // The counts and totals in the status line change as work comes and goes: shown when they
    // have, after every tick and at the refresh.
    if (status_timer.Open(kStatusRefreshMs, &err)) {
      loop->WatchReadable(status_timer.fd(), [this, &status_timer] {
        status_timer.Consume();
        ReportStatusText();
      });
    }
    if (const std::string& address = scheduler_->config().MetricsListen; !address.empty()) {
      if (!metrics.Start(address, [] { return MetricsRegistry::Global().Render(MetricsNow()); },
                         &err)) {
        LogEvent(kMetricsListenFailedText, address.c_str(), err.c_str());
      }
    }
    StartControl(run_loop);
  }

  if (!loop->Run(&err)) LogEvent(kMessageLoopFailedText, err.c_str());

  control_server_.reset();  // before the sessions it reaches
  gateway_control_.reset();
  metrics.Stop();
  scheduler_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  run_loop_ = nullptr;
}

}  // namespace envoy
