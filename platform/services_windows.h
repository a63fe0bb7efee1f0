// What the files of the Windows services share, and no one else: the state of the services in
// one record, and what one job calls of another. Included by the *_windows.cc files of the
// services only (not nested_root_windows.cc or run_windows.cc, which keep no state); it
// includes nothing of theirs.
#ifndef TANDREL_PLATFORM_SERVICES_WINDOWS_H_
#define TANDREL_PLATFORM_SERVICES_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system_os.h"

namespace platform {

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

}  // namespace platform

#endif  // TANDREL_PLATFORM_SERVICES_WINDOWS_H_
