# Builds the page from FRONTEND into OUT_DIR with Vite and touches STAMP; run by the build
# (src/program.cmake). The page takes the product's web host from VAELMOOR_WEB_HOST.
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${FRONTEND}/node_modules")
  message(FATAL_ERROR "frontend/node_modules missing: run scripts/setup")
endif()
if(NOT NPM)
  message(FATAL_ERROR "npm not found: run scripts/setup")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VAELMOOR_WEB_HOST=${WEB_HOST}
          ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
  WORKING_DIRECTORY ${FRONTEND}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the page failed (npm run build in frontend/: ${status})")
endif()
file(TOUCH ${STAMP})
