# Cross-build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64). The programs
# are linked statically, so tandrel.exe and the test programs need no DLL beside them; under
# CTest they run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingwPrefix x86_64-w64-mingw32)
# The POSIX thread model: GoogleTest needs std::mutex and std::condition_variable, which the
# win32 thread model of GCC 12 lacks. The program itself starts no thread.
find_program(mingwCxx NAMES ${mingwPrefix}-g++-posix ${mingwPrefix}-g++ REQUIRED)
find_program(mingwCc NAMES ${mingwPrefix}-gcc-posix ${mingwPrefix}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${mingwCc})
set(CMAKE_CXX_COMPILER ${mingwCxx})
set(CMAKE_RC_COMPILER ${mingwPrefix}-windres)

# Libraries and headers come from the mingw sysroot and from prefixes named in
# CMAKE_PREFIX_PATH (the cross-built GoogleTest); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingwPrefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An 8 MiB stack, as Linux gives, for trees as deep as the path limit allows: each directory
# level of the scan holds a search record on the stack.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--stack,8388608")

find_program(wineProgram NAMES wine wine64)
if(wineProgram)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${wineProgram})
endif()
