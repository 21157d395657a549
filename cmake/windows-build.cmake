# The Windows program cross-built beside the native one: the same sources with mingw-w64 (i686)
# in build tree/windows, with the Wine tests' helper programs and the release zip. tools/release,
# the Wine tests and the package tests all take the .exe from here. Sets, empty when mingw-w64 is
# missing (the tests say so):
#   ORTHOSHIM_WINDOWS_EXE         the program, orthoshim-init.exe
#   ORTHOSHIM_WINDOWS_REGSET_EXE  the tests' registry helper, regset.exe
#   ORTHOSHIM_WINDOWS_PROFILE_CALL_EXE  the tests' helper for one profile call, profile_call.exe
#   ORTHOSHIM_WINDOWS_ZIP_FILE    the release zip
#   ORTHOSHIM_WINDOWS_INSTALLER_FILE  the example installer (empty without makensis)
# and the target orthoshim_windows that builds them.
include(ExternalProject)

find_program(ORTHOSHIM_MINGW_CXX i686-w64-mingw32-g++)

set(ORTHOSHIM_WINDOWS_EXE "")
set(ORTHOSHIM_WINDOWS_REGSET_EXE "")
set(ORTHOSHIM_WINDOWS_PROFILE_CALL_EXE "")
set(ORTHOSHIM_WINDOWS_ZIP_FILE "")
set(ORTHOSHIM_WINDOWS_INSTALLER_FILE "")
if(NOT ORTHOSHIM_MINGW_CXX)
  message(STATUS "i686-w64-mingw32-g++ not found: no Windows program; its tests will say so and skip")
  return()
endif()

set(windows_build ${CMAKE_BINARY_DIR}/windows)
set(ORTHOSHIM_WINDOWS_EXE ${windows_build}/orthoshim-init.exe)
set(ORTHOSHIM_WINDOWS_REGSET_EXE ${windows_build}/regset.exe)
set(ORTHOSHIM_WINDOWS_PROFILE_CALL_EXE ${windows_build}/profile_call.exe)
set(ORTHOSHIM_WINDOWS_ZIP_FILE ${windows_build}/${PROJECT_NAME}-${PROJECT_VERSION}-win32.zip)
# The Windows build finds makensis the same way.
find_program(ORTHOSHIM_MAKENSIS makensis)
if(ORTHOSHIM_MAKENSIS)
  set(ORTHOSHIM_WINDOWS_INSTALLER_FILE ${windows_build}/${PROJECT_NAME}-${PROJECT_VERSION}-win32-setup.exe)
endif()
ExternalProject_Add(orthoshim_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${windows_build}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DORTHOSHIM_WERROR=${ORTHOSHIM_WERROR}
    -DORTHOSHIM_WINDOWS_TEST_HELPERS=ON
    -DORTHOSHIM_SOURCE_DATE_EPOCH=${ORTHOSHIM_SOURCE_DATE_EPOCH}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ORTHOSHIM_WINDOWS_EXE} ${ORTHOSHIM_WINDOWS_REGSET_EXE}
    ${ORTHOSHIM_WINDOWS_PROFILE_CALL_EXE} ${ORTHOSHIM_WINDOWS_INSTALLER_FILE})
