// <windows.h> as the Windows files of the services and their tests include it: without the
// rarely used parts of the API, and without its min and max macros, which would stand in the
// way of std::min and std::max.
#ifndef TANDREL_PLATFORM_WINDOWS_API_H_
#define TANDREL_PLATFORM_WINDOWS_API_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // TANDREL_PLATFORM_WINDOWS_API_H_
