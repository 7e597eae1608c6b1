/*
 * Registers small probe filters in a settings store and runs messages through them, checking the
 * text that comes back, the reason given for a failure, and in some tests the time, memory and
 * files a call takes. The fixture and the filter under test share one store file: Register and
 * SetTimeLimit write to it, and Run reads the registration again on every call. A probe's
 * behaviour is chosen by the message text or by the name of the link it is started through. Some
 * tests change TMPDIR or ENVOY_ROOT for the whole process and put the old value back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/StopSignal.h"
#include "platform/SettingsStore.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/MessageFilter.h"

namespace envoy {
namespace {

using namespace std::string_literals;

// Gives each test a scratch directory with its own store. `store_` stays open for writing
// registrations while `filter_` knows the same file only by its path, so a test may register, run
// and register again in any order.
class MessageFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_directory_.Made());
    store_path_ = scratch_ + "/registry.db";
    // The member starts with an empty path because `store_path_` is only set here; the assignment
    // gives the filter the store that Register writes to.
    filter_ = MessageFilter(store_path_);
    std::string err;
    ASSERT_EQ(SettingsStore::Open(store_path_, &store_, &err), kStoreOk) << err;
  }
  void TearDown() override { store_.reset(); }

  // Creates the key on demand, so one ProgID can be given several values by repeated calls. The
  // stored bytes carry the string's terminating NUL. With another `type` the bytes stay the same,
  // so a test of a wrong type differs from a good registration in the type alone.
  void Register(const std::string& prog_id, const std::string& name, const std::string& path,
                uint32_t type = kRegSz) {
    StoreKey key;
    ASSERT_EQ(store_->CreateKey(Hive::ClassesRoot, prog_id, &key), kStoreOk);
    ASSERT_EQ(store_->SetValue(key, name, StoreValue{type, path + '\0'}), kStoreOk);
  }

  // A link to the probe program under a name that selects its behaviour.
  std::string ProbeProgram(const std::string& mode) {
    const std::string link = scratch_ + "/probe-" + mode;
    // Throws if the link exists, so a test may ask for each mode only once.
    std::filesystem::create_symlink(ENVOY_PROBE_PROGRAM, link);
    return link;
  }

  // Needs an earlier Register of the same ProgID, since the key is opened and not created. The
  // DWORD is stored with its low byte first: 1 becomes 01 00 00 00, and one byte of seconds
  // reaches up to 255.
  void SetTimeLimit(const std::string& prog_id, uint8_t seconds) {
    StoreKey key;
    ASSERT_EQ(store_->OpenKey(Hive::ClassesRoot, prog_id, &key), kStoreOk);
    ASSERT_EQ(store_->SetValue(key, "TimeLimit",
                               StoreValue{kRegDword, std::string{char(seconds), 0, 0, 0}}),
              kStoreOk);
  }

  // Runs the filter; on failure checks that the message is unchanged.
  bool Run(const std::string& prog_id, std::string* message, bool input = true,
           const std::string& charset = "utf-8") {
    // A full copy of the message, kept to prove that a failed call left it alone. It costs the
    // message's size in memory, which matters to a test that measures memory.
    const std::string before = *message;
    const bool ok = filter_.Run(prog_id, charset, input, message, &why_);
    if (!ok) {
      EXPECT_EQ(*message, before) << why_;
    }
    return ok;
  }

  ::envoy::testing::ScratchDirectory scratch_directory_;
  // Initialised from `scratch_directory_`, so it must stay declared after it.
  const std::string scratch_ = scratch_directory_.path();
  std::string store_path_;
  std::unique_ptr<SettingsStore> store_;
  MessageFilter filter_{""};
  std::string why_;
};

TEST_F(MessageFilterTest, RegistrationsThatCannotRunFail) {
  Register("Relative.Path", "LocalServer", "bin/filter");
  Register("Wrong.Type", "LocalServer", ENVOY_PROBE_PROGRAM, kRegBinary);
  Register("Wrong.Name", "LocalServer32", ENVOY_PROBE_PROGRAM);
  Register("Missing.Library", "InprocServer", scratch_ + "/none.so");
  Register("Missing.Program", "LocalServer", scratch_ + "/none");
  Register("No.EntryPoint", "InprocServer", ENVOY_NO_ENTRY_LIBRARY);
  Register("Not.A.Library", "InprocServer", ENVOY_PROBE_PROGRAM);
  Register("Vendor", "LocalServer", ENVOY_PROBE_PROGRAM);
  // Each entry breaks one condition of a usable registration. The path behind Wrong.Type and
  // Wrong.Name is a working program, so only the value's type or name can make those fail.
  for (const char* prog_id :
       {"", "Not.Registered", "Relative.Path", "Wrong.Type", "Wrong.Name", "Missing.Library",
        "Missing.Program", "No.EntryPoint", "Not.A.Library", "Vendor\\Sub"}) {
    SCOPED_TRACE(prog_id);
    std::string message = "<a/>";
    EXPECT_FALSE(Run(prog_id, &message));
  }
  Register("Probe.Library", "InprocServer", ENVOY_PROBE_LIBRARY);
  // The library itself is good and runs in other tests; the absent host program is the only thing
  // that can fail this call.
  filter_.SetHostPath(scratch_ + "/no-host");
  std::string text = "<a/>";
  EXPECT_FALSE(Run("Probe.Library", &text)) << "no filter host";
  filter_.SetHostPath("");

  StoreKey sub;
  ASSERT_EQ(store_->CreateKey(Hive::ClassesRoot, "Vendor\\Sub", &sub), kStoreOk);
  std::string message = "<a/>";
  EXPECT_FALSE(Run("Vendor\\Sub", &message)) << "a backslash names no ProgID, even a key";
}

TEST_F(MessageFilterTest, LibraryResultsAndFailures) {
  Register("Probe.Library", "InprocServer", ENVOY_PROBE_LIBRARY);
  // The message doubles as the command to the probe. "units" makes it answer with the UTF-16 units
  // it was given, in hex: the emoji F0 9F 98 80 is U+1F600, less 0x10000 is 0xF600, whose upper
  // ten bits 0x3D give d83d and lower ten bits 0x200 give de00. The case with the UTF-16 mark is
  // declared as utf-8, so the mark outranks the declared charset; its literal needs the `s` suffix
  // to keep the NUL bytes.
  struct Case {
    std::string message;
    bool input;
    bool ok;
    std::string result;
    const char* why;
  } cases[] = {
      {"<m>caf\xC3\xA9 \xF0\x9F\x98\x80</m>", true, true, "<m>caf\xC3\xA9 \xF0\x9F\x98\x80</m>",
       "an unchanged answer comes back byte for byte, emoji included"},
      {"flag", true, true, "input", "input flag"},
      {"flag", false, true, "output", "output flag"},
      {"twice", true, true, "second", "the last answer counts"},
      {"chatty", true, true, "chatty", "what the library prints is no part of its answer"},
      {"fail", true, false, "", "nonzero result"},
      {"silent", true, false, "", "success without an answer"},
      {"lone", true, false, "", "answer with a broken surrogate pair"},
      {"\xFF\xFEu\0n\0i\0t\0s\0"s, false, true, "0075 006e 0069 0074 0073",
       "UTF-16 mark: the filter gets the units without it"},
      {"units \xF0\x9F\x98\x80", true, true, "0075 006e 0069 0074 0073 0020 d83d de00",
       "emoji as a surrogate pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string message = c.message;
    ASSERT_EQ(Run("Probe.Library", &message, c.input), c.ok) << why_;
    if (c.ok) {
      EXPECT_EQ(message, c.result);
    }
  }
}

TEST_F(MessageFilterTest, ConvertsFromTheDeclaredCharsetAndRefusesInvalidText) {
  Register("Probe.Library", "InprocServer", ENVOY_PROBE_LIBRARY);
  Register("Probe.Program", "LocalServer", ProbeProgram("bytes"));

  // Byte E9 is U+00E9 in ISO-8859-1, so the library sees the single unit 00e9, while the program
  // below reads the two UTF-8 bytes c3 a9. The "!" shows that the text after the converted
  // character arrives too.
  std::string message = "units caf\xE9!";
  ASSERT_TRUE(Run("Probe.Library", &message, true, "ISO-8859-1")) << why_;
  EXPECT_EQ(message, "0075 006e 0069 0074 0073 0020 0063 0061 0066 00e9 0021");

  message = "caf\xE9!";
  ASSERT_TRUE(Run("Probe.Program", &message, true, "ISO-8859-1")) << why_;
  EXPECT_EQ(message, "63 61 66 c3 a9 21") << "the program reads UTF-8";

  for (const char* prog_id : {"Probe.Library", "Probe.Program"}) {
    SCOPED_TRACE(prog_id);
    // In UTF-8, E9 opens a sequence of three bytes and "!" cannot continue it, so the text is
    // invalid. The call must fail for both kinds of filter instead of handing over just "caf".
    message = "caf\xE9!";
    EXPECT_FALSE(Run(prog_id, &message, true, "UTF-8")) << "never passed on cut short";
  }
}

TEST_F(MessageFilterTest, ProgramResultsAndFailures) {
  Register("Probe.Program", "LocalServer", ENVOY_PROBE_PROGRAM);
  Register("Probe.Fds", "LocalServer", ProbeProgram("fds"));
  // An executable that prints nothing and exits with 0 has answered with empty text, which is a
  // success, whereas a library that sets no answer fails. A NUL byte is valid UTF-8 but is refused
  // all the same.
  struct Case {
    std::string message;
    bool input;
    bool ok;
    std::string result;
    const char* why;
  } cases[] = {
      {"<m>caf\xC3\xA9 \xF0\x9F\x98\x80</m>", true, true, "<m>caf\xC3\xA9 \xF0\x9F\x98\x80</m>",
       "an unchanged answer comes back byte for byte"},
      {"", true, true, "", "empty text in, empty text out"},
      {"flag", true, true, "--input", "input flag as argument"},
      {"flag", false, true, "--output", "output flag as argument"},
      {"fail", true, false, "", "nonzero exit status"},
      {"binary", true, false, "", "answer that is not UTF-8"},
      {"nul", true, false, "", "answer with a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string message = c.message;
    ASSERT_EQ(Run("Probe.Program", &message, c.input), c.ok) << why_;
    if (c.ok) {
      EXPECT_EQ(message, c.result);
    }
  }
  std::string message = "<a/>";
  ASSERT_TRUE(Run("Probe.Fds", &message)) << why_;
  // Standard input, output and error are all that the probe finds open.
  EXPECT_EQ(message, "0 1 2") << "no descriptor of the gateway reaches the filter";
}

TEST_F(MessageFilterTest, LargeMessagesNeitherDeadlockNorKillTheGateway) {
  Register("Probe.Program", "LocalServer", ENVOY_PROBE_PROGRAM);
  Register("Probe.Skip", "LocalServer", ProbeProgram("skip"));
  // The tags add 7 bytes to 4 MiB, so the answer is just over kFilterMemoryBytes and also takes
  // the way through the file. The size is far beyond what a pipe holds: if the message were
  // written completely before the answer was read, the echoing filter and the caller would each
  // wait for the other.
  std::string big = "<m>" + std::string(4 << 20, 'x') + "</m>";
  std::string message = big;
  ASSERT_TRUE(Run("Probe.Program", &message)) << why_;
  EXPECT_EQ(message, big);

  // The filter exits without reading: writing the rest raises SIGPIPE, which must not end
  // the test process.
  message = big;
  // A filter need not read its input: exit status 0 and a valid answer are enough for success,
  // even though most of the message was never delivered.
  ASSERT_TRUE(Run("Probe.Skip", &message)) << why_;
  EXPECT_EQ(message, "skipped");
}

TEST_F(MessageFilterTest, ProgramOverrunningItsTimeLimitIsKilled) {
  Register("Probe.Hang", "LocalServer", ProbeProgram("hang"));
  SetTimeLimit("Probe.Hang", 1);
  const auto start = std::chrono::steady_clock::now();
  std::string message = "<a/>";
  EXPECT_FALSE(Run("Probe.Hang", &message));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A little under the limit of 1 s, to leave room for timer rounding, yet long enough to show
  // that the filter was not ended early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  // The probe never ends by itself: "killed" is the time limit's doing.
  EXPECT_NE(why_.find("killed"), std::string::npos) << why_;
}

TEST_F(MessageFilterTest, FilterHostIsFoundBesideTheProgram) {
  // The expected path has its symbolic links resolved, so DefaultHostPath must return the resolved
  // form as well for the strings to be equal.
  EXPECT_EQ(MessageFilter::DefaultHostPath(),
            std::filesystem::canonical(ENVOY_FILTER_HOST).string());
}

// A library that crashes or never returns costs its call, never the caller: the host process
// takes the crash, and the time limit of the registration ends the hang.
TEST_F(MessageFilterTest, LibraryCrashOrHangFailsOnlyItsCall) {
  Register("Probe.Library", "InprocServer", ENVOY_PROBE_LIBRARY);
  // Set on the registration, so it also applies to the calls with "after", which must finish
  // within the same second.
  SetTimeLimit("Probe.Library", 1);
  struct Case {
    const char* message;
    const char* why;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"crash", "filter ended by signal 11", std::chrono::milliseconds(0)},
      {"hang", "time limit of 1000 ms", std::chrono::milliseconds(900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto start = std::chrono::steady_clock::now();
    std::string message = c.message;
    EXPECT_FALSE(Run("Probe.Library", &message));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(why_.find(c.why), std::string::npos) << why_;
    // The reason has to name the registered library, although the process that ended was the host
    // running it.
    EXPECT_NE(why_.find(ENVOY_PROBE_LIBRARY), std::string::npos) << why_;
    EXPECT_GE(elapsed, c.at_least);
    // Uses the same registration right after the failure, to show that a crash or a hang leaves
    // nothing behind that spoils the next call.
    message = "after";
    ASSERT_TRUE(Run("Probe.Library", &message)) << why_;
    EXPECT_EQ(message, "after") << "the next call runs as usual";
  }
}

// A field of /proc/self/status given in kB ("VmHWM", "VmRSS"), in bytes.
size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as "VmRSS:    5120 kB" the text after the colon is parsed; stoull skips the
    // blanks and stops at " kB", giving 5120 * 1024 = 5242880. The colon in the comparison keeps a
    // longer field name from matching. A missing field yields 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the peak resident memory to what is resident now and returns that. Memory the
// earlier tests freed may still be held by the allocator, so the peak is judged against it.
size_t ResetPeakResident() {
  // Writing 5 to clear_refs makes Linux set VmHWM back to the current resident size. The temporary
  // stream is closed at the end of this statement, so the reset has happened before VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Sets TMPDIR for the life of the object, and puts back what was there.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& dir) {
    // The value is copied before setenv, which may invalidate the pointer. `had_` keeps an unset
    // variable apart from one set to an empty string, so the destructor restores exactly the
    // former state.
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryDirectory() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

size_t FilesIn(const std::string& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

constexpr size_t kMiB = size_t{1} << 20;

// A filter that prints more than the bound, without end or 1 GiB and then exits, is cut off at
// the bound and killed at once. What it printed waits on disk, not in memory: the call costs
// about kFilterMemoryBytes, and leaves no file behind.
TEST_F(MessageFilterTest, AnswerBeyondTheBoundIsCutOffAndCostsLittleMemory) {
  Register("Probe.Endless", "LocalServer", ProbeProgram("endless"));
  const std::string gigabyte = scratch_ + "/gigabyte";
  // Writes 16384 chunks of 65536 bytes, 2^14 * 2^16 = 2^30 bytes or 1 GiB, and then ends by
  // itself, unlike the endless probe.
  std::ofstream(gigabyte) << "#!/usr/bin/python3\n"
                             "import sys\n"
                             "chunk = b'g' * 65536\n"
                             "for _ in range(16384):\n"
                             "    sys.stdout.buffer.write(chunk)\n";
  // The script is started directly and not through a shell, so it needs the execute permission
  // that a newly written file lacks.
  std::filesystem::permissions(gigabyte, std::filesystem::perms::owner_all);
  Register("Gigabyte", "LocalServer", gigabyte);
  const std::string spool = scratch_ + "/tmp";
  std::filesystem::create_directory(spool);
  // Must be a named object: a temporary would restore TMPDIR at the end of the statement. The
  // directory is used for nothing else, so whatever FilesIn counts there was left by a filter
  // call.
  const TemporaryDirectory tmpdir(spool);
  // Under the sanitizers freed blocks stay in quarantine, so resident memory says nothing there.
  const size_t growth_below = kSanitized ? 0 : kFilterMemoryBytes + 24 * kMiB;
  struct Case {
    const char* prog_id;
    size_t bound;
  } cases[] = {
      {"Probe.Endless", 16 * kMiB},
      {"Probe.Endless", kFilterMaxOutputBytes},
      {"Gigabyte", kFilterMaxOutputBytes},
      {"Gigabyte", kFilterMemoryBytes / 2},  // never reaches the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prog_id) + " " + std::to_string(c.bound));
    filter_.SetMaxOutputBytes(c.bound);
    // Reset for each case, so that the peak of an earlier one is not charged to this one.
    const size_t resident_before = ResetPeakResident();
    std::string message = "<a/>";
    EXPECT_FALSE(Run(c.prog_id, &message));
    // Ended by the output bound, not by the time limit or the end of the output.
    EXPECT_NE(why_.find("more than " + std::to_string(c.bound) + " bytes"), std::string::npos)
        << why_;
    if (growth_below) {
      EXPECT_LT(StatusBytes("VmHWM") - resident_before, growth_below)
          << "resident before the call: " << resident_before;
    }
    EXPECT_EQ(FilesIn(spool), 0u);
  }
}

// A good answer costs its size once: the text given to the filter is the message itself when
// it is UTF-8, and the answer becomes the message as it was read, beyond kFilterMemoryBytes by
// way of the file. A byte-order mark in front of either is dropped.
TEST_F(MessageFilterTest, LargeAnswerIsHeldOnce) {
  Register("Probe.Program", "LocalServer", ENVOY_PROBE_PROGRAM);
  const std::string marking = scratch_ + "/marking";
  // Echoes its input behind a UTF-8 byte-order mark. The backslashes are doubled so that Python,
  // not the C++ compiler, interprets the escapes.
  std::ofstream(marking)
      << "#!/usr/bin/python3\n"
         "import sys\n"
         "sys.stdout.buffer.write(b'\\xef\\xbb\\xbf' + sys.stdin.buffer.read())\n";
  std::filesystem::permissions(marking, std::filesystem::perms::owner_all);
  Register("Marking", "LocalServer", marking);
  const std::string spool = scratch_ + "/tmp";
  std::filesystem::create_directory(spool);
  const TemporaryDirectory tmpdir(spool);
  const std::string line = "<item>caf\xC3\xA9 \xF0\x9F\x98\x80 0123456789</item>\r\n";
  // A line has 36 bytes and the text is filled up to whole lines. For kFilterMemoryBytes - 64 =
  // 4194240 that makes 116507 lines or 4194252 bytes, 4194255 with the mark, still within the
  // 4194304 held in memory. For kFilterMemoryBytes + 1 it makes 4194324 bytes, which must go
  // through the file. Changing the length of the line can move the first case across that border.
  struct Case {
    const char* prog_id;
    size_t size;
    bool mark;  // on the message
  } cases[] = {
      {"Marking", kFilterMemoryBytes - 64, false},
      {"Marking", kFilterMemoryBytes + 1, false},
      {"Probe.Program", 32 * kMiB, false},
      {"Probe.Program", 32 * kMiB, true},
      {"Marking", 32 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prog_id) + " " + std::to_string(c.size) +
                 (c.mark ? " with a mark" : ""));
    std::string text;
    // Room for the overshoot of the last line, so that the loop never reallocates and leaves freed
    // blocks that would blur the memory figures.
    text.reserve(c.size + line.size());
    while (text.size() < c.size) text += line;
    std::string message = c.mark ? "\xEF\xBB\xBF" + text : text;
    const size_t resident_before = ResetPeakResident();
    // Calls the filter directly because the fixture's Run keeps a copy of the message, which would
    // be counted in the peak.
    ASSERT_TRUE(filter_.Run(c.prog_id, "utf-8", true, &message, &why_)) << why_;
    const size_t growth = StatusBytes("VmHWM") - resident_before;
    // A plain comparison, so that a failure prints two sizes and not megabytes of text.
    EXPECT_TRUE(message == text) << "sizes " << message.size() << " and " << text.size();
    if (!kSanitized) {
      // The message is already resident before the call, so the growth should be one answer plus
      // buffers. For 32 MiB the limit is 32 + 4 + 16 = 52 MiB, which a second copy of the answer,
      // 64 MiB, would break.
      EXPECT_LT(growth, text.size() + kFilterMemoryBytes + 16 * kMiB);
    }
    EXPECT_EQ(FilesIn(spool), 0u);
  }
}

// Where the answer cannot be kept on disk, only an answer that fits in memory succeeds; a larger
// one fails the step and says why.
TEST_F(MessageFilterTest, AnswerThatCannotBeKeptFailsTheStep) {
  Register("Probe.Program", "LocalServer", ENVOY_PROBE_PROGRAM);
  // The directory does not exist, so a file cannot be made there. The small answer never needs one
  // and passes; the later one is a single byte over kFilterMemoryBytes.
  const TemporaryDirectory tmpdir(scratch_ + "/missing");
  std::string message = "<a>small</a>";
  ASSERT_TRUE(Run("Probe.Program", &message)) << why_;
  EXPECT_EQ(message, "<a>small</a>");
  message = std::string(kFilterMemoryBytes + 1, 'x');
  EXPECT_FALSE(Run("Probe.Program", &message));
  EXPECT_NE(why_.find("cannot keep the filter's answer in " + scratch_ + "/missing"),
            std::string::npos)
      << why_;
}

// A raised stop ends the wait for any filter at once; a Run after it starts none.
TEST_F(MessageFilterTest, StopEndsTheWaitForAFilter) {
  Register("Probe.Hang", "LocalServer", ProbeProgram("hang"));
  Register("Probe.Library", "InprocServer", ENVOY_PROBE_LIBRARY);
  // The filter keeps only a pointer to this local object, so no Run may follow once the test body
  // has ended.
  StopSignal stop;
  filter_.SetStopSignal(&stop);
  for (const char* prog_id : {"Probe.Hang", "Probe.Library"}) {
    SCOPED_TRACE(prog_id);
    // The round before left the signal raised, and a raised signal would keep this filter from
    // starting.
    stop.Reset();
    // The delay lets the filter start first, so that the signal interrupts a wait in progress.
    std::thread raiser([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.Raise();
    });
    std::string message = "hang";
    // An EXPECT and not an ASSERT: returning from here with the thread not yet joined would
    // terminate the process.
    EXPECT_FALSE(Run(prog_id, &message));
    raiser.join();
    EXPECT_EQ(why_, "stopped") << "the hang never ends and the time limit is 20 s";

    // A raised stop: not run at all (the probe would answer this one).
    message = "<a/>";
    EXPECT_FALSE(Run(prog_id, &message));
    EXPECT_EQ(why_, "stopped");
  }
  // Once the signal is lowered, the same filter object runs again without further setup.
  stop.Reset();
  std::string message = "<a/>";
  ASSERT_TRUE(Run("Probe.Library", &message)) << why_;
  EXPECT_EQ(message, "<a/>");
}

TEST_F(MessageFilterTest, LibraryIsPreferredWhenBothAreRegistered) {
  // The executable is registered first, so the result shows that the kind of the value decides.
  // "abc" coming back unchanged is the library's answer.
  Register("Both", "LocalServer", ProbeProgram("upper"));
  Register("Both", "InprocServer", ENVOY_PROBE_LIBRARY);
  std::string message = "abc";
  ASSERT_TRUE(Run("Both", &message)) << why_;
  EXPECT_EQ(message, "abc");
}

// Points ENVOY_ROOT at the scratch directory, so that the example filters find their configuration
// in files the test writes. The variable is set in this process and reaches the filters through
// the environment they inherit, so it must be in place before a Run.
class ExampleFilterTest : public MessageFilterTest {
 protected:
  void SetUp() override {
    MessageFilterTest::SetUp();
    const char* root = getenv("ENVOY_ROOT");
    if (root) old_root_ = root;
    // Kept beside the value so that TearDown can tell an unset variable from an empty one.
    had_root_ = root != nullptr;
    setenv("ENVOY_ROOT", scratch_.c_str(), 1);
    std::filesystem::create_directories(scratch_ + "/etc/envoy/xslt");
  }
  void TearDown() override {
    if (had_root_) {
      setenv("ENVOY_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("ENVOY_ROOT");
    }
    MessageFilterTest::TearDown();
  }
  void WriteFile(const std::string& relative, const std::string& text) {
    // Replaces a former file of that name, and is closed at the end of the statement, so the next
    // Run reads the whole text. The directory must exist already, as SetUp provides for etc/envoy.
    std::ofstream(scratch_ + "/" + relative) << text;
  }
  std::string old_root_;
  bool had_root_ = false;
};

TEST_F(ExampleFilterTest, NamespaceRewriteMovesDeclarationsOnly) {
  Register("Envoy.NamespaceRewrite", "InprocServer", ENVOY_NAMESPACE_REWRITE_LIBRARY);
  // Holds the old name in four places: two declarations, one with each kind of quote, which must
  // change; element text, which must not; and an ordinary attribute whose longer value merely
  // begins with it.
  std::string message =
      "<m:Get xmlns:m=\"urn:old\"><m:Note>urn:old caf\xC3\xA9</m:Note>"
      "<x xmlns='urn:old'/><y a=\"urn:old2\"/></m:Get>";
  EXPECT_FALSE(Run("Envoy.NamespaceRewrite", &message)) << "no rules file: the step fails";

  WriteFile("etc/envoy/namespace-rewrite.conf",
            "# dialect 1 clients, dialect 2 service\n"
            "input urn:old urn:new\n"
            "output urn:new urn:old\n");
  ASSERT_TRUE(Run("Envoy.NamespaceRewrite", &message)) << why_;
  EXPECT_EQ(message,
            "<m:Get xmlns:m=\"urn:new\"><m:Note>urn:old caf\xC3\xA9</m:Note>"
            "<x xmlns='urn:new'/><y a=\"urn:old2\"/></m:Get>");
  // Takes the result of the call above through the output rule, which reverses the input rule, so
  // the original message comes back.
  ASSERT_TRUE(Run("Envoy.NamespaceRewrite", &message, false)) << why_;
  EXPECT_EQ(message,
            "<m:Get xmlns:m=\"urn:old\"><m:Note>urn:old caf\xC3\xA9</m:Note>"
            "<x xmlns='urn:old'/><y a=\"urn:old2\"/></m:Get>");

  // This rule lacks its replacement. It overwrites the good rules and is seen by the very next
  // call, since nothing is kept from the earlier ones.
  WriteFile("etc/envoy/namespace-rewrite.conf", "input urn:old\n");
  EXPECT_FALSE(Run("Envoy.NamespaceRewrite", &message)) << "a broken rule fails the step";
}

TEST_F(ExampleFilterTest, XsltFilterRunsTheStylesheetOfItsDirection) {
  Register("Envoy.Xslt", "LocalServer", ENVOY_XSLT_FILTER);
  // Only the input direction gets a stylesheet, so the output call below has none to run.
  std::filesystem::copy_file(ENVOY_STRIP_HEADER_XSL, scratch_ + "/etc/envoy/xslt/input.xsl");
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Header><t>1</t></s:Header><s:Body><Say>caf\xC3\xA9</Say></s:Body></s:Envelope>";
  std::string message = request;
  ASSERT_TRUE(Run("Envoy.Xslt", &message)) << why_;
  // Besides the missing header, the XML declaration now says UTF-8 in capitals and a newline ends
  // the text: the answer is the stylesheet's serialised output, taken as it is.
  EXPECT_EQ(message,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<s:Body><Say>caf\xC3\xA9</Say></s:Body></s:Envelope>\n");

  message = request;
  EXPECT_FALSE(Run("Envoy.Xslt", &message, false)) << "no output stylesheet";
  message = "<broken";
  EXPECT_FALSE(Run("Envoy.Xslt", &message)) << "xsltproc refuses the input";
}

}  // namespace
}  // namespace envoy
