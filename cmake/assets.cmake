# corvane_asset_bundle(<target> ROOT <folder> PREFIX <resource path>)
# An object library holding every file under <folder> as a GResource bundle
# under <prefix>; it registers itself when the program starts. The file list
# is read from the folder, so adding a file needs no CMake change. Link the
# object library straight into the executable (a static library would let
# the linker drop the registration).
function(corvane_asset_bundle target)
  cmake_parse_arguments(ARG "" "ROOT;PREFIX" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${ARG_ROOT} ${ARG_ROOT}/*)
  list(SORT files)
  set(entries "")
  set(inputs "")
  foreach(file IN LISTS files)
    string(APPEND entries "    <file>${file}</file>\n")
    list(APPEND inputs ${ARG_ROOT}/${file})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(manifest ${dir}/${target}.gresource.xml)
  set(source ${dir}/${target}.c)
  set(CORVANE_BUNDLE_PREFIX ${ARG_PREFIX})
  set(CORVANE_BUNDLE_ENTRIES ${entries})
  file(CONFIGURE OUTPUT ${manifest} @ONLY CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"@CORVANE_BUNDLE_PREFIX@\">
@CORVANE_BUNDLE_ENTRIES@  </gresource>
</gresources>
")
  string(MAKE_C_IDENTIFIER ${target} c_name)
  add_custom_command(OUTPUT ${source}
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name=${c_name}
            --sourcedir=${ARG_ROOT} --target=${source} ${manifest}
    DEPENDS ${manifest} ${inputs}
    COMMENT "Bundling ${ARG_ROOT} as ${ARG_PREFIX}"
    VERBATIM)
  add_library(${target} OBJECT ${source})
  # Generated code: built without our warning flags.
  target_link_libraries(${target} PRIVATE PkgConfig::GLIB)
  target_compile_options(${target} PRIVATE -w)
  if(CORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
