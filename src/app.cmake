# The launcher program: the App and its entry point (vm_app), the page compiled in, and the
# executable VaelmoorLauncher.
if(NOT TARGET vm_shell)
  return()
endif()

add_library(vm_app STATIC app.cpp app_bindings.cpp app_entry.cpp app_guard.cpp app_progress.cpp
  app_update.cpp app_verify.cpp app_game.cpp app_selfupdate.cpp)
target_include_directories(vm_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vm_app
  PUBLIC vm_base vm_config vm_shell vm_product nlohmann_json::nlohmann_json
  PRIVATE vm_logger vm_updater vm_launcher vm_singleinstance fmt::fmt Threads::Threads)

# The page: built from frontend/ with Vite as part of the build, or frontend/dist as it stands.
set(frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
if(VAELMOOR_BUILD_FRONTEND)
  set(page_dir ${CMAKE_BINARY_DIR}/frontend-dist)
  set(page_stamp ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
  find_program(VM_NPM npm)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
    ${frontend_dir}/src/* ${frontend_dir}/public/* ${frontend_dir}/index.html
    ${frontend_dir}/package.json ${frontend_dir}/package-lock.json ${frontend_dir}/vite.config.js)
  add_custom_command(
    OUTPUT ${page_stamp}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND=${frontend_dir} -DOUT_DIR=${page_dir} -DSTAMP=${page_stamp}
            -DNPM=${VM_NPM} -DWEB_HOST=${VAELMOOR_WEB_HOST}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/page_build.cmake
    DEPENDS ${page_sources} ${CMAKE_CURRENT_SOURCE_DIR}/page_build.cmake
            ${PROJECT_SOURCE_DIR}/cmake/product_site.json
    COMMENT "Building the page (frontend/) with Vite"
    VERBATIM)
  vm_embed_directory(vm_launcher_page NAME launcherPage DIR ${page_dir} AFTER ${page_stamp})
else()
  vm_embed_directory(vm_launcher_page NAME launcherPage DIR ${frontend_dir}/dist
    MISSING "frontend/dist missing: build the page (npm run build in frontend/) or configure with VAELMOOR_BUILD_FRONTEND=ON")
endif()

add_executable(VaelmoorLauncher main.cpp)
target_link_libraries(VaelmoorLauncher PRIVATE vm_app vm_launcher_page)
