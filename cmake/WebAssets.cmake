# Packs the browser client into a Qt resource: every file of the served web root under
# ":/assets/web/", and ":/AssetManifest.json" listing them, as the listener expects.
file(GLOB_RECURSE TESSALY_WEB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*)
set(_stage ${CMAKE_BINARY_DIR}/web_stage)
set(_qrc ${CMAKE_BINARY_DIR}/web_assets.qrc)
set(_cpp ${CMAKE_BINARY_DIR}/web_assets_rcc.cpp)
add_custom_command(
  OUTPUT ${_cpp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
  COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/web/pack.mjs ${_stage}
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${_stage} -DQRC=${_qrc} -P ${PROJECT_SOURCE_DIR}/cmake/GenerateAssetQrc.cmake
  COMMAND Qt6::rcc --name tessaly_web --output ${_cpp} ${_qrc}
  DEPENDS ${TESSALY_WEB_SOURCES} ${PROJECT_SOURCE_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/cmake/GenerateAssetQrc.cmake
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Packing the web client"
  VERBATIM)
add_library(tessaly_web_assets OBJECT ${_cpp})
set_target_properties(tessaly_web_assets PROPERTIES AUTOMOC OFF)
target_link_libraries(tessaly_web_assets PRIVATE Qt6::Core)
