# Reproducible builds: the same commit gives the same bytes, in any directory, at any time.

# The one time stamp of everything the build packs: SOURCE_DATE_EPOCH when given (tools/release
# gives the commit's time), else the time of the last commit.
if(NOT DEFINED ORTHOSHIM_SOURCE_DATE_EPOCH)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ORTHOSHIM_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  else()
    find_package(Git QUIET)
    if(Git_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE ORTHOSHIM_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status ERROR_QUIET)
      if(NOT git_status EQUAL 0)
        set(ORTHOSHIM_SOURCE_DATE_EPOCH "")
      endif()
    endif()
  endif()
endif()
if(NOT ORTHOSHIM_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  # Neither given nor a git tree: the packages are still right, only stamped with today.
  string(TIMESTAMP ORTHOSHIM_SOURCE_DATE_EPOCH "%s" UTC)
  message(STATUS "No SOURCE_DATE_EPOCH and no git history: packages are stamped with the current time")
endif()

# No path of the build machine in the objects (__FILE__, debug information).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

if(WIN32)
  # The PE header and the export and resource tables carry no link time.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
