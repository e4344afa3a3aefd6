# The GDI-free core of the plugin: text functions, colours, the settings string, and the
# network fetch (the fetch itself only for Windows; its time arithmetic builds everywhere).
set(dt2vis_plugin_core_sources
    ${CMAKE_CURRENT_LIST_DIR}/TextFunctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Colors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetImageAge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetImageLimits.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetImageAnswer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetImageBackoff.cpp)
if(WIN32)
  list(APPEND dt2vis_plugin_core_sources ${CMAKE_CURRENT_LIST_DIR}/NetImage_win32.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/NetImageRefresh_win32.cpp)
endif()
add_library(dt2vis_plugin_core STATIC ${dt2vis_plugin_core_sources})
target_include_directories(dt2vis_plugin_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dt2vis_plugin_core PUBLIC dt2vis_platform dt2vis_options)
if(WIN32)
  target_link_libraries(dt2vis_plugin_core PUBLIC wininet)
endif()
if(DT2VIS_FUZZ)
  # Instrumented for the fuzz targets that link it.
  target_compile_options(dt2vis_plugin_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                                                    -fno-sanitize-recover=undefined)
  target_link_options(dt2vis_plugin_core INTERFACE -fsanitize=address,undefined)
endif()
