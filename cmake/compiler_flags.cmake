# Warnings and hardening, each behind a check of the compiler that understands it. Included
# from the top-level CMakeLists.txt before any target is defined.

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
  if(TANDREL_WERROR)
    add_compile_options(-Werror)
  endif()
elseif(MSVC)
  add_compile_options(/W4)
  if(TANDREL_WERROR)
    add_compile_options(/WX)
  endif()
endif()

# Hardening of the ELF programs: stack protector, fortified library calls in optimised builds,
# position-independent executables and read-only relocations bound at start-up. A Windows
# program has none of these in this form.
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  check_cxx_compiler_flag(-fstack-protector-strong tandrelHasStackProtector)
  if(tandrelHasStackProtector)
    add_compile_options(-fstack-protector-strong)
  endif()
  # Fortification needs the optimiser; some compilers already define it, so it is set anew.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

  check_pie_supported(OUTPUT_VARIABLE tandrelPieMessage LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" tandrelHasFullRelro)
  if(tandrelHasFullRelro)
    add_link_options("LINKER:-z,relro,-z,now")
  endif()
endif()
