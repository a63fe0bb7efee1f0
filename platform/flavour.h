// The build flavour: 32-bit wherever the native int has 32 bits, 16-bit otherwise or when the
// build defines TANDREL_FORCE_16BIT. It selects the banner, the last usage line and the path
// limit.
#ifndef TANDREL_PLATFORM_FLAVOUR_H_
#define TANDREL_PLATFORM_FLAVOUR_H_

#include <climits>

#if defined(TANDREL_FORCE_16BIT) || INT_MAX < 2147483647
constexpr bool kFlavour16Bit = true;
#else
constexpr bool kFlavour16Bit = false;
#endif

#endif  // TANDREL_PLATFORM_FLAVOUR_H_
