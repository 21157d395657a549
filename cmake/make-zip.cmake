# cmake -DPROGRAM= -DREADME= -DLICENSE= -DSTAGE= -DZIP= -DEPOCH= -DOUTPUT= -P make-zip.cmake
# Stages the .exe, README.txt and LICENSE.txt (UTF-8 with a byte order mark and CRLF line ends,
# as Notepad reads them on every Windows) and zips them.
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY_FILE "${PROGRAM}" "${STAGE}/orthoshim-init.exe")
string(ASCII 239 187 191 bom)
foreach(text_file "${README};README.txt" "${LICENSE};LICENSE.txt")
  list(GET text_file 0 source)
  list(GET text_file 1 member)
  file(READ "${source}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${STAGE}/${member}" "${bom}${text}")
endforeach()

set(members orthoshim-init.exe README.txt LICENSE.txt)
foreach(member IN LISTS members)
  file(CHMOD "${STAGE}/${member}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND touch -d "@${EPOCH}" "${STAGE}/${member}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# zip adds to an existing archive: start afresh. DOS times are local: make them UTC.
file(REMOVE "${OUTPUT}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -D -q "${OUTPUT}" ${members}
  WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)
