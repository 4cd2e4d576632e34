# Writes the release archive of the gauge modules (cmake -P):
#   <NAME>.zip holding the folder <NAME>/ with the modules, the panel file,
#   the tokens file, the example flight, INSTALL.txt, SHA256SUMS, and
#   examples/ with the example gauge and its tokens and events files.
# Byte-reproducible: the same inputs give the same archive wherever the
# source and build folders are. Every file has mode 0644 and one fixed time
# (SOURCE_DATE_EPOCH when set, else 1980-01-01 00:00 UTC, the earliest a zip
# can hold), entries are in sorted order under relative names, and zip writes
# no extra fields (-X) and no folder entries (-D).
#
# Variables: NAME, OUT (the .zip), STAGE (a scratch folder), MODULES (the .gau
# files), PANEL_FILE, TOKENS_FILE, FLIGHT_FILES (the example flight's timeline
# and actions), EXAMPLES (the example's files), INSTALL_TEMPLATE,
# PROJECT_VERSION, PACKAGE_ARCHITECTURE, ZIP (the zip program).
cmake_minimum_required(VERSION 3.20)

foreach(var NAME OUT STAGE MODULES PANEL_FILE TOKENS_FILE FLIGHT_FILES EXAMPLES INSTALL_TEMPLATE PROJECT_VERSION
            PACKAGE_ARCHITECTURE ZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "archive.cmake: ${var} is not set")
  endif()
endforeach()
foreach(file ${MODULES} "${PANEL_FILE}" "${TOKENS_FILE}" ${FLIGHT_FILES} ${EXAMPLES})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "archive.cmake: ${file} is missing")
  endif()
endforeach()

set(epoch 315532800)   # 1980-01-01 00:00:00 UTC
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()

set(top "${STAGE}/${NAME}")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${top}")
set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${MODULES} DESTINATION "${top}" FILE_PERMISSIONS ${mode})
file(COPY "${PANEL_FILE}" "${TOKENS_FILE}" ${FLIGHT_FILES} DESTINATION "${top}" FILE_PERMISSIONS ${mode})
file(COPY ${EXAMPLES} DESTINATION "${top}/examples" FILE_PERMISSIONS ${mode})
configure_file("${INSTALL_TEMPLATE}" "${top}/INSTALL.txt" @ONLY FILE_PERMISSIONS ${mode})

# SHA256SUMS in the format `sha256sum -c` reads: "<hash>  <name>", the
# examples as "examples/<name>".
file(GLOB_RECURSE names RELATIVE "${top}" "${top}/*")
list(SORT names)
set(sums "")
foreach(name ${names})
  file(SHA256 "${top}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${top}/SHA256SUMS" "${sums}")
file(CHMOD "${top}/SHA256SUMS" FILE_PERMISSIONS ${mode})

list(APPEND names SHA256SUMS)
list(SORT names)
set(entries "")
foreach(name ${names})
  list(APPEND entries "${NAME}/${name}")
endforeach()
execute_process(COMMAND touch -d "@${epoch}" ${entries}
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "archive.cmake: cannot set the files' time")
endif()

# zip adds to an archive that exists: start from none. zip stores local time,
# hence TZ=UTC.
file(REMOVE "${OUT}.tmp" "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${ZIP}" -q -X -D -9 "${OUT}.tmp" ${entries}
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "archive.cmake: zip failed (${rc})")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
