# The Windows package: `cmake --build --preset win32 --target package` makes
# build/win32/package/DT2Vis_Images-<version>-win32.zip with the DLL, its symbols, a README for
# Windows users and the notices of every library linked into the DLL. `cmake --install` puts the
# same files into CMAKE_INSTALL_PREFIX (by default build/win32/install).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(DT2VIS_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  # The default (a Windows folder, or /usr/local where the cache was made before this rule) is no
  # place for a Windows DLL on the machine that builds it.
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/install CACHE PATH "Where cmake --install puts the package's files" FORCE)
endif()

# The linker's map says which libraries gave the DLL code; the notices are made from it, so they
# name exactly what is linked.
set(DT2VIS_LINK_MAP ${DT2VIS_PACKAGE_DIR}/DT2Vis_Images.map)
target_link_options(DT2Vis_Images PRIVATE -Wl,-Map=${DT2VIS_LINK_MAP})
# The runtime's own libraries (libmingwex.a, the system DLLs' import libraries) lie in one folder.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libmingwex.a OUTPUT_VARIABLE mingwex
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(DT2VIS_MINGW_RUNTIME_LIB "${mingwex}" DIRECTORY)

# Plain text with Windows line ends, so that Notepad shows it as it is meant.
configure_file(${CMAKE_SOURCE_DIR}/packaging/README.txt.in ${DT2VIS_PACKAGE_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)

install(FILES $<TARGET_FILE:DT2Vis_Images> $<TARGET_FILE_DIR:DT2Vis_Images>/DT2Vis_Images.dll.debug
              ${DT2VIS_PACKAGE_DIR}/README.txt
        DESTINATION .)
# Made at install time (also the package's), from the map of the DLL being installed and the
# licence texts of the sources the bootstrap built; a library linked without a notice fails it.
install(CODE "
  execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/packaging/notices.py\"
      --map \"${DT2VIS_LINK_MAP}\" --build-dir \"${CMAKE_BINARY_DIR}\" --mingw-lib \"${DT2VIS_MINGW_RUNTIME_LIB}\"
      --cache \"${DT2VIS_CACHE}\" --version \"${PROJECT_VERSION}\"
      --out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/NOTICES.txt\"
    COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/NOTICES.txt\")
")

set(CPACK_GENERATOR ZIP)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME DT2Vis_Images)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME DT2Vis_Images-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${DT2VIS_PACKAGE_DIR})
# The zip holds one folder of the package's name, so that unpacking it scatters nothing.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# DT2Vis_Images-<version>-win32.zip.sha256 beside it, for whoever passes the zip on.
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
