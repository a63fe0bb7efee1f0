// What the files of the Windows services share, and no one else: the state of the services in
// one record, and what one job calls of another. Included by the *_windows.cc files of the
// services only (not nested_root_windows.cc or run_windows.cc, which keep no state); it
// includes nothing of theirs.
#ifndef TANDREL_PLATFORM_SERVICES_WINDOWS_H_
#define TANDREL_PLATFORM_SERVICES_WINDOWS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory_key.h"
#include "platform/file_system_os.h"
#include "platform/windows_api.h"

namespace platform {

// --- The native calls of ntdll (native_windows.cc) -----------------------------------------------

// What of ntdll the services use, declared here: the mingw headers declare little of it.
using NtStatus = LONG;

struct NtUnicodeString {
  USHORT length;  // in bytes
  USHORT maximumLength;
  PWSTR buffer;
};

struct NtObjectAttributes {
  ULONG length;
  HANDLE rootDirectory;
  NtUnicodeString* objectName;
  ULONG attributes;
  PVOID securityDescriptor;
  PVOID securityQualityOfService;
};

struct NtIoStatusBlock {
  union {
    NtStatus status;
    PVOID pointer;
  };
  ULONG_PTR information;
};

// FILE_FULL_DIR_INFORMATION. For a reparse point, `eaSize` holds its reparse tag.
struct NtFullDirectoryInformation {
  ULONG nextEntryOffset;
  ULONG fileIndex;
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocationSize;
  ULONG fileAttributes;
  ULONG fileNameLength;  // in bytes
  ULONG eaSize;
  WCHAR fileName[1];
};

// FILE_ID_FULL_DIR_INFORMATION: the same, and each entry's 64-bit file ID.
struct NtIdFullDirectoryInformation {
  ULONG nextEntryOffset;
  ULONG fileIndex;
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocationSize;
  ULONG fileAttributes;
  ULONG fileNameLength;  // in bytes
  ULONG eaSize;
  LARGE_INTEGER fileId;
  WCHAR fileName[1];
};

// FILE_ATTRIBUTE_TAG_INFORMATION.
struct NtAttributeTagInformation {
  ULONG fileAttributes;
  ULONG reparseTag;
};

// FILE_RENAME_INFORMATION, and its Ex form, which has flags in place of the boolean.
struct NtRenameInformation {
  union {
    BOOLEAN replaceIfExists;
    ULONG flags;
  };
  HANDLE rootDirectory;
  ULONG fileNameLength;  // in bytes
  WCHAR fileName[1];
};

using NtCreateFileCall = NtStatus(NTAPI*)(PHANDLE, ACCESS_MASK, NtObjectAttributes*,
                                          NtIoStatusBlock*, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                          ULONG, PVOID, ULONG);
using NtQueryDirectoryFileCall = NtStatus(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, NtIoStatusBlock*,
                                                  PVOID, ULONG, int, BOOLEAN, NtUnicodeString*,
                                                  BOOLEAN);
using NtFileInformationCall = NtStatus(NTAPI*)(HANDLE, NtIoStatusBlock*, PVOID, ULONG, int);
using RtlNtStatusToDosErrorCall = ULONG(NTAPI*)(NtStatus);

// Create dispositions and options of NtCreateFile.
constexpr ULONG kNtOpen = 1;
constexpr ULONG kNtCreate = 2;
constexpr ULONG kNtDirectoryFile = 0x00000001;
constexpr ULONG kNtSequentialOnly = 0x00000004;
constexpr ULONG kNtSynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNtNonDirectoryFile = 0x00000040;
constexpr ULONG kNtOpenReparsePoint = 0x00200000;
constexpr ULONG kObjCaseInsensitive = 0x00000040;

// Information classes.
constexpr int kFileFullDirectoryInformation = 2;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileAttributeTagInformation = 35;
constexpr int kFileIdFullDirectoryInformation = 38;
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;

// Flags of the Ex forms of renaming and removing.
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;

// Status codes told apart.
constexpr NtStatus kStatusSuccess = 0;
constexpr NtStatus kStatusNoMoreFiles = static_cast<NtStatus>(0x80000006);
constexpr NtStatus kStatusNotImplemented = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus kStatusInvalidInfoClass = static_cast<NtStatus>(0xC0000003);
constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kStatusNoSuchFile = static_cast<NtStatus>(0xC000000F);
constexpr NtStatus kStatusObjectNameCollision = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus kStatusNotSupported = static_cast<NtStatus>(0xC00000BB);

inline bool IsSuccess(NtStatus status) { return status >= 0; }

// The native calls, found in ntdll once. ntdll is part of every process; should one of them be
// missing all the same, the calls that need it fail.
struct NativeCalls {
  NtCreateFileCall createFile = nullptr;
  NtQueryDirectoryFileCall queryDirectoryFile = nullptr;
  NtFileInformationCall queryInformationFile = nullptr;
  NtFileInformationCall setInformationFile = nullptr;
  RtlNtStatusToDosErrorCall statusToDosError = nullptr;

  bool Complete() const {
    return createFile != nullptr && queryDirectoryFile != nullptr &&
           queryInformationFile != nullptr && setInformationFile != nullptr &&
           statusToDosError != nullptr;
  }
};

// The sharing that lets others read, write, rename and remove a file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True for a reparse tag that names another file (a junction, a symbolic link, a mount point):
// one that is never followed. A tag of 0 is none that a file system gives; a system that
// reports it (Wine, for a host symbolic link) does not know what the point is, so it counts
// as one that names another file too.
inline bool IsNameSurrogate(ULONG tag) { return tag == 0 || (tag & 0x20000000) != 0; }

// --- What is learned per volume ---------------------------------------------------------------

// What a volume has shown it refuses, learned from the first refusal. Only which form of a
// call is tried first depends on it; the older form that is tried next is as safe.
struct VolumeAbilities {
  bool renameExRefused = false;
  bool dispositionExRefused = false;
};

// --- The pair in hand ---------------------------------------------------------------------

// A root of the pair in hand, and the chain of directories below it that the last call worked
// in. Invariant: `pins` holds one open handle for each of `components`, the directory named by
// the first i+1 components in pins[i], each opened relative to the one before (the first
// relative to `handle`); `pinnedFinal` is the final path of the last of them (of the root when
// there is none).
struct Root {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD openError = 0;  // why `handle` could not be opened
  std::wstring finalPath;
  DirectoryKey key;  // of `handle`, to know the root again in a listing (RootsOf)
  std::vector<std::string> components;
  std::vector<HANDLE> pins;
  std::wstring pinnedFinal;
};

// What lives for one pair: made by ConfineToTrees, dropped by EndConfinement.
struct Confinement {
  Root roots[2];
  bool incomplete = false;  // a root's path could not be kept: every call fails for memory
};

// --- Open files -----------------------------------------------------------------------------

// Every open file by its handle number; for a replacement file also what its commit needs.
struct FileSlot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool replacement = false;
  ReplaceMode mode = ReplaceMode::kAdd;
  FileIdentity seenTarget = 0;
  bool stampSet = false;
  FileStamp stamp = {0, 0};
};

// --- The state of the services ------------------------------------------------------------

// What the tests set through the os:: hooks of file_system_os.h; null in the program.
struct TestHooks {
  // Called once a path below a root is resolved to the directory held for it, before the call
  // goes on in that directory.
  void (*pauseAfterLocating)(const char* path) = nullptr;
};

// Everything the Windows services keep from one call to the next. `abilitiesByVolume` and
// `openFiles` live as long as the process (a handle number stays its file's until it is
// closed); `confinement` is made by ConfineToTrees and dropped by EndConfinement;
// `originalOutputCodePage` is the console's, set back when the process ends.
struct Services {
  std::map<DWORD, VolumeAbilities> abilitiesByVolume;
  std::optional<Confinement> confinement;
  std::map<int, FileSlot> openFiles;
  int lastHandleNumber = 0;  // the last number given to an open file
  UINT originalOutputCodePage = 0;
  TestHooks hooks;
};

// The one record of the services' state (file_system_windows.cc); no other file-scope variable.
extern Services services;

// --- Shared by every job (file_system_windows.cc) -------------------------------------------

// The DOS error code that stands for a Win32 error code.
int DosErrorOf(DWORD error);

// Records the DOS error code that stands for `error` and returns -1.
int Fail(DWORD error);

// Closes a replacement file and removes it, through its own handle.
void Discard(HANDLE handle);

// Registers an open system handle and returns its number above 0, or -1 with the handle
// closed (and a replacement file removed).
int Register(HANDLE handle, FileSlot file);

// The open file registered as `handle`, or null when there is none.
FileSlot* Lookup(int handle);

// --- Calls made through ntdll (native_windows.cc)
// -------------------------------------------------

// True when a file system or a system refuses an information class or its flags as such, not
// the call on this file: the older form is then used instead.
bool IsRefusedForm(NtStatus status);

// The native calls, found in ntdll at the first use.
const NativeCalls& Native();

// The Win32 error code that stands for a status code.
DWORD ErrorOfStatus(NtStatus status);

// Opens or creates the entry `name` (one component) of the directory open as `directory`,
// without regard to case as the Win32 calls do. Returns the status; the handle goes to
// `*handle` on success.
NtStatus OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, ULONG attributes, HANDLE* handle);

// True when the two open handles are one file: same volume, same file ID.
bool IsSameFile(HANDLE first, HANDLE second);

// Marks the file open as `handle` (with delete access) to be removed when it is closed.
// Returns false when the system refuses.
bool MarkForRemoval(HANDLE handle);

// Renames the file open as `handle` (with delete access) to `name` in the directory open as
// `directory`, replacing an ordinary file there when `replace`, never anything otherwise.
// Returns the status.
NtStatus RenameInto(HANDLE handle, HANDLE directory, const std::wstring& name, bool replace);

// The attributes of the open file and, for a reparse point, its tag (0 where the system does
// not tell it).
bool AttributesAndTag(HANDLE handle, DWORD* attributes, ULONG* tag);

// --- Resolution below a root (resolve_windows.cc) ------------------------------------------------

// The wide form of a path for the Win32 calls. A long path is handed over as its full path
// with the "\\?\" prefix, which the file calls accept up to 32,767 units. Returns false, with
// the last error set, when the path is not UTF-8 or cannot be made full. May throw
// std::bad_alloc.
bool WidePath(const char* path, std::wstring* wide);

// Where the last component of a path begins: after its last separator, or after the drive of
// "C:name".
std::size_t LastComponentStart(const std::string& path);

// Opens the existing entry `name` of the directory open as `directory` as itself, never what
// a junction, link or mount point there leads to: such an entry fails as a missing path does
// (error 3), as a link does on POSIX. A reparse point that holds data (a deduplicated file, a
// placeholder of a cloud folder) is an ordinary entry: it is opened once more through the
// driver that serves its data, and used only when that is the same file. Returns 0, with the
// handle in `*handle` and the entry's attributes in `*attributes`, or a Win32 error code.
DWORD OpenEntry(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                ULONG options, HANDLE* handle, DWORD* attributes);

// True when the open handle is a directory on disk.
bool IsOpenDirectory(HANDLE handle);

// Where a path leads: the directory to work in, open (held for a root, or owned by this
// record outside the roots), the last component within it for a call on an entry, and below a
// root the final path of that directory.
struct Location {
  HANDLE directory = INVALID_HANDLE_VALUE;
  bool owned = false;
  std::wstring leaf;
  std::wstring directoryFinal;  // empty outside the roots

  Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  ~Location() {
    if (owned && directory != INVALID_HANDLE_VALUE) {
      CloseHandle(directory);
    }
  }
};

// Finds `path` for a call on it: a directory to list when `isDirectory`, else an entry of its
// directory. Below a root that directory and the chain above it are held; outside the roots
// the path is used as it is given. Returns false with the last error set (error 8 where memory
// ran out).
bool Locate(const char* path, bool isDirectory, Location* location);

// True when the handle, opened for `location`, is where the path was to lead; always outside
// the roots. Sets the last error when it is not (error 8 where memory ran out).
bool IsWhereLocated(HANDLE handle, const Location& location);

// --- Stamps and identity (stamps_windows.cc) -----------------------------------------------------

// A file time as one number of 100-nanosecond intervals since 1601-01-01.
std::uint64_t FileTimeTicks(const FILETIME& time);

// Seconds since 1970-01-01 of a number of FileTimeTicks, floored.
std::int64_t SecondsFromTicks(std::uint64_t ticks);

// What the directory entry and the open file both tell of a file: its last-write and creation
// times, its size and its attributes. The file ID is not among them: a directory listing does
// not report it.
FileIdentity IdentityOf(std::uint64_t lastWrite, std::uint64_t creation, std::uint64_t size,
                        DWORD attributes);

// The identity of an open file from what its handle tells.
FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information);

// The key of the open file: who it is on which volume, whatever path led to it. Returns false,
// with the system's error in GetLastError, when the system does not tell it.
bool KeyOf(HANDLE handle, DirectoryKey* key);

// True when the entry at `location` is still the ordinary, writable file whose identity is
// `seen` (0: any such file), opened as itself; its attributes go to `attributes`. A reparse
// point that holds data counts as an ordinary file. Sets the last error when it is not.
bool StillTheSeenFile(const Location& location, FileIdentity seen, DWORD* attributes);

// Sets the last-write time of the open file to `stamp` again where the file system lost it
// when the file took its place. Returns false when it cannot be kept.
bool KeepStamp(HANDLE handle, const FileStamp& stamp);

}  // namespace platform

#endif  // TANDREL_PLATFORM_SERVICES_WINDOWS_H_
