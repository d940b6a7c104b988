# The launcher: start-up decision, main dialog, languages, mod list, ZIP import, the mod
# catalogue, antivirus help, the game's setup.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
target_sources(troq_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_ini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_lang.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_mods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_security.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_zip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_setup_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_setup_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_publish.cpp
  ${CMAKE_BINARY_DIR}/generated/launcher_langs.cpp)
target_link_libraries(troq_runtime PUBLIC PkgConfig::CJSON PkgConfig::LIBZIP PkgConfig::CURL)

# The built-in language files, carried in the program as byte arrays. The file is made at
# configure time and rewritten only when a language file changed.
set(troq_lang_ids es en ja)
set(troq_lang_body "// Generated from src/nx/runtime/langs by launcher.cmake.\n#include \"nx/runtime/launcher_lang.h\"\n")
set(troq_lang_table "")
foreach(id ${troq_lang_ids})
  set(json ${CMAKE_CURRENT_LIST_DIR}/langs/${id}.json)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json})
  file(READ ${json} hex HEX)
  file(SIZE ${json} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND troq_lang_body "static const unsigned char lang_${id}[] = {${hex}};\n")
  string(APPEND troq_lang_table "    {\"${id}\", lang_${id}, ${size}},\n")
endforeach()
string(APPEND troq_lang_body "const LauncherBuiltin g_launcher_builtin[3] = {\n${troq_lang_table}};\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/launcher_langs.cpp CONTENT "${troq_lang_body}" @ONLY)
