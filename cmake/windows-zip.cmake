# The Windows download: orthoshim-init-<version>-win32.zip with the .exe, README.txt and the
# licence as LICENSE.txt, built with the program. Its bytes depend on the commit alone: fixed member order, modes and time, and
# no Unix owners or extra time fields (zip -X).
find_program(ORTHOSHIM_ZIP zip)
if(NOT ORTHOSHIM_ZIP)
  message(STATUS "zip not found: no Windows zip is made")
  return()
endif()

set(ORTHOSHIM_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/${PROJECT_NAME}-${PROJECT_VERSION}-win32.zip)
configure_file(packaging/README-windows.txt.in README-windows.txt @ONLY)
add_custom_command(OUTPUT ${ORTHOSHIM_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND}
    -DPROGRAM=$<TARGET_FILE:orthoshim-init>
    -DREADME=${CMAKE_CURRENT_BINARY_DIR}/README-windows.txt
    -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
    -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/zip-stage
    -DZIP=${ORTHOSHIM_ZIP}
    -DEPOCH=${ORTHOSHIM_SOURCE_DATE_EPOCH}
    -DOUTPUT=${ORTHOSHIM_WINDOWS_ZIP}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make-zip.cmake
  DEPENDS orthoshim-init ${CMAKE_CURRENT_BINARY_DIR}/README-windows.txt ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make-zip.cmake
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${ORTHOSHIM_WINDOWS_ZIP})
