# The helper programs of the tests that run the program under Wine. Off by default, so that a
# configure with the toolchain file alone builds the program and nothing else.
option(ORTHOSHIM_WINDOWS_TEST_HELPERS "Build the Windows test helpers (regset.exe, profile_call.exe)" OFF)

if(ORTHOSHIM_WINDOWS_TEST_HELPERS)
  # Stores a registry value of exact bytes and type through the ANSI service.
  add_executable(regset tests/windows/regset.cpp)
  target_link_options(regset PRIVATE -static -static-libgcc -static-libstdc++ -s)
  target_link_libraries(regset PRIVATE advapi32)

  # Makes one private-profile call with exact arguments, null ones included.
  add_executable(profile_call tests/windows/profile_call.cpp)
  target_link_options(profile_call PRIVATE -static -static-libgcc -static-libstdc++ -s)
endif()
