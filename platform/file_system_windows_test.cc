// Tests of the Win32 file-system services on a real file system (NTFS on Windows, the host's
// file system under Wine), each in a fresh temporary folder.
#include <gtest/gtest.h>

// windows.h before winioctl.h, which needs it.
// clang-format off
#include "platform/windows_api.h"
#include <winioctl.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_system_os.h"
#include "platform/utf8_windows.h"
#include "tests/test_util.h"

namespace {

// The start of a temporary name of the computer with `tag`, up to its process id.
std::string TemporaryPrefixOf(std::uint64_t tag) {
  // The fixed part takes 17 characters, the tag 16 hexadecimal digits and the last dash one: 34,
  // and 35 with the terminator, so the 40 are enough. The tag is padded with zeros to its full
  // width, so a small tag such as 0xab still gives a name of the same form.
  char text[40];
  std::snprintf(text, sizeof(text), ".tandrel-partial-%016llx-",
                static_cast<unsigned long long>(tag));
  return text;
}

// A temporary name of this computer's, of a process that has ended (no process has an id
// this large: ids are multiples of four well below it).
std::string EndedRunsName(int counter) {
  // 4294967292 is 2^32 - 4, the last multiple of four that 32 bits hold. The name thus keeps the
  // form of a real temporary name, whereas 4294967296, which the test of leftovers also tries,
  // falls out of it.
  return TemporaryPrefixOf(platform::os::HostTag()) + "4294967292-" + std::to_string(counter);
}

// Conversions through the system's own UTF-8 code page, independent of the services'.
std::wstring Wide(const std::string& text) {
  // The first call only measures. The length is passed explicitly, so no terminator is counted or
  // written. Text that is not valid UTF-8 measures 0 under the strict flag and comes back as an
  // empty string, so a name with odd bytes has to go to the services through Path and not through
  // here.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

// No strict flag is given here: a lone surrogate comes out as the replacement character instead of
// its three-byte form. The tests that need such a name therefore spell its bytes themselves.
std::string Utf8(const std::wstring& wide) {
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length,
                      nullptr, nullptr);
  return text;
}

// The last-write time of a file as a calendar time in UTC.
SYSTEMTIME LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  SYSTEMTIME time{};
  // For a path that cannot be queried the time stays all zeros.
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    FileTimeToSystemTime(&data.ftLastWriteTime, &time);
  }
  return time;
}

// Removes whatever is at the path, depth first, and reports nothing: a path that does not exist is
// simply done. SetUp relies on that to clear a folder that may not be there, and TearDown to clean
// up after a case that stopped half way.
void RemoveTree(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return;
  }
  // A read-only file cannot be deleted, and several tests leave one, so the attributes are reset
  // before either kind of removal. The kind is still decided from the attributes read before this
  // call.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  // A link to a directory goes by itself; what it leads to stays.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
          RemoveTree(path + L"\\" + name);
        }
      } while (FindNextFileW(find, &found));
      ::FindClose(find);
    }
  }
  // The search handle has been closed by now; while it was open the directory would not go away.
  // For a link to a directory this call takes the link alone, as the loop above was passed over.
  RemoveDirectoryW(path.c_str());
}

// True when the tests run under Wine, which ntdll tells by an export of its own.
bool IsWine() {
  // ntdll is loaded in every Windows process, and this call takes no reference to it, so there is
  // nothing to release.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The names in the directory at `path`, as the system lists them, without "." and "..".
std::vector<std::string> Names(const std::wstring& path) {
  // Goes around the services, unlike List, so it also shows what they hide or remove, and it works
  // on directories they are not confined to.
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    // The characters < and > cannot stand in a Windows file name, so this answer is confused
    // neither with an entry nor with an empty directory, which gives an empty list.
    return {"<missing>"};
  }
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(Utf8(name));
    }
  } while (FindNextFileW(find, &found));
  ::FindClose(find);
  // Sorted by byte value, so that the expected lists can be written down in one fixed order: a
  // name that starts with a dot comes before one that starts with a letter.
  std::sort(names.begin(), names.end());
  return names;
}

// --- The host side of a run under Wine (tests/wine_host_harness.sh)

// The control folder of the host side, empty when the tests run without one.
std::wstring HostControlFolder() {
  const char* folder = std::getenv("TANDREL_HOST_HARNESS");
  // An unset variable and an empty one both give an empty folder, and the tests that need the host
  // side skip themselves on that.
  return folder == nullptr ? std::wstring() : Wide(folder);
}

// The host path of a Windows path under Wine; empty when there is none.
std::string HostPath(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  // The export is looked up at run time because it exists under Wine alone; on Windows the lookup
  // gives null and the result is empty. The step through void* keeps the compiler from warning
  // about a cast between unlike function types.
  auto convert = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (convert == nullptr) {
    return std::string();
  }
  char* unixPath = convert(path.c_str());
  if (unixPath == nullptr) {
    return std::string();
  }
  std::string result = unixPath;
  // Wine allocates the string on the process heap and leaves it to the caller to free, so it is
  // copied first.
  HeapFree(GetProcessHeap(), 0, unixPath);
  return result;
}

// Asks the host side for one thing (see the harness) and waits until it is done. Returns true
// when it was.
bool AskHost(const std::vector<std::string>& request) {
  // One request is one line of fields joined by tabs, for instance "link", a tab, the link, a tab,
  // the target. Fields must hold neither a tab nor a line feed. Requests go one at a time, as the
  // file names in the control folder are fixed.
  const std::wstring folder = HostControlFolder();
  std::string line;
  for (const std::string& field : request) {
    line += (line.empty() ? "" : "\t") + field;
  }
  line += "\n";
  const std::wstring part = folder + L"\\request.part";
  const std::wstring done = folder + L"\\done";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  bool sent = ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  // The line is written under another name and then renamed, so the host side finds either no
  // request or a whole one, never the first half of a line.
  if (!sent ||
      !MoveFileExW(part.c_str(), (folder + L"\\request").c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return false;
  }
  // A guard against a host side that has gone, not a measure of time.
  for (int wait = 0; wait < 12000 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES;
       ++wait) {
    // Up to 12000 turns of ten milliseconds make a wait of about 120 seconds at most. If the
    // answer has still not come, opening it below fails and the request counts as not done.
    Sleep(10);
  }
  // The answer is deleted when this handle closes. If it stayed, the next request would find it at
  // once and take it for its own.
  HANDLE answer = CreateFileW(done.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (answer == INVALID_HANDLE_VALUE) {
    return false;
  }
  // One byte is kept back from the read, so the text always ends in a zero. An answer counts as
  // success when it begins with "ok"; whatever follows is ignored.
  char status[8] = {};
  DWORD got = 0;
  bool read = ::ReadFile(answer, status, sizeof(status) - 1, &got, nullptr);
  CloseHandle(answer);
  return read && std::strncmp(status, "ok", 2) == 0;
}

// A request to the host side made from within a service call, the first time the services
// locate a path that begins with `trigger`.
struct HostRequestAtPause {
  // Compared as a plain prefix of the located path, so a directory given here also matches the
  // paths below it.
  std::string trigger;
  std::vector<std::string> request;
  // Set when the request goes out, whereas `done` is set when the host side has confirmed it. A
  // test checks both, to tell a hook that was never reached from a host side that failed.
  bool made = false;
  bool done = false;
};
// The hook is a plain function pointer and cannot carry data, so its data is found through this
// global. It points to a local of the running test, which sets it back to null before that local
// goes.
HostRequestAtPause* pendingRequest = nullptr;

void AskHostWhenLocated(const char* path) {
  if (pendingRequest != nullptr && !pendingRequest->made &&
      std::strncmp(path, pendingRequest->trigger.c_str(), pendingRequest->trigger.size()) == 0) {
    // Marked before the request is sent, so that it is made once, however often the services
    // locate a matching path during the test.
    pendingRequest->made = true;
    pendingRequest->done = AskHost(pendingRequest->request);
  }
}

// Gives each case a folder of its own, with the services confined to it, and measures the
// process's open handles around the case. Each test is therefore also a test for leaks: one that
// leaves a file or a search open fails in TearDown even when its own checks pass.
class WindowsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned counter = 0;
    wchar_t temporary[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temporary), 0u);
    // The temporary path already ends in a backslash. The process id keeps test runs at the same
    // time apart, and the counter the cases within one run.
    root_ = std::wstring(temporary) + L"tandrel-test-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(++counter);
    // A process id can come round again, so a folder of the same name may be left from an earlier
    // run.
    RemoveTree(root_);
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    // Counted before the services are confined to the folder, so whatever they open for that must
    // also be closed again by the end of the case.
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore_));
    // As during a run: every call below the folder is confined to it.
    platform::ConfineToTrees(Utf8(root_).c_str(), nullptr);
  }

  // The order matters: the hook goes first, so that no request is made during the cleanup; then
  // the confinement ends, which lets go of directories still held; then the handles are counted;
  // and the tree goes last, as a directory still held could not be removed.
  void TearDown() override {
    platform::os::SetPauseAfterLocating(nullptr);
    platform::EndConfinement();
    // Once the pair is dropped the services hold nothing open: a handle left over is a leak on
    // the path this case took.
    DWORD handlesAfter = 0;
    // These checks do not end the function when they fail, so the folder is removed even after a
    // leak.
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
    EXPECT_EQ(handlesAfter, handlesBefore_) << "handles left open";
    RemoveTree(root_);
  }

  // The UTF-8 path of `name` in the test folder.
  std::string Path(const std::string& name) const { return Utf8(root_) + "\\" + name; }
  std::wstring WidePath(const std::string& name) const { return root_ + L"\\" + Wide(name); }

  void MakeFile(const std::string& name, const std::string& contents,
                DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    // An existing file is emptied and written anew, which the tests use to change one. Share mode
    // 0 makes this fail while someone, the services included, has the file open for reading,
    // writing or deleting.
    HANDLE file = CreateFileW(WidePath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed ASSERT here ends only this helper; the test goes on with the failure recorded.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    DWORD written = 0;
    ASSERT_TRUE(
        ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
    CloseHandle(file);
    // The attributes are set after the contents are written and the handle is closed, so even a
    // read-only file starts out as a plain one that can be filled.
    ASSERT_TRUE(SetFileAttributesW(WidePath(name).c_str(), attributes)) << name;
  }

  std::string ReadWhole(const std::string& name) {
    // A directory cannot be opened this way without backup semantics, so it also reads as
    // "<missing>". The case of a target replaced by a folder expects just that.
    HANDLE file = CreateFileW(WidePath(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return "<missing>";
    }
    std::string contents;
    char block[4096];
    DWORD got = 0;
    while (::ReadFile(file, block, sizeof(block), &got, nullptr) && got > 0) {
      contents.append(block, got);
    }
    CloseHandle(file);
    return contents;
  }

  // Every name of the directory `name` in the test folder, as the services list it.
  std::vector<std::string> List(const std::string& name) {
    std::vector<std::string> names;
    FindRecord record;
    // An empty name stands for the test folder itself; appending it would leave a doubled
    // backslash in the pattern.
    std::string pattern = (name.empty() ? Utf8(root_) : Path(name)) + "\\*.*";
    if (platform::FindFirst(pattern.c_str(), &record, kFindAllEntries) != 0) {
      // The failure becomes an entry of its own, so a comparison with an expected list shows the
      // DOS code: code 3 reads as "<error 3>".
      names.push_back("<error " + std::to_string(platform::GetLastDosError()) + ">");
      return names;
    }
    do {
      names.push_back(record.name);
    } while (platform::FindNext(&record) == 0);
    return names;
  }

  // The record of `name` in the test folder, from a search of the folder.
  bool Find(const std::string& name, FindRecord* found) {
    FindRecord record;
    std::string pattern = Utf8(root_) + "\\*.*";
    if (platform::FindFirst(pattern.c_str(), &record, kFindAllEntries) != 0) {
      return false;
    }
    do {
      if (name == record.name) {
        *found = record;
        // The search is left before its end here, so it is closed by hand. On the other way out it
        // has run to its end.
        platform::FindClose(&record);
        return true;
      }
    } while (platform::FindNext(&record) == 0);
    return false;
  }

  // Copies `contents` through a replacement of `name`, with `source` as the source handle and
  // `seen` as the identity the target had when it was found.
  int Replace(const std::string& name, const std::string& contents, platform::ReplaceMode mode,
              int source, FileIdentity seen = 0) {
    // Runs the three steps of a copy: begin, write, commit. The handle belongs to this function
    // from the first step on: a short write abandons it, and the commit uses it up whether it
    // succeeds or not. `seen` stays 0 where a test has no search record to take an identity from.
    int handle = platform::BeginReplacement(Path(name).c_str(), source, mode, seen);
    if (handle <= 0) {
      return -1;
    }
    // WriteFile loops until everything is written, so it returns either the full count or -1;
    // there is no partial count to carry on from.
    if (platform::WriteFile(handle, contents.data(), contents.size()) !=
        static_cast<long>(contents.size())) {
      platform::AbandonReplacement(handle);
      return -1;
    }
    return platform::CommitReplacement(handle, Path(name).c_str());
  }

  // Held in UTF-16 and without a backslash at the end; Path and WidePath put the separator in.
  std::wstring root_;
  DWORD handlesBefore_ = 0;
};

// Names outside ASCII: two-byte, three-byte and four-byte UTF-8 (a surrogate pair in UTF-16).
const char* const kForeignNames[] = {
    "Gr\xc3\xbc\xc3\x9f"
    "e.txt",                                 // Grüße.txt
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // 日本語
    "smile \xf0\x9f\x98\x80.txt",            // smile 😀.txt
    "\xc3\x89t\xc3\xa9",                     // Été
};

TEST_F(WindowsFileSystemTest, ListsNamesOutsideAsciiAsUtf8InByteOrder) {
  for (const char* name : kForeignNames) {
    MakeFile(name, name);
  }
  MakeFile("Zebra", "");
  MakeFile("apple", "");
  ASSERT_TRUE(CreateDirectoryW(WidePath("_dir").c_str(), nullptr));
  // The order expected is that of the bytes: Grüße.txt (0x47) comes before Zebra (0x5A), then _dir
  // (0x5F), apple (0x61), smile (0x73), and last the names that begin with 0xC3 and 0xE6. NTFS
  // itself lists without regard to case, with apple before Zebra, so an unsorted listing would
  // fail here.
  std::vector<std::string> expected = {".", "..", "Zebra", "_dir", "apple"};
  expected.insert(expected.end(), std::begin(kForeignNames), std::end(kForeignNames));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(List(""), expected);
}

TEST_F(WindowsFileSystemTest, OpensAndMakesNamesOutsideAscii) {
  for (const char* name : kForeignNames) {
    MakeFile(name, std::string("contents of ") + name);
    int handle = platform::OpenRegularNoFollow(Path(name).c_str());
    ASSERT_GT(handle, 0) << name;
    char buffer[64] = {};
    long got = platform::ReadFile(handle, buffer, sizeof(buffer));
    // A failed read gives -1, which as a string length would be enormous; it is turned into 0, so
    // that the comparison fails plainly.
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), std::string("contents of ") + name) << name;
    EXPECT_EQ(platform::CloseFile(handle), 0);

    std::string directory = std::string("dir ") + name;
    ASSERT_EQ(platform::MakeDirectory(Path(directory).c_str(), nullptr), 0) << directory;
    // The result is looked up through the system's own conversion. A name that the services
    // spelled wrongly but consistently would pass a check through the services and fail here.
    DWORD attributes = GetFileAttributesW(WidePath(directory).c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << directory;
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << directory;

    std::string copy = std::string("copy ") + name;
    EXPECT_EQ(Replace(copy, "new", platform::ReplaceMode::kAdd, 0), 0) << copy;
    EXPECT_EQ(ReadWhole(copy), "new") << copy;
  }
}

// Needs no folder and so does not use the fixture.
TEST(WindowsNameConversionTest, EveryNameWindowsCanHoldSurvivesTheRoundTrip) {
  static const struct {
    const char* label;
    std::wstring wide;
    // The bytes follow from the ordinary three-byte pattern: 0xD800 is 1101 100000 000000 in bits,
    // which gives ED A0 80. Strict UTF-8 refuses that form, but a Windows name may hold such a
    // unit, and without a spelling for it the file could not be named at all. A low surrogate
    // before a high one is no pair, so each gets three bytes.
    std::string utf8;
  } cases[] = {
      {"ASCII", L"name.txt", "name.txt"},
      {"two bytes", L"\x00FC", "\xC3\xBC"},
      {"three bytes", L"\x65E5", "\xE6\x97\xA5"},
      {"a surrogate pair, four bytes", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", L"a\xD800z", "a\xED\xA0\x80z"},
      {"a lone low surrogate", L"a\xDFFFz", "a\xED\xBF\xBFz"},
      {"a low surrogate before a high one", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    std::string utf8;
    // The conversion appends to what is there, so the string has to start empty in each round.
    platform::AppendUtf8(c.wide.data(), c.wide.size(), &utf8);
    EXPECT_EQ(utf8, c.utf8) << c.label;
    std::wstring wide;
    EXPECT_TRUE(platform::WideFromUtf8(c.utf8.c_str(), &wide)) << c.label;
    EXPECT_EQ(wide, c.wide) << c.label;
  }
  std::wstring wide;
  // In order: a slash (0x2F) spelled in two bytes, which would bring in a separator that a search
  // for the plain byte misses; 0x110000, one past the last code point; a three-byte sequence
  // without its third byte; a continuation byte with no lead; and a byte that UTF-8 never uses.
  for (const char* refused : {"\xC0\xAF", "\xF4\x90\x80\x80", "\xE6\x97", "\x80", "\xFF"}) {
    EXPECT_FALSE(platform::WideFromUtf8(refused, &wide)) << refused;
  }
}

TEST_F(WindowsFileSystemTest, NestingIsFoundBelowANameWithALoneSurrogate) {
  // Windows allows a lone surrogate in a name, which the services spell as its three-byte form;
  // the nesting check takes that spelling too, both ways.
  const std::wstring lone = L"lone \xD800 name";
  // Made with the wide name directly, because the helpers' conversion would replace the surrogate.
  if (!CreateDirectoryW((root_ + L"\\" + lone).c_str(), nullptr)) {
    GTEST_SKIP() << "this file system refuses a lone surrogate in a name";
  }
  ASSERT_TRUE(CreateDirectoryW((root_ + L"\\" + lone + L"\\inner").c_str(), nullptr));
  const std::string name =
      "lone \xED\xA0\x80"
      " name";
  char relative[256] = {};
  // The second path lies below the first, so the answer is 1 and the buffer gets the part below
  // the root. That part must come back in the same three-byte spelling, since the caller compares
  // it with names the services list.
  EXPECT_EQ(platform::FindNestedRoot(Utf8(root_).c_str(), Path(name + "\\inner").c_str(), relative,
                                     sizeof(relative)),
            1);
  EXPECT_EQ(std::string(relative), name + "\\inner");
  EXPECT_EQ(List(""), (std::vector<std::string>{".", "..", name}));
}

TEST_F(WindowsFileSystemTest, RefusesPathsThatAreNotUtf8) {
  static const struct {
    const char* label;
    // The Latin-1 byte 0xE9 would be the lead of a three-byte sequence, but nothing follows it.
    // The second name hides a slash in an overlong form: accepted, it would split into two
    // components.
    const char* name;
  } cases[] = {
      {"Latin-1 byte", "caf\xe9"},
      {"overlong slash",
       "a\xc0\xaf"
       "b"},
      {"cut-off sequence", "x\xe6\x97"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::OpenRegularNoFollow(Path(c.name).c_str()), -1) << c.label;
    // This is the code that DosErrorOf gives for ERROR_NO_UNICODE_TRANSLATION, so a caller sees a
    // bad spelling as a path that does not exist.
    EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound) << c.label;
    EXPECT_EQ(platform::MakeDirectory(Path(c.name).c_str(), nullptr), -1) << c.label;
  }
  // Nothing may have been made under a repaired spelling, such as one with the replacement
  // character in it.
  EXPECT_EQ(List(""), (std::vector<std::string>{".", ".."}));
}

TEST_F(WindowsFileSystemTest, FindFirstErrors) {
  MakeFile("file.txt", "x");
  ASSERT_TRUE(CreateDirectoryW(WidePath("full").c_str(), nullptr));
  MakeFile("full\\inside", "");
  static const struct {
    const char* label;
    const char* directory;
    // A list, because for a missing last directory either code will do; in the other cases the
    // code is fixed.
    std::vector<int> codes;
  } cases[] = {
      {"missing directory", "missing", {kDosFileNotFound, kDosPathNotFound}},
      {"missing parent", "missing\\deeper", {kDosPathNotFound}},
      {"a file", "file.txt", {kDosPathNotFound}},
      {"through a file", "file.txt\\deeper", {kDosPathNotFound}},
  };
  for (const auto& c : cases) {
    FindRecord record;
    std::string pattern = Path(c.directory) + "\\*.*";
    EXPECT_EQ(platform::FindFirst(pattern.c_str(), &record, kFindAllEntries), -1) << c.label;
    int code = platform::GetLastDosError();
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
        << c.label << ": error " << code;
  }
  // After the failures a search that should work still does, and the file inside is found.
  EXPECT_EQ(List("full"), (std::vector<std::string>{".", "..", "inside"}));
}

TEST_F(WindowsFileSystemTest, ReportsAttributesAndSizes) {
  static const struct {
    const char* name;
    DWORD attributes;
    unsigned char expected;
  } cases[] = {
      {"plain", FILE_ATTRIBUTE_NORMAL, 0},
      {"read-only", FILE_ATTRIBUTE_READONLY, kAttrReadOnly},
  };
  for (const auto& c : cases) {
    MakeFile(c.name, "12345", c.attributes);
    FindRecord record;
    ASSERT_TRUE(Find(c.name, &record)) << c.name;
    // The mask leaves two bits to compare, so what else the system sets on a file does not matter.
    EXPECT_EQ(record.attribute & (kAttrReadOnly | kAttrDirectory), c.expected) << c.name;
    // The braces make a copy of the field. The macro takes its arguments by reference, and this
    // way it refers to the copy and not to the inside of the record.
    EXPECT_EQ(std::uint32_t{record.size}, 5u) << c.name;
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("dir").c_str(), nullptr));
  FindRecord record;
  ASSERT_TRUE(Find("dir", &record));
  EXPECT_NE(record.attribute & kAttrDirectory, 0);
}

// The temporary file of the replacement in progress in the test folder.
std::wstring FindTemporaryFile(const std::wstring& root) {
  WIN32_FIND_DATAW found;
  // Looks past the services, whose listing leaves out a replacement in progress. The first match
  // is taken, which is enough as these tests have one replacement open at a time. An empty result
  // serves as the check that none is left.
  HANDLE find = FindFirstFileW((root + L"\\.tandrel-partial-*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    return L"";
  }
  ::FindClose(find);
  return root + L"\\" + found.cFileName;
}

TEST_F(WindowsFileSystemTest, StampsAreUtcAndLeaveTheAccessTimeAlone) {
  static const struct {
    // The seconds are even because a DOS time counts in steps of two, so 58 is the last one. The
    // years run from 1980 to 2107, which is 1980 + 127, the most that the seven bits of a DOS year
    // hold.
    int year, month, day, hour, minute, second;
  } cases[] = {
      {1980, 1, 1, 0, 0, 0},      {2001, 2, 3, 4, 5, 6}, {2024, 2, 29, 23, 59, 58},  // a leap day
      {2024, 7, 1, 12, 0, 0},  // summer time where there is any: no shift
      {2107, 12, 31, 23, 59, 58},
  };
  // The third field is the day of the week, which the conversion ignores, so this is 6 May 2010,
  // 07:08:10.
  SYSTEMTIME accessTime = {2010, 5, 0, 6, 7, 8, 10, 0};
  FILETIME access;
  ASSERT_TRUE(SystemTimeToFileTime(&accessTime, &access));
  MakeFile("file", "x");
  for (const auto& c : cases) {
    std::string label = std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                        std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                        std::to_string(c.minute) + ":" + std::to_string(c.second);
    FileStamp stamp = Stamp(c.year, c.month, c.day, c.hour, c.minute, c.second);
    int handle =
        platform::BeginReplacement(Path("file").c_str(), 0, platform::ReplaceMode::kUpdate, 0);
    ASSERT_GT(handle, 0) << label;
    // Attribute access is not held off by the replacement's share mode.
    std::wstring temporary = FindTemporaryFile(root_);
    HANDLE other = CreateFileW(temporary.c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << label;
    // The arguments are the creation, access and last-write times, and null leaves a time as it
    // is. The access time is planted before the stamp is set: had SetFileStamp written it too, the
    // year 2010 would be gone after the commit.
    ASSERT_TRUE(SetFileTime(other, nullptr, &access, nullptr)) << label;
    CloseHandle(other);
    ASSERT_EQ(platform::SetFileStamp(handle, stamp), 0) << label;
    ASSERT_EQ(platform::CommitReplacement(handle, Path("file").c_str()), 0) << label;

    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The stamp is read back in three ways: here through Win32, which shows that it was stored as
    // UTC with no shift, then from a search record, and last from the open file. The last two must
    // give the very values that went in.
    ASSERT_TRUE(GetFileAttributesExW(WidePath("file").c_str(), GetFileExInfoStandard, &data));
    SYSTEMTIME written;
    FileTimeToSystemTime(&data.ftLastWriteTime, &written);
    EXPECT_EQ(written.wYear, c.year) << label;
    EXPECT_EQ(written.wMonth, c.month) << label;
    EXPECT_EQ(written.wDay, c.day) << label;
    EXPECT_EQ(written.wHour, c.hour) << label;
    EXPECT_EQ(written.wMinute, c.minute) << label;
    EXPECT_EQ(written.wSecond, c.second) << label;
    SYSTEMTIME accessed;
    FileTimeToSystemTime(&data.ftLastAccessTime, &accessed);
    EXPECT_EQ(accessed.wYear, 2010) << label;
    EXPECT_EQ(accessed.wDay, 6) << label;

    FindRecord record;
    ASSERT_TRUE(Find("file", &record)) << label;
    EXPECT_EQ(std::uint16_t{record.date}, stamp.date) << label;
    EXPECT_EQ(std::uint16_t{record.time}, stamp.time) << label;
    int source = platform::OpenRegularNoFollow(Path("file").c_str());
    ASSERT_GT(source, 0) << label;
    FileStamp read{};
    EXPECT_EQ(platform::GetFileStamp(source, &read), 0) << label;
    EXPECT_EQ(read.date, stamp.date) << label;
    EXPECT_EQ(read.time, stamp.time) << label;
    platform::CloseFile(source);
  }
}

TEST_F(WindowsFileSystemTest, OddSecondsAndTimesOutOfRangeArePacked) {
  static const struct {
    const char* label;
    SYSTEMTIME time;
    // The second 7.9 becomes 6, since it is rounded down to an even one and not to the nearest.
    // Times outside the range are held at its ends: 1975 becomes the first stamp there is and 2150
    // the last.
    FileStamp expected;
  } cases[] = {
      {"odd second floored", {2001, 2, 0, 3, 4, 5, 7, 900}, Stamp(2001, 2, 3, 4, 5, 6)},
      {"before 1980", {1975, 6, 0, 1, 0, 0, 0, 0}, Stamp(1980, 1, 1, 0, 0, 0)},
      {"after 2107", {2150, 1, 0, 1, 0, 0, 0, 0}, Stamp(2107, 12, 31, 23, 59, 58)},
  };
  for (const auto& c : cases) {
    MakeFile("file", "x");
    FILETIME time;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &time)) << c.label;
    // Opened for attributes alone, which is all that setting a time needs. Having just this
    // handle, closed before the search, keeps the write time from being moved again.
    HANDLE system = CreateFileW(WidePath("file").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(system, INVALID_HANDLE_VALUE) << c.label;
    ASSERT_TRUE(SetFileTime(system, nullptr, nullptr, &time)) << c.label;
    CloseHandle(system);
    FindRecord record{};
    ASSERT_TRUE(Find("file", &record)) << c.label;
    EXPECT_EQ(std::uint16_t{record.date}, c.expected.date) << c.label;
    EXPECT_EQ(std::uint16_t{record.time}, c.expected.time) << c.label;
  }
}

TEST_F(WindowsFileSystemTest, ReadOnlyTargetIsNotReplaced) {
  MakeFile("locked", "old contents", FILE_ATTRIBUTE_READONLY);
  SYSTEMTIME before = LastWriteTime(WidePath("locked"));
  EXPECT_EQ(
      platform::BeginReplacement(Path("locked").c_str(), 0, platform::ReplaceMode::kUpdate, 0), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosAccessDenied);
  // Adding fails as well: the name is taken, whatever the attributes of the file that has it.
  EXPECT_EQ(Replace("locked", "new", platform::ReplaceMode::kAdd, 0), -1);
  EXPECT_EQ(ReadWhole("locked"), "old contents");
  SYSTEMTIME after = LastWriteTime(WidePath("locked"));
  // A SYSTEMTIME is eight 16-bit fields without padding, so its bytes can be compared as a whole.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_EQ(List(""), (std::vector<std::string>{".", "..", "locked"}));
}

// What someone else does to a target between its scan and its replacement.
enum class Change { kNone, kSaved, kRestamped, kMadeReadOnly, kRemoved, kReplacedByFolder };

TEST_F(WindowsFileSystemTest, TargetChangedSinceItWasFoundIsNotReplaced) {
  static const struct {
    const char* label;
    Change change;
    const char* expected;  // the target's contents afterwards
  } cases[] = {
      {"unchanged", Change::kNone, "new"},
      {"saved with other contents", Change::kSaved, "edited"},
      {"given another stamp", Change::kRestamped, "old"},
      {"made read-only", Change::kMadeReadOnly, "old"},
      {"removed", Change::kRemoved, "<missing>"},
      {"replaced by a folder", Change::kReplacedByFolder, "<missing>"},
  };
  // 4 March 2011, 05:06:08: far from the present, so the new stamp cannot happen to equal that of
  // a file just made.
  SYSTEMTIME otherTime = {2011, 3, 0, 4, 5, 6, 8, 0};
  FILETIME other;
  ASSERT_TRUE(SystemTimeToFileTime(&otherTime, &other));
  for (const auto& c : cases) {
    // Each change is made at both moments it can come: before the replacement begins, and after it
    // has begun and the new contents are written. Looking at the target once at the start would
    // miss the second.
    for (bool duringTheCopy : {false, true}) {
      const std::string name = std::string(c.label) + (duringTheCopy ? " during" : " before");
      MakeFile(name, "old");
      FindRecord record;
      ASSERT_TRUE(Find(name, &record)) << name;
      // The identity is taken from a search record, as it is when a scan finds the target and a
      // later copy names what it expects to replace.
      const FileIdentity seen = RecordIdentity(record);
      EXPECT_NE(seen, 0u) << name;
      const std::wstring wide = WidePath(name);
      // The ASSERTs inside end the lambda and not the test. Making the change a function lets both
      // branches below run the same code at their own moment.
      auto change = [&]() {
        switch (c.change) {
          case Change::kNone:
            break;
          case Change::kSaved:
            // The new contents are six bytes against three, so the two states differ even where
            // the clock has not moved on between the writes.
            MakeFile(name, "edited");
            break;
          case Change::kRestamped: {
            HANDLE file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
            EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &other)) << name;
            CloseHandle(file);
            break;
          }
          case Change::kMadeReadOnly:
            ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY)) << name;
            break;
          case Change::kRemoved:
            ASSERT_TRUE(DeleteFileW(wide.c_str())) << name;
            break;
          case Change::kReplacedByFolder:
            // Here the name is in use again but by another kind of object, so it is not enough for
            // the commit to find that something is there.
            ASSERT_TRUE(DeleteFileW(wide.c_str())) << name;
            ASSERT_TRUE(CreateDirectoryW(wide.c_str(), nullptr)) << name;
            break;
        }
      };
      const int expected = c.change == Change::kNone ? 0 : -1;
      if (!duringTheCopy) {
        change();
        EXPECT_EQ(Replace(name, "new", platform::ReplaceMode::kUpdate, 0, seen), expected) << name;
      } else {
        int handle =
            platform::BeginReplacement(Path(name).c_str(), 0, platform::ReplaceMode::kUpdate, seen);
        // At this point the target is still as it was found, so the beginning has to succeed; the
        // refusal belongs to the commit.
        ASSERT_GT(handle, 0) << name;
        ASSERT_EQ(platform::WriteFile(handle, "new", 3), 3) << name;
        change();
        // There is no call to abandon the handle after a refused commit. The commit has to close
        // it and remove the temporary file itself, which the search below and the handle count in
        // TearDown confirm.
        EXPECT_EQ(platform::CommitReplacement(handle, Path(name).c_str()), expected) << name;
      }
      EXPECT_EQ(ReadWhole(name), c.expected) << name;
      EXPECT_EQ(FindTemporaryFile(root_), L"") << name;
    }
  }
}

TEST_F(WindowsFileSystemTest, IdentityIsTheSameFromTheSearchAndFromTheOpenFile) {
  static const struct {
    const char* name;
    const char* contents;
    DWORD attributes;
  } cases[] = {
      {"plain", "12345", FILE_ATTRIBUTE_NORMAL},
      {"empty", "", FILE_ATTRIBUTE_NORMAL},
      {"read-only", "x", FILE_ATTRIBUTE_READONLY},
      {"hidden", "x", FILE_ATTRIBUTE_HIDDEN},
      {"smile \xf0\x9f\x98\x80.txt", "x", FILE_ATTRIBUTE_ARCHIVE},
  };
  // The identities met so far. "read-only" and "hidden" have the same contents and are made
  // moments apart, so size and time alone might not tell them apart.
  std::vector<FileIdentity> seen;
  for (const auto& c : cases) {
    MakeFile(c.name, c.contents, c.attributes);
  }
  for (const auto& c : cases) {
    FindRecord record;
    ASSERT_TRUE(Find(c.name, &record)) << c.name;
    int handle = platform::OpenRegularNoFollow(Path(c.name).c_str());
    ASSERT_GT(handle, 0) << c.name;
    FileIdentity opened = 0;
    EXPECT_EQ(platform::GetFileIdentity(handle, &opened), 0) << c.name;
    EXPECT_NE(RecordIdentity(record), 0u) << c.name;
    // The two ways must agree exactly, because a copy compares the identity from the listing with
    // that of the file it opens. If they differed for some attribute or size, files that nobody
    // touched would be taken for changed.
    EXPECT_EQ(opened, RecordIdentity(record)) << c.name;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), opened), 0) << c.name << ": not told apart";
    seen.push_back(opened);
    EXPECT_EQ(platform::CloseFile(handle), 0) << c.name;
  }
  // A source appended to while it is read is told from what it was when it was opened.
  int source = platform::OpenRegularNoFollow(Path("plain").c_str());
  ASSERT_GT(source, 0);
  FileIdentity before = 0;
  ASSERT_EQ(platform::GetFileIdentity(source, &before), 0);
  // This works beside the open source because OpenRegularNoFollow shares the file fully. Under
  // such sharing a source can change while it is read, so the change has to be noticed by
  // comparing identities.
  HANDLE writer = CreateFileW(WidePath("plain").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer, "more", 4, &written, nullptr));
  CloseHandle(writer);
  FileIdentity after = 0;
  ASSERT_EQ(platform::GetFileIdentity(source, &after), 0);
  EXPECT_NE(after, before);
  platform::CloseFile(source);
}

TEST_F(WindowsFileSystemTest, StampSetBeforeTheLastBytesIsKept) {
  // Where a write after the stamp moves the last-write time (Wine on POSIX does), the stamp is
  // set again once the file is in place.
  const FileStamp stamp = Stamp(2003, 4, 5, 6, 7, 8);
  MakeFile("target", "old");
  static const struct {
    const char* name;
    platform::ReplaceMode mode;
  } cases[] = {{"added", platform::ReplaceMode::kAdd}, {"target", platform::ReplaceMode::kUpdate}};
  for (const auto& c : cases) {
    int handle = platform::BeginReplacement(Path(c.name).c_str(), 0, c.mode, 0);
    ASSERT_GT(handle, 0) << c.name;
    // The stamp goes in between two writes on purpose. Both modes are run, one with an existing
    // target and one without, as the file is put in place differently.
    ASSERT_EQ(platform::WriteFile(handle, "early ", 6), 6) << c.name;
    ASSERT_EQ(platform::SetFileStamp(handle, stamp), 0) << c.name;
    ASSERT_EQ(platform::WriteFile(handle, "late", 4), 4) << c.name;
    EXPECT_EQ(platform::CommitReplacement(handle, Path(c.name).c_str()), 0) << c.name;
    EXPECT_EQ(ReadWhole(c.name), "early late") << c.name;
    FindRecord record;
    ASSERT_TRUE(Find(c.name, &record)) << c.name;
    EXPECT_EQ(std::uint16_t{record.date}, stamp.date) << c.name;
    EXPECT_EQ(std::uint16_t{record.time}, stamp.time) << c.name;
  }
}

TEST_F(WindowsFileSystemTest, AddNeverReplacesAnything) {
  MakeFile("taken", "old");
  ASSERT_TRUE(CreateDirectoryW(WidePath("folder").c_str(), nullptr));
  // "TAKEN" differs from the existing file in case alone, which for Windows is the same name. The
  // folder shows that a name counts as taken whatever holds it.
  static const char* const targets[] = {"taken", "TAKEN", "folder"};
  for (const char* target : targets) {
    int handle =
        platform::BeginReplacement(Path(target).c_str(), 0, platform::ReplaceMode::kAdd, 0);
    // The beginning succeeds although the name is taken; it is the commit that refuses. So the
    // refusal also covers a file that appears while the copy is being written.
    ASSERT_GT(handle, 0) << target;
    ASSERT_EQ(platform::WriteFile(handle, "new", 3), 3) << target;
    EXPECT_EQ(platform::CommitReplacement(handle, Path(target).c_str()), -1) << target;
    // DosErrorOf gives this code for ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS alike, so an
    // existing name and a plain denial look the same to the caller.
    EXPECT_EQ(platform::GetLastDosError(), kDosAccessDenied) << target;
  }
  EXPECT_EQ(ReadWhole("taken"), "old");
  EXPECT_EQ(List(""), (std::vector<std::string>{".", "..", "folder", "taken"}));
}

TEST_F(WindowsFileSystemTest, UpdateReplacesContentsAndKeepsTheTargetsAttributes) {
  MakeFile("shown", "old old old");
  MakeFile("hidden", "old old old", FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(Replace("shown", "new", platform::ReplaceMode::kUpdate, 0), 0);
  EXPECT_EQ(Replace("hidden", "new", platform::ReplaceMode::kUpdate, 0), 0);
  EXPECT_EQ(ReadWhole("shown"), "new");
  EXPECT_EQ(ReadWhole("hidden"), "new");
  // The two checks go together: hidden must be kept where it was and must not appear where it was
  // not.
  EXPECT_EQ(GetFileAttributesW(WidePath("shown").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_NE(GetFileAttributesW(WidePath("hidden").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // An update whose target has gone adds nothing.
  EXPECT_EQ(Replace("gone", "new", platform::ReplaceMode::kUpdate, 0), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosFileNotFound);
  EXPECT_EQ(List(""), (std::vector<std::string>{".", "..", "hidden", "shown"}));
}

TEST_F(WindowsFileSystemTest, NewFileIsPlainWhateverTheSourceCarries) {
  static const DWORD kSourceAttributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  MakeFile("source", "data", kSourceAttributes);
  int source = platform::OpenRegularNoFollow(Path("source").c_str());
  ASSERT_GT(source, 0);
  // The source is still open and is handed to the replacement, so its attributes are within reach
  // there; the copy must nevertheless carry none of the three. The handle remains the test's to
  // close.
  EXPECT_EQ(Replace("copy", "data", platform::ReplaceMode::kAdd, source), 0);
  platform::CloseFile(source);
  DWORD attributes = GetFileAttributesW(WidePath("copy").c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & kSourceAttributes, 0u);
}

TEST_F(WindowsFileSystemTest, FailedCopiesLeaveNothingBehind) {
  MakeFile("target", "old");
  int update =
      platform::BeginReplacement(Path("target").c_str(), 0, platform::ReplaceMode::kUpdate, 0);
  ASSERT_GT(update, 0);
  ASSERT_EQ(platform::WriteFile(update, "partial", 7), 7);
  // One replacement is given up with bytes already in it, the next one before its first byte.
  // Neither may leave its target or its new name changed.
  platform::AbandonReplacement(update);
  int add = platform::BeginReplacement(Path("new").c_str(), 0, platform::ReplaceMode::kAdd, 0);
  ASSERT_GT(add, 0);
  platform::AbandonReplacement(add);
  EXPECT_EQ(ReadWhole("target"), "old");
  EXPECT_EQ(List(""), (std::vector<std::string>{".", "..", "target"}));
  EXPECT_EQ(
      platform::BeginReplacement(Path("missing\\file").c_str(), 0, platform::ReplaceMode::kAdd, 0),
      -1);
  // A missing directory on the way gives path not found, whereas a missing file in an existing
  // directory gives file not found, as the update of a target that has gone shows.
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
}

TEST_F(WindowsFileSystemTest, OnlyTemporaryFilesOfEndedRunsAreRemovedAndNoneIsListed) {
  // No process has an id this large: ids are multiples of four well below it.
  const std::string here = TemporaryPrefixOf(platform::os::HostTag());
  const std::string ended = here + "4294967292-";
  // This process is running, so a temporary file with its id must be left alone even though no
  // replacement of this run made it.
  const std::string ours = here + std::to_string(GetCurrentProcessId()) + "-";
  const struct {
    const char* label;
    std::string name;
    bool directory;
    DWORD attributes;
    bool listed;
    // The cases fall into three groups: a leftover of an ended run of this computer is neither
    // listed nor kept; one that may still be in use, or whose computer cannot be told to be this
    // one, is hidden but kept; and a name that misses the exact form belongs to the user, so it is
    // listed and kept. Flipping one bit of the tag makes it another computer's, and 4294967296 is
    // 2^32, one more than 32 bits hold.
    bool kept;
  } cases[] = {
      {"of an ended run", ended + "1", false, FILE_ATTRIBUTE_NORMAL, false, false},
      {"hidden, of an ended run", ended + "2", false, FILE_ATTRIBUTE_HIDDEN, false, false},
      {"of a run still going", ours + "987654", false, FILE_ATTRIBUTE_NORMAL, false, true},
      {"of an ended run on another computer",
       TemporaryPrefixOf(platform::os::HostTag() ^ 1) + "4294967292-1", false,
       FILE_ATTRIBUTE_NORMAL, false, true},
      {"of the form without a computer", ".tandrel-partial-4294967292-1", false,
       FILE_ATTRIBUTE_NORMAL, false, true},
      {"the user's notes", ".tandrel-partial-notes.txt", false, FILE_ATTRIBUTE_NORMAL, true, true},
      {"leading zero", ".tandrel-partial-04-1", false, FILE_ATTRIBUTE_NORMAL, true, true},
      {"leading zero after the computer", here + "04-1", false, FILE_ATTRIBUTE_NORMAL, true, true},
      {"no counter", ended, false, FILE_ATTRIBUTE_NORMAL, true, true},
      {"more after the counter", ended + "3.txt", false, FILE_ATTRIBUTE_NORMAL, true, true},
      {"process id too large", here + "4294967296-1", false, FILE_ATTRIBUTE_NORMAL, true, true},
      {"a folder", ended + "4", true, FILE_ATTRIBUTE_NORMAL, true, true},
  };
  std::vector<std::string> expected = {".", ".."};
  for (const auto& c : cases) {
    if (c.directory) {
      ASSERT_TRUE(CreateDirectoryW(WidePath(c.name).c_str(), nullptr)) << c.label;
    } else {
      MakeFile(c.name, "partial", c.attributes);
    }
    if (c.listed) {
      expected.push_back(c.name);
    }
  }
  std::sort(expected.begin(), expected.end());
  // It is this listing that removes the leftovers, so the check of which files still exist has to
  // come after it.
  EXPECT_EQ(List(""), expected);
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesW(WidePath(c.name).c_str()) != INVALID_FILE_ATTRIBUTES, c.kept)
        << c.label;
  }
  // A replacement in progress is not listed either.
  MakeFile("kept", "");
  expected.push_back("kept");
  std::sort(expected.begin(), expected.end());
  int handle =
      platform::BeginReplacement(Path("kept").c_str(), 0, platform::ReplaceMode::kUpdate, 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(List(""), expected);
  // Committed so that the replacement's handle is closed before TearDown counts.
  EXPECT_EQ(platform::CommitReplacement(handle, Path("kept").c_str()), 0);
}

TEST_F(WindowsFileSystemTest, OpensOnlyWhatTheyShould) {
  MakeFile("file", "x");
  ASSERT_TRUE(CreateDirectoryW(WidePath("dir").c_str(), nullptr));
  static const struct {
    const char* label;
    const char* name;
    // The opener is part of the row, so both go through the same checks. They refuse a directory
    // at different points, OpenRegularNoFollow after opening it and the other already in
    // CreateFileW, and still must report the same code.
    int (*open)(const char*);
    int error;  // 0: opens
  } cases[] = {
      {"source: ordinary file", "file", platform::OpenRegularNoFollow, 0},
      {"source: directory", "dir", platform::OpenRegularNoFollow, kDosAccessDenied},
      {"source: missing", "missing", platform::OpenRegularNoFollow, kDosFileNotFound},
      {"source: missing directory", "missing\\file", platform::OpenRegularNoFollow,
       kDosPathNotFound},
      {"input: ordinary file", "file", platform::OpenFollowingLinks, 0},
      {"input: directory", "dir", platform::OpenFollowingLinks, kDosAccessDenied},
      {"input: missing", "missing", platform::OpenFollowingLinks, kDosFileNotFound},
  };
  for (const auto& c : cases) {
    int handle = c.open(Path(c.name).c_str());
    if (c.error == 0) {
      EXPECT_GT(handle, 0) << c.label;
      EXPECT_EQ(platform::CloseFile(handle), 0) << c.label;
    } else {
      EXPECT_EQ(handle, -1) << c.label;
      EXPECT_EQ(platform::GetLastDosError(), c.error) << c.label;
    }
  }
  EXPECT_EQ(platform::MakeDirectory(Path("dir").c_str(), nullptr), -1);
  // An existing directory is an error for the services, and the code is that of a name already
  // taken.
  EXPECT_EQ(platform::GetLastDosError(), kDosAccessDenied);
}

TEST_F(WindowsFileSystemTest, ReadsToTheEndAndWritesWhole) {
  std::string contents;
  for (int i = 0; i < 70000; ++i) {
    // Seven has no factor in common with 256, so the pattern runs through all 256 byte values
    // before it repeats.
    contents.push_back(static_cast<char>(i * 7));
  }
  // Bytes that a text mode would spoil: CR LF would be shortened to a line feed, and 0x1A would be
  // taken for the end of the file. The zero after them would end a C string.
  contents += "\r\n\x1a";
  contents.push_back('\0');
  MakeFile("source", contents);
  int source = platform::OpenRegularNoFollow(Path("source").c_str());
  ASSERT_GT(source, 0);
  int target =
      platform::BeginReplacement(Path("copy").c_str(), source, platform::ReplaceMode::kAdd, 0);
  ASSERT_GT(target, 0);
  // The 70004 bytes do not fit in one block: the reads give 36864, then 33140, then 0.
  char block[36864];
  long got;
  while ((got = platform::ReadFile(source, block, sizeof(block))) > 0) {
    ASSERT_EQ(platform::WriteFile(target, block, static_cast<std::size_t>(got)), got);
  }
  // Tells the end of the file, 0, from a failed read, -1, either of which ends the loop.
  EXPECT_EQ(got, 0);
  platform::CloseFile(source);
  ASSERT_EQ(platform::CommitReplacement(target, Path("copy").c_str()), 0);
  EXPECT_EQ(ReadWhole("copy"), contents);
}

TEST_F(WindowsFileSystemTest, PathsLongerThanTheClassicLimit) {
  std::string directory;
  std::string component(50, 'd');
  // Seven components of 51 characters and six separators make 363 characters before the test
  // folder is counted, well past the 260 of MAX_PATH. They are made one by one, as MakeDirectory
  // makes the last component alone.
  for (int level = 0; level < 7; ++level) {
    directory += (level == 0 ? "" : "\\") + component + std::to_string(level);
    ASSERT_EQ(platform::MakeDirectory(Path(directory).c_str(), nullptr), 0) << directory.size();
  }
  std::string file = directory + "\\file.txt";
  // Guards the test itself: with a path within the limit the rest would pass without showing
  // anything.
  ASSERT_GT(Path(file).size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_EQ(Replace(file, "deep", platform::ReplaceMode::kAdd, 0), 0);
  EXPECT_EQ(List(directory), (std::vector<std::string>{".", "..", "file.txt"}));
  int handle = platform::OpenRegularNoFollow(Path(file).c_str());
  ASSERT_GT(handle, 0);
  char buffer[16];
  EXPECT_EQ(platform::ReadFile(handle, buffer, sizeof(buffer)), 4);
  platform::CloseFile(handle);
  EXPECT_EQ(Replace(file, "deeper", platform::ReplaceMode::kUpdate, 0), 0);
}

TEST_F(WindowsFileSystemTest, NamesOfOneCharacterAreAddedReplacedAndMade) {
  // The shortest names give the shortest records the system is handed.
  static const char* const kNames[] = {"f", "\xc3\xa9", "\xf0\x9f\x98\x80"};  // f, é, 😀
  for (const char* name : kNames) {
    EXPECT_EQ(Replace(name, "first", platform::ReplaceMode::kAdd, 0), 0) << name;
    EXPECT_EQ(Replace(name, "second", platform::ReplaceMode::kUpdate, 0), 0) << name;
    EXPECT_EQ(ReadWhole(name), "second") << name;
    const std::string directory = std::string("d\\") + name;
    // Compares pointers, which works because `name` is a copy of the array's element. The parent
    // directory is made once, in the first round, as making it again would fail.
    if (name == kNames[0]) {
      ASSERT_EQ(platform::MakeDirectory(Path("d").c_str(), nullptr), 0);
    }
    EXPECT_EQ(platform::MakeDirectory(Path(directory).c_str(), nullptr), 0) << name;
    EXPECT_EQ(List(directory), (std::vector<std::string>{".", ".."})) << name;
  }
  std::vector<std::string> expected = {".", "..", "d"};
  expected.insert(expected.end(), std::begin(kNames), std::end(kNames));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(List(""), expected);
}

// The reparse data of a junction (a mount point), as FSCTL_SET_REPARSE_POINT takes it.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    return false;
  }
  // Backup semantics are needed to open a directory at all, and the other flag opens the directory
  // itself and not what a link there leads to.
  HANDLE directory =
      CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  wchar_t full[MAX_PATH];
  GetFullPathNameW(target.c_str(), MAX_PATH, full, nullptr);
  // The kernel resolves the first of the two names, so it has to be absolute and carry the prefix
  // of the kernel's own namespace. The second, without the prefix, is for display.
  std::wstring substitute = std::wstring(L"\\??\\") + full;
  std::wstring print = full;
  // Sixteen bytes of header, then both names, each with a terminator, at two bytes a unit. For the
  // target C:\out the names have 10 and 6 units, so the buffer is 16 + 18 * 2 = 52 bytes.
  std::vector<unsigned char> buffer(16 + (substitute.size() + print.size() + 2) * 2);
  auto put16 = [&buffer](std::size_t offset, std::size_t value) {
    buffer[offset] = static_cast<unsigned char>(value & 0xFF);
    buffer[offset + 1] = static_cast<unsigned char>(value >> 8);
  };
  std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buffer[0], &tag, 4);
  // The length leaves out the first eight bytes, which hold the tag, this length and a reserved
  // field: 44 in the example. The four fields that follow are the offset and length of each name,
  // in bytes and without terminators: 0 and 20, then 22 and 12. The system refuses data whose
  // lengths do not agree.
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * 2);
  put16(12, (substitute.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(&buffer[16], substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(&buffer[16 + (substitute.size() + 1) * 2], print.c_str(), (print.size() + 1) * 2);
  DWORD returned = 0;
  bool made = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(directory);
  if (!made) {
    // On failure the empty directory is taken away again, so that false means nothing is left at
    // the link's path.
    RemoveDirectoryW(link.c_str());
  }
  return made;
}

// Some systems report success without making the link (Wine 8), so the link is looked for.
bool MakeSymbolicLink(const std::wstring& link, const std::wstring& target, DWORD flags) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Systems that do not know the flag for unprivileged users refuse the call because of it, so it
  // is tried once more without.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | kUnprivileged) == 0 &&
      CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) == 0) {
    return false;
  }
  // These are the attributes of the link itself, not of its target, so the bit tells whether a
  // link is really there.
  DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST_F(WindowsFileSystemTest, ReparsePointsAreLeftOutAndNeverFollowed) {
  if (IsWine()) {
    GTEST_SKIP() << "Wine 8 makes neither junctions nor Windows symbolic links";
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("outside").c_str(), nullptr));
  MakeFile("outside\\secret", "secret");
  MakeFile("tree\\plain", "plain");
  // Which links can be made depends on the system and the user's rights, so the checks run over
  // those that were.
  std::vector<std::string> made;
  if (MakeJunction(WidePath("tree\\junction"), WidePath("outside"))) {
    made.push_back("junction");
  }
  if (MakeSymbolicLink(WidePath("tree\\dirlink"), WidePath("outside"),
                       SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    made.push_back("dirlink");
  }
  if (MakeSymbolicLink(WidePath("tree\\filelink"), WidePath("outside\\secret"), 0)) {
    made.push_back("filelink");
  }
  if (made.empty()) {
    GTEST_SKIP() << "this system makes neither junctions nor symbolic links (Wine 8 does not)";
  }
  EXPECT_EQ(List("tree"), (std::vector<std::string>{".", "..", "plain"}));
  for (const std::string& link : made) {
    std::string path = "tree\\" + link;
    EXPECT_EQ(platform::OpenRegularNoFollow(Path(path).c_str()), -1) << link;
    int handle =
        platform::BeginReplacement(Path(path).c_str(), 0, platform::ReplaceMode::kUpdate, 0);
    EXPECT_EQ(handle, -1) << link;
    // Reached only if the expectation above has failed; giving the handle back keeps that failure
    // from showing up a second time as a leak.
    if (handle > 0) {
      platform::AbandonReplacement(handle);
    }
    EXPECT_EQ(Replace(path, "overwritten", platform::ReplaceMode::kAdd, 0), -1) << link;
  }
  EXPECT_EQ(ReadWhole("outside\\secret"), "secret");
  EXPECT_EQ(List("outside"), (std::vector<std::string>{".", "..", "secret"}));
}

TEST_F(WindowsFileSystemTest, ConfinedPathsLeadNeitherAboveNorAroundTheirRoot) {
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree\\sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("outside").c_str(), nullptr));
  MakeFile("outside\\secret", "secret");
  // Replaces the confinement that SetUp made, so that "outside", though in the test folder, is now
  // beyond the root.
  platform::ConfineToTrees(Path("tree").c_str(), nullptr);
  // The third path would lead to a place within the tree and is refused all the same. Below a root
  // the dot components are not worked out and then judged; their presence is enough.
  static const char* const kDirectories[] = {"tree\\..\\outside", "tree\\sub\\..\\..\\outside",
                                             "tree\\.\\sub"};
  for (const char* directory : kDirectories) {
    const std::string inside = std::string(directory) + "\\";
    FindRecord record;
    EXPECT_EQ(platform::FindFirst(Path(inside + "*.*").c_str(), &record, kFindAllEntries), -1)
        << directory;
    EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound) << directory;
    EXPECT_EQ(platform::OpenRegularNoFollow(Path(inside + "secret").c_str()), -1) << directory;
    EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound) << directory;
    EXPECT_EQ(platform::MakeDirectory(Path(inside + "made").c_str(), nullptr), -1) << directory;
    EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound) << directory;
    EXPECT_EQ(Replace(inside + "secret", "overwritten", platform::ReplaceMode::kUpdate, 0), -1)
        << directory;
    EXPECT_EQ(Replace(inside + "added", "added", platform::ReplaceMode::kAdd, 0), -1) << directory;
  }
  EXPECT_EQ(List("outside"), (std::vector<std::string>{".", "..", "secret"}));
  EXPECT_EQ(ReadWhole("outside\\secret"), "secret");
  // Outside the roots a path is used as it is given.
  platform::EndConfinement();
  // The same kind of path now works, with the system resolving the dots, so the directory appears
  // beside "tree".
  EXPECT_EQ(platform::MakeDirectory(Path("tree\\..\\made").c_str(), nullptr), 0);
  EXPECT_NE(GetFileAttributesW(WidePath("made").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WindowsFileSystemTest, RootThatCannotBeOpenedFailsEveryCallBelowIt) {
  MakeFile("file", "x");
  static const struct {
    const char* label;
    const char* root;
    int error;
  } cases[] = {
      {"missing", "missing", kDosFileNotFound},
      {"a file", "file", kDosPathNotFound},
  };
  for (const auto& c : cases) {
    // The call itself reports nothing here; the root's error shows when a service first needs it.
    // A file as the root gives path not found, the code DosErrorOf has for ERROR_DIRECTORY.
    platform::ConfineToTrees(Path(c.root).c_str(), nullptr);
    FindRecord record;
    EXPECT_EQ(platform::FindFirst((Path(c.root) + "\\*.*").c_str(), &record, kFindAllEntries), -1)
        << c.label;
    EXPECT_EQ(platform::GetLastDosError(), c.error) << c.label;
    EXPECT_EQ(platform::MakeDirectory((Path(c.root) + "\\made").c_str(), nullptr), -1) << c.label;
  }
}

TEST_F(WindowsFileSystemTest, DirectoryInUseCannotBeMovedAwayUntilTheServicesLeaveIt) {
  ASSERT_TRUE(CreateDirectoryW(WidePath("probe").c_str(), nullptr));
  HANDLE held = CreateFileW(WidePath("probe").c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Tries out whether this system keeps a directory in place while a handle that does not share
  // deletion is open on it. Where it does not, the checks below have nothing to stand on. The
  // handle is closed before the skip, because TearDown still counts.
  const bool moved = MoveFileExW(WidePath("probe").c_str(), WidePath("probe moved").c_str(), 0);
  CloseHandle(held);
  if (moved) {
    GTEST_SKIP() << "this system moves a directory held without delete sharing (Wine 8 does)";
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("sub\\deeper").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("other").c_str(), nullptr));
  MakeFile("sub\\deeper\\file", "x");
  // This listing is what makes the services take hold of the directory, and they keep it after the
  // search has ended.
  EXPECT_EQ(List("sub\\deeper"), (std::vector<std::string>{".", "..", "file"}));
  // Neither the directory in use nor one on the way to it can be swapped for a link now.
  EXPECT_FALSE(MoveFileExW(WidePath("sub\\deeper").c_str(), WidePath("deeper moved").c_str(), 0));
  EXPECT_FALSE(MoveFileExW(WidePath("sub").c_str(), WidePath("sub moved").c_str(), 0));
  // Calls in the same directory keep it; calls elsewhere let it go.
  int handle = platform::OpenRegularNoFollow(Path("sub\\deeper\\file").c_str());
  ASSERT_GT(handle, 0);
  platform::CloseFile(handle);
  EXPECT_FALSE(MoveFileExW(WidePath("sub\\deeper").c_str(), WidePath("deeper moved").c_str(), 0));
  // Working in another directory makes the services give up the earlier one, which is why the same
  // move succeeds on the next line.
  EXPECT_EQ(List("other"), (std::vector<std::string>{".", ".."}));
  EXPECT_TRUE(MoveFileExW(WidePath("sub").c_str(), WidePath("sub moved").c_str(), 0));
  // Code 3 is DOS's path not found: the old path is looked up afresh and not answered from the
  // directory held before.
  EXPECT_EQ(List("sub\\deeper"), (std::vector<std::string>{"<error 3>"}));
}

TEST_F(WindowsFileSystemTest, DirectorySwappedForAJunctionLeadsNowhere) {
  if (IsWine()) {
    GTEST_SKIP() << "Wine 8 makes no junctions";
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree\\sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("outside").c_str(), nullptr));
  MakeFile("outside\\secret", "secret");
  platform::ConfineToTrees(Path("tree").c_str(), nullptr);
  // The directory is found, then swapped once the services have let it go.
  EXPECT_EQ(List("tree\\sub"), (std::vector<std::string>{".", ".."}));
  // Listing the parent makes the services let go of "sub"; while they held it, the removal below
  // would fail.
  EXPECT_EQ(List("tree"), (std::vector<std::string>{".", "..", "sub"}));
  ASSERT_TRUE(RemoveDirectoryW(WidePath("tree\\sub").c_str()));
  if (!MakeJunction(WidePath("tree\\sub"), WidePath("outside"))) {
    GTEST_SKIP() << "this system makes no junctions (Wine 8 does not)";
  }
  FindRecord record;
  // From here on each service is tried through the junction, and each must stop at the directory
  // on the way. That is why the code is path not found even where the file behind the junction
  // exists.
  EXPECT_EQ(platform::FindFirst(Path("tree\\sub\\*.*").c_str(), &record, kFindAllEntries), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  EXPECT_EQ(platform::OpenRegularNoFollow(Path("tree\\sub\\secret").c_str()), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  EXPECT_EQ(platform::MakeDirectory(Path("tree\\sub\\made").c_str(), nullptr), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  EXPECT_EQ(platform::BeginReplacement(Path("tree\\sub\\secret").c_str(), 0,
                                       platform::ReplaceMode::kUpdate, 0),
            -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  EXPECT_EQ(platform::BeginReplacement(Path("tree\\sub\\added").c_str(), 0,
                                       platform::ReplaceMode::kAdd, 0),
            -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  EXPECT_EQ(List("outside"), (std::vector<std::string>{".", "..", "secret"}));
  EXPECT_EQ(ReadWhole("outside\\secret"), "secret");
}

TEST_F(WindowsFileSystemTest, HostLinkInPlaceOfADirectoryHeldLeadsNowhere) {
  if (HostControlFolder().empty()) {
    GTEST_SKIP() << "needs the host side of a Wine run (tests/wine_host_harness.sh) to put a "
                    "host symbolic link in place of a directory";
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree\\sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("decoys").c_str(), nullptr));
  // Both directories have a file of this name with different contents, so what is read tells which
  // of them was reached.
  MakeFile("tree\\sub\\held", "held");
  MakeFile("decoys\\held", "decoy");
  MakeFile("decoys\\decoy only", "decoy");
  // Names that a removal in the directory held would take: a leftover of an ended run, which
  // the listing removes, and a directory that is made and then found out of place.
  const std::string leftover = EndedRunsName(1);
  MakeFile("tree\\sub\\" + leftover, "partial");
  MakeFile("decoys\\" + leftover, "decoy");
  ASSERT_TRUE(CreateDirectoryW(WidePath("decoys\\made").c_str(), nullptr));
  platform::ConfineToTrees(Path("tree").c_str(), nullptr);
  // The directory is checked and held, then, before it is listed, moved away and replaced by
  // a link to the decoys.
  HostRequestAtPause swap;
  // The listing below is the first call to locate this path, so the swap comes between its check
  // of the directory and its reading of it.
  swap.trigger = Path("tree\\sub");
  // The fields are the directory to move, where it goes, and what the link put in its place leads
  // to.
  swap.request = {"swap", HostPath(WidePath("tree\\sub")), HostPath(WidePath("moved")),
                  HostPath(WidePath("decoys"))};
  pendingRequest = &swap;
  platform::os::SetPauseAfterLocating(AskHostWhenLocated);
  // The result proves two things: "decoy only" is missing, so the link was not followed, and the
  // leftover is missing, so it was dealt with as in any listing.
  EXPECT_EQ(List("tree\\sub"), (std::vector<std::string>{".", "..", "held"}));
  platform::os::SetPauseAfterLocating(nullptr);
  pendingRequest = nullptr;
  // Without this the test would also pass when no swap had taken place.
  ASSERT_TRUE(swap.made && swap.done);
  // The last name is compared because a leftover, if still there, begins with a dot and sorts
  // before "held". Should the move have failed, the name would be "<missing>".
  ASSERT_EQ(Names(WidePath("moved")).back(), "held");

  // Every later call in that directory works in the directory held, or fails: none reads,
  // makes or changes a decoy.
  EXPECT_EQ(List("tree\\sub"), (std::vector<std::string>{".", "..", "held"}));
  int handle = platform::OpenRegularNoFollow(Path("tree\\sub\\held").c_str());
  // Failing to open is allowed after the swap; opening the decoy is not.
  if (handle > 0) {
    char buffer[16] = {};
    EXPECT_EQ(platform::ReadFile(handle, buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "held");
    platform::CloseFile(handle);
  }
  // The result is not looked at, since making the directory in the one held and failing are both
  // allowed. What counts is that the decoys are unchanged.
  platform::MakeDirectory(Path("tree\\sub\\made").c_str(), nullptr);
  int added = platform::BeginReplacement(Path("tree\\sub\\added").c_str(), 0,
                                         platform::ReplaceMode::kAdd, 0);
  if (added > 0) {
    EXPECT_EQ(platform::WriteFile(added, "added", 5), 5);
    platform::AbandonReplacement(added);
  }
  EXPECT_EQ(Names(WidePath("decoys")),
            (std::vector<std::string>{leftover, "decoy only", "held", "made"}));
  // An empty list and not "<missing>": the decoy directory is still there, so a removal meant for
  // the one just made did not hit it.
  EXPECT_EQ(Names(WidePath("decoys\\made")), std::vector<std::string>{});
  EXPECT_EQ(ReadWhole("decoys\\" + leftover), "decoy");
  EXPECT_EQ(ReadWhole("decoys\\held"), "decoy");
  EXPECT_EQ(ReadWhole("decoys\\decoy only"), "decoy");
  EXPECT_EQ(ReadWhole("moved\\held"), "held");
}

TEST_F(WindowsFileSystemTest, HostLinkMetOnTheWayIsRefused) {
  if (HostControlFolder().empty()) {
    GTEST_SKIP() << "needs the host side of a Wine run (tests/wine_host_harness.sh) to make "
                    "host symbolic links";
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("outside").c_str(), nullptr));
  MakeFile("outside\\secret", "secret");
  MakeFile("tree\\plain", "plain");
  ASSERT_TRUE(
      AskHost({"link", HostPath(WidePath("tree\\dirlink")), HostPath(WidePath("outside"))}));
  ASSERT_TRUE(AskHost(
      {"link", HostPath(WidePath("tree\\filelink")), HostPath(WidePath("outside\\secret"))}));
  platform::ConfineToTrees(Path("tree").c_str(), nullptr);
  // Wine shows a link to a directory as a reparse point, which is left out, and a link to a
  // file as that file; neither is followed out of the tree.
  std::vector<std::string> listed = List("tree");
  // Counted name by name and not compared as a whole list, because whether "filelink" is listed is
  // left open.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "dirlink"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "plain"), 1);
  FindRecord record;
  EXPECT_EQ(platform::FindFirst(Path("tree\\dirlink\\*.*").c_str(), &record, kFindAllEntries), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  static const char* const kThroughLinks[] = {"tree\\dirlink\\secret", "tree\\filelink"};
  for (const char* path : kThroughLinks) {
    EXPECT_EQ(platform::OpenRegularNoFollow(Path(path).c_str()), -1) << path;
    EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound) << path;
    EXPECT_EQ(Replace(path, "overwritten", platform::ReplaceMode::kUpdate, 0), -1) << path;
  }
  EXPECT_EQ(platform::MakeDirectory(Path("tree\\dirlink\\made").c_str(), nullptr), -1);
  EXPECT_EQ(platform::GetLastDosError(), kDosPathNotFound);
  EXPECT_EQ(Replace("tree\\dirlink\\added", "added", platform::ReplaceMode::kAdd, 0), -1);
  // The link's name is taken, so nothing can be added under it, and the file it leads to is not
  // written either.
  EXPECT_EQ(Replace("tree\\filelink", "added", platform::ReplaceMode::kAdd, 0), -1);
  EXPECT_EQ(Names(WidePath("outside")), (std::vector<std::string>{"secret"}));
  EXPECT_EQ(ReadWhole("outside\\secret"), "secret");
  EXPECT_EQ(Names(WidePath("tree")), (std::vector<std::string>{"dirlink", "filelink", "plain"}));
}

// A root of the pair that a tree reaches by another path than its own is marked in its search
// record (RecordRoots) wherever it is listed, and only while the services are confined to the
// pair: here through a host's bind mount, which Wine shows as an ordinary directory. (A
// junction or a link, the other paths Windows has, is never listed at all: see
// ReparsePointsAreLeftOutAndNeverFollowed.)
TEST_F(WindowsFileSystemTest, HostLinkBoundRootIsMarkedWhereverItIsListed) {
  if (HostControlFolder().empty()) {
    GTEST_SKIP() << "needs the host side of a Wine run (tests/wine_host_harness.sh) to make "
                    "bind mounts";
  }
  // Parents come before their children. The directories "loop" and "mirror" are the empty places
  // the mounts are put on.
  for (const char* directory : {"src", "src\\a", "src\\a\\loop", "src\\mirror", "dst"}) {
    ASSERT_TRUE(CreateDirectoryW(WidePath(directory).c_str(), nullptr)) << directory;
  }
  MakeFile("src\\f", "f");
  MakeFile("dst\\g", "g");
  // Each pair is what is mounted and where. The second mounts "src" inside itself, so a walk that
  // did not see the mark would go round without end.
  static const char* const kBinds[][2] = {{"dst", "src\\mirror"}, {"src", "src\\a\\loop"}};
  std::vector<std::string> bound;
  for (const auto& bind : kBinds) {
    if (!AskHost({"bind", HostPath(WidePath(bind[0])), HostPath(WidePath(bind[1]))})) {
      break;
    }
    // Holds the mounts that succeeded, so that just those are undone, also when the second one
    // fails.
    bound.push_back(bind[1]);
  }
  // What each listing marks, entry by entry, "." and ".." (which may be a root) too.
  auto marks = [this](const std::string& directory) {
    std::vector<std::string> seen;
    FindRecord record;
    if (platform::FindFirst((Path(directory) + "\\*.*").c_str(), &record, kFindAllEntries) != 0) {
      return std::vector<std::string>{"<error " + std::to_string(platform::GetLastDosError()) +
                                      ">"};
    }
    do {
      // An entry reads as its name and its marks: 1 for the first root, 2 for the second, and the
      // sum when it is both. So "mirror:2" is the second root met inside the first, and with the
      // destination given twice the same entry shows 3.
      seen.push_back(std::string(record.name) + ":" + std::to_string(RecordRoots(record)));
    } while (platform::FindNext(&record) == 0);
    return seen;
  };
  static const struct {
    const char* name;
    const char* firstRoot;  // null: not confined to a pair
    const char* secondRoot;
    std::vector<std::string> source;
    std::vector<std::string> sourceA;
    std::vector<std::string> destination;
  } cases[] = {
      {"not confined",
       nullptr,
       nullptr,
       {".:0", "..:0", "a:0", "f:0", "mirror:0"},
       {".:0", "..:0", "loop:0"},
       {".:0", "..:0", "g:0"}},
      {"confined to the pair",
       "src",
       "dst",
       {".:0", "..:0", "a:0", "f:0", "mirror:2"},
       {".:0", "..:0", "loop:1"},
       {".:0", "..:0", "g:0"}},
      {"the destination twice",
       "dst",
       "dst",
       {".:0", "..:0", "a:0", "f:0", "mirror:3"},
       {".:0", "..:0", "loop:0"},
       {".:0", "..:0", "g:0"}},
  };
  if (bound.size() == 2) {
    for (const auto& c : cases) {
      // SetUp has already confined the services to the test folder, and the first case needs them
      // without any pair.
      platform::EndConfinement();
      if (c.firstRoot != nullptr) {
        platform::ConfineToTrees(Path(c.firstRoot).c_str(), Path(c.secondRoot).c_str());
      }
      EXPECT_EQ(marks("src"), c.source) << c.name;
      EXPECT_EQ(marks("src\\a"), c.sourceA) << c.name;
      EXPECT_EQ(marks("dst"), c.destination) << c.name;
    }
  }
  // Nothing of the services stays open in the trees when the mounts go, and the tree is
  // removed without them.
  platform::EndConfinement();
  // Undone in reverse order, since the later mount shows the tree that holds the earlier one.
  for (auto at = bound.rbegin(); at != bound.rend(); ++at) {
    EXPECT_TRUE(AskHost({"unbind", HostPath(WidePath(*at))})) << *at;
  }
  // The skip waits until here so that a single mount that did succeed has been undone before the
  // test ends.
  if (bound.size() != 2) {
    GTEST_SKIP() << "the host side makes no bind mounts here: it needs root, in a mount "
                    "namespace of the run's own named in TANDREL_RUNNER_MOUNTS (.ci/windows)";
  }
}

TEST_F(WindowsFileSystemTest, CommitAndRemovalStayInTheDirectoryHeld) {
  if (IsWine()) {
    GTEST_SKIP() << "Wine renames and removes a file by its handle through the path it stored, "
                    "and makes no junctions: this rests on what Windows documents";
  }
  ASSERT_TRUE(CreateDirectoryW(WidePath("tree").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(WidePath("decoys").c_str(), nullptr));
  const std::string leftover = EndedRunsName(1);
  // The decoys have the same names as the real files, so an operation that went by the path would
  // find something to replace or remove.
  MakeFile("decoys\\target", "decoy");
  MakeFile("decoys\\" + leftover, "decoy");
  platform::ConfineToTrees(Path("tree").c_str(), nullptr);
  // One directory swapped for a junction to the decoys while a commit in it is under way, one
  // while a listing that removes a leftover is: whichever moves the system allows.
  static const char* const kDirectories[] = {"commit", "removal"};
  for (const char* directory : kDirectories) {
    const std::string sub = std::string("tree\\") + directory;
    ASSERT_TRUE(CreateDirectoryW(WidePath(sub).c_str(), nullptr)) << directory;
    MakeFile(sub + "\\target", "old");
    MakeFile(sub + "\\" + leftover, "partial");
  }
  struct Swap {
    std::wstring directory, moved, decoys;
    // Keeps the swap to one attempt, since the hook may run more than once. `swapped` is set when
    // both the move and the junction worked, and tells the checks where to look for the real
    // directory.
    bool tried = false;
    bool swapped = false;
  };
  // Static, because a lambda used as a plain function pointer can capture nothing but may use a
  // static variable.
  static Swap* swap = nullptr;
  Swap commitSwap = {WidePath("tree\\commit"), WidePath("moved commit"), WidePath("decoys")};
  int handle = platform::BeginReplacement(Path("tree\\commit\\target").c_str(), 0,
                                          platform::ReplaceMode::kUpdate, 0);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(platform::WriteFile(handle, "new", 3), 3);
  // Set after the replacement has begun and its bytes are written, so the swap falls within the
  // commit.
  swap = &commitSwap;
  platform::os::SetPauseAfterLocating([](const char*) {
    if (swap != nullptr && !swap->tried) {
      swap->tried = true;
      swap->swapped = MoveFileExW(swap->directory.c_str(), swap->moved.c_str(), 0) &&
                      MakeJunction(swap->directory, swap->decoys);
    }
  });
  int committed = platform::CommitReplacement(handle, Path("tree\\commit\\target").c_str());
  EXPECT_TRUE(commitSwap.tried);
  // The system may allow or refuse the move, and the commit may succeed or fail. In each
  // combination the real target, wherever it is now, must hold the new contents exactly when the
  // commit reported success.
  EXPECT_EQ(ReadWhole(commitSwap.swapped ? "moved commit\\target" : "tree\\commit\\target"),
            committed == 0 ? "new" : "old");
  Swap removalSwap = {WidePath("tree\\removal"), WidePath("moved removal"), WidePath("decoys")};
  // The same hook now serves the second directory. The listing's own result is not used; what it
  // removed, and where, is checked below.
  swap = &removalSwap;
  List("tree\\removal");
  EXPECT_TRUE(removalSwap.tried);
  platform::os::SetPauseAfterLocating(nullptr);
  swap = nullptr;
  EXPECT_EQ(Names(WidePath(removalSwap.swapped ? "moved removal" : "tree\\removal")),
            (std::vector<std::string>{"target"}));
  // The decoys' leftover has the very name that the listing removed, so its still being here shows
  // that the removal did not follow the junction.
  EXPECT_EQ(Names(WidePath("decoys")), (std::vector<std::string>{leftover, "target"}));
  EXPECT_EQ(ReadWhole("decoys\\target"), "decoy");
}

}  // namespace
