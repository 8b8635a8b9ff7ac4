# skyhop_module(NAME [NO_QT] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per module: public headers in include/NAME/, everything else private in src/.
function(skyhop_module name)
  cmake_parse_arguments(M "NO_QT" "" "SOURCES;DEPS;PRIVATE_DEPS;RESOURCES" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES} ${M_RESOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE skyhop_warnings ${M_PRIVATE_DEPS})
  if(NOT M_NO_QT)
    target_precompile_headers(${name} PRIVATE
      <QString> <QByteArray> <QVariant> <QJsonObject> <QJsonDocument> <QObject> <functional> <memory>)
  endif()
endfunction()

# skyhop_program(NAME SOURCES ... DEPS ...)
function(skyhop_program name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_link_libraries(${name} PRIVATE skyhop_warnings ${M_DEPS})
endfunction()
