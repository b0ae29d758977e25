# The front end (ui/), built with npm when Node is present, else a small page
# that says so. Sets VELQOR_UI_INPUT (the folder to embed) and VELQOR_UI_STAMP
# (what packing it depends on); the target velqor_ui_dist builds it. Defined
# here rather than beside the desktop module, whose steps wait for the core:
# npm and vite need nothing of ours and can run beside the core's compiles.
set(VELQOR_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
find_program(VELQOR_NPM npm)
find_program(VELQOR_NODE node)
set(VELQOR_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
if(VELQOR_NPM AND VELQOR_NODE AND EXISTS ${VELQOR_UI_DIR}/package-lock.json)
  file(GLOB_RECURSE VELQOR_UI_SOURCES CONFIGURE_DEPENDS
    ${VELQOR_UI_DIR}/src/* ${VELQOR_UI_DIR}/public/*)
  list(APPEND VELQOR_UI_SOURCES
    ${VELQOR_UI_DIR}/index.html ${VELQOR_UI_DIR}/try-live.html ${VELQOR_UI_DIR}/vite.config.ts
    ${VELQOR_UI_DIR}/tsconfig.json ${VELQOR_UI_DIR}/package.json)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/ui-npm-ci.stamp
    COMMAND ${VELQOR_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-npm-ci.stamp
    DEPENDS ${VELQOR_UI_DIR}/package-lock.json
    WORKING_DIRECTORY ${VELQOR_UI_DIR}
    COMMENT "Installing front-end packages (npm ci)")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELQOR_UI_DIST}
    COMMAND ${VELQOR_NPM} run build --silent -- --outDir ${VELQOR_UI_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
    DEPENDS ${CMAKE_BINARY_DIR}/ui-npm-ci.stamp ${VELQOR_UI_SOURCES}
    WORKING_DIRECTORY ${VELQOR_UI_DIR}
    COMMENT "Building the front end (vite)")
  add_custom_target(velqor_ui_dist DEPENDS ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  set(VELQOR_UI_INPUT ${VELQOR_UI_DIST})
  set(VELQOR_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
else()
  message(WARNING "node/npm not found: the desktop shell embeds a placeholder page instead of the front end")
  set(VELQOR_UI_INPUT ${CMAKE_SOURCE_DIR}/desktop/fallback)
  file(GLOB VELQOR_UI_STAMP CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/fallback/*)
  add_custom_target(velqor_ui_dist)
endif()
