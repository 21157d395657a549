# The example installer, packaging/windows/orthoshim-init.nsi, built with makensis from the zip's
# own files: orthoshim-init-<version>-win32-setup.exe. makensis keeps each file's time: the zip's
# members all carry the commit's, so the bytes depend on the commit and makensis alone.
find_program(ORTHOSHIM_MAKENSIS makensis)
if(NOT ORTHOSHIM_MAKENSIS OR NOT ORTHOSHIM_ZIP)
  message(STATUS "makensis or zip not found: no example installer is made")
  return()
endif()

set(ORTHOSHIM_WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/${PROJECT_NAME}-${PROJECT_VERSION}-win32-setup.exe)
add_custom_command(OUTPUT ${ORTHOSHIM_WINDOWS_INSTALLER}
  COMMAND ${ORTHOSHIM_MAKENSIS} -V2 -DSOURCE=${CMAKE_CURRENT_BINARY_DIR}/zip-stage
    -DOUTFILE=${ORTHOSHIM_WINDOWS_INSTALLER} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/orthoshim-init.nsi
  DEPENDS ${ORTHOSHIM_WINDOWS_ZIP} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/orthoshim-init.nsi
  VERBATIM)
add_custom_target(windows_installer ALL DEPENDS ${ORTHOSHIM_WINDOWS_INSTALLER})
# After the zip's own target, so that its command never runs twice at once on the same stage.
add_dependencies(windows_installer windows_zip)
