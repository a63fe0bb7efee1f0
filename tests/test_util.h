// Helpers shared by the unit tests: paths in this platform's spelling, packed stamps, and a
// fixture that starts every test, and every row of a table, from an empty fake.
#ifndef TANDREL_TESTS_TEST_UTIL_H_
#define TANDREL_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/file_system_fake.h"
#include "snapshot/scanner.h"

// `text` written with '/' as the separator, in this platform's spelling.
inline std::string Native(std::string text) {
  for (char& c : text) {
    if (c == '/') {
      c = kPathSeparator;
    }
  }
  return text;
}

// A directory path of exactly `length` characters: `start`, then names of at most 200
// characters, each after a separator.
inline std::string PathOfLength(const std::string& start, std::size_t length) {
  std::string path = start;
  while (path.size() < length) {
    std::size_t room = length - path.size() - 1;
    path += kPathSeparator + std::string(room < 200 ? room : 200, 'x');
  }
  return path;
}

// The packed stamp of a date and time given field by field, the second floored to even.
// Fields are packed as they are, without a range check.
inline FileStamp Stamp(int year, int month, int day, int hour, int minute, int second) {
  FileStamp stamp;
  stamp.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
  stamp.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  return stamp;
}

// The process's local time zone set to `zone` (a TZ value) for the life of the object, and
// set back afterwards. Zones are given by their rules ("CET-1CEST,M3.5.0,M10.5.0/3"), which
// need no zone files. POSIX only: the C library of Windows reads no such rules.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
#if !defined(_WIN32)
    const char* saved = std::getenv("TZ");
    hadZone_ = saved != nullptr;
    saved_ = hadZone_ ? saved : "";
    setenv("TZ", zone, 1);
    tzset();
#else
    (void)zone;
#endif
  }
  ~ScopedZone() {
#if !defined(_WIN32)
    if (hadZone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool hadZone_ = false;
  std::string saved_;
};

// Two zones with daylight-saving time, as their rules stand since 2007.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kLosAngeles[] = "PST8PDT,M3.2.0,M11.1.0";

// A fixture over the in-memory fake with the console captured in output_. Each test starts
// from Restart(); a table whose rows must not see each other's trees calls it per row.
class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  void TearDown() override {
    CaptureConsole(nullptr);
    FakeReset();
  }

  // Empties the fake (trees, planted failures, counters), sets the scan status back to
  // ScanOk, forgets the output and any problem reported, then lays out Arrange()'s trees.
  void Restart() {
    FakeReset();
    SetScanStatus(ScanOk);
    output_.clear();
    CaptureConsole(&output_);
    Arrange();
  }

  // What every test of a fixture starts from, beyond the empty fake.
  virtual void Arrange() {}

  std::string output_;
};

#endif  // TANDREL_TESTS_TEST_UTIL_H_
