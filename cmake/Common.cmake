# Settings shared by every target of the tree.
if(WIN32)
  # Everything that is not a system DLL is linked in, so the module imports only system DLLs.
  set(DT2VIS_WIN32_STATIC -static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600 WINVER=0x0600)
  set(DT2VIS_MINGW_PREFIX "${DT2VIS_CACHE}/mingw32")
  list(APPEND CMAKE_FIND_ROOT_PATH "${DT2VIS_MINGW_PREFIX}")
  set(DT2VIS_EMULATOR "${CMAKE_SOURCE_DIR}/tools/wine-run")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DT2VIS_EMULATOR}")
  # The private Wine prefix lives in the build tree.
  set(DT2VIS_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()

add_library(dt2vis_options INTERFACE)
target_compile_options(dt2vis_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(DT2VIS_SANITIZE AND NOT WIN32)
  target_compile_options(dt2vis_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(dt2vis_options INTERFACE -fsanitize=address,undefined)
endif()
if(DT2VIS_TSAN AND NOT WIN32)
  # Every native target, so that each test that starts threads runs race-checked with all the
  # code it calls instrumented.
  target_compile_options(dt2vis_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(dt2vis_options INTERFACE -fsanitize=thread)
endif()
if(WIN32)
  target_link_options(dt2vis_options INTERFACE ${DT2VIS_WIN32_STATIC})
  # A 32-bit Windows caller keeps the stack aligned to 4 bytes only, while the vector loops spill
  # 16-byte values: every function that needs more realigns its own frame.
  target_compile_options(dt2vis_options INTERFACE -mincoming-stack-boundary=2)
endif()

if(WIN32)
  set(ZLIB_USE_STATIC_LIBS ON) # the DLL must import only system DLLs
endif()
find_package(ZLIB REQUIRED)
if(WIN32)
  # Found again when the cache moved (a library found under another cache must not stick).
  string(FIND "${DT2VIS_JPEG_LIB}" "${DT2VIS_MINGW_PREFIX}/" under)
  if(NOT under EQUAL 0)
    unset(DT2VIS_JPEG_LIB CACHE)
  endif()
  find_library(DT2VIS_JPEG_LIB NAMES libjpeg.a jpeg PATHS "${DT2VIS_MINGW_PREFIX}/lib" NO_DEFAULT_PATH)
  if(NOT DT2VIS_JPEG_LIB OR NOT EXISTS "${DT2VIS_MINGW_PREFIX}/include/jpeglib.h")
    message(FATAL_ERROR "libjpeg-turbo for mingw is missing from ${DT2VIS_MINGW_PREFIX} (run tools/bootstrap.sh)")
  endif()
  if(NOT EXISTS "${DT2VIS_MINGW_PREFIX}/include/jmemsys.h")
    message(FATAL_ERROR "libjpeg-turbo in ${DT2VIS_MINGW_PREFIX} still has its memory part without backing store (run tools/bootstrap.sh)")
  endif()
  # The library's memory part is the project's own (jpeg/JPEGMemory_win32.cpp), linked after it.
  add_library(dt2vis_libjpeg STATIC IMPORTED)
  set_target_properties(dt2vis_libjpeg PROPERTIES IMPORTED_LOCATION "${DT2VIS_JPEG_LIB}"
                        INTERFACE_INCLUDE_DIRECTORIES "${DT2VIS_MINGW_PREFIX}/include"
                        INTERFACE_LINK_LIBRARIES dt2vis_jpegmemory)
  set(GTest_DIR "${DT2VIS_MINGW_PREFIX}/lib/cmake/GTest")
  if(NOT EXISTS "${GTest_DIR}/GTestConfig.cmake")
    message(FATAL_ERROR "GoogleTest for mingw is missing from ${DT2VIS_MINGW_PREFIX} (run tools/bootstrap.sh)")
  endif()
endif()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Test executables: one ctest entry each (under Wine each start costs a second).
# dt2vis_add_test(NAME src... LIBS lib... [LABELS l...])
function(dt2vis_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main dt2vis_options)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set(labels ${T_LABELS})
  if(WIN32)
    list(APPEND labels wine)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wineprefix
                         ENVIRONMENT "WINEPREFIX=${DT2VIS_WINEPREFIX};DT2VIS_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    list(APPEND labels native)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "DT2VIS_SOURCE_DIR=${CMAKE_SOURCE_DIR};DT2VIS_CACHE=${DT2VIS_CACHE}"
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# The .cpp files of a folder that belong in this build: *_win32.cpp only for Windows,
# *_native.cpp only elsewhere, every other .cpp in both.
function(dt2vis_sources_for_this_build out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources)
  foreach(f ${all})
    if(f MATCHES "_win32\\.cpp$")
      if(WIN32)
        list(APPEND sources ${f})
      endif()
    elseif(f MATCHES "_native\\.cpp$")
      if(NOT WIN32)
        list(APPEND sources ${f})
      endif()
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt (one group of targets each).
macro(dt2vis_add_groups)
  file(GLOB groups LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT groups)
  foreach(group ${groups})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${group}/CMakeLists.txt)
      add_subdirectory(${group})
    endif()
  endforeach()
endmacro()
