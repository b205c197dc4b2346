# Installs the interface's npm packages (npm ci) unless ui/node_modules already
# holds what the lock file names, then touches STAMP. Run by the build as
# cmake -DNPM=... -DUI_DIR=... -DSTAMP=... -P ui_deps.cmake; the only place
# that installs them, so a clean run installs them once, and build trees that
# share the source tree do not install them again.
file(SHA256 ${UI_DIR}/package-lock.json lock_sum)
set(mark ${UI_DIR}/node_modules/.kesu-lock-sha256)
set(installed "")
if(EXISTS ${mark})
  file(READ ${mark} installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_sum)
  message(STATUS "Installing the interface's npm packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${rc})")
  endif()
  file(WRITE ${mark} "${lock_sum}\n")
endif()
file(TOUCH ${STAMP})
