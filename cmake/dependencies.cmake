# Every dependency is a Debian 12 package installed by scripts/deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Every user of the JSON library reads its header through src/json/extern,
# which declares the program's JSON type as compiled once, and links that one
# copy (src/json/CMakeLists.txt).
set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/json/extern)
set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES corvane_json_instances)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# In the sanitizer build every test binary and probe links the web engine,
# and half of each such start's dynamic linking was the engine's speech voice
# library looking up 31,000 of its own symbols behind some 70 libraries of
# the search order. Named first on the link line it is searched first, and
# the start's lookups take half the time. (The plain build keeps the link
# line the package's dependencies are read from.)
if(CORVANE_SANITIZE)
  find_program(CORVANE_READELF readelf)
  find_library(CORVANE_WEBKIT_LIBRARY NAMES webkit2gtk-4.1 HINTS ${WEBKIT_LIBRARY_DIRS})
  if(CORVANE_READELF AND CORVANE_WEBKIT_LIBRARY)
    execute_process(COMMAND ${CORVANE_READELF} -d ${CORVANE_WEBKIT_LIBRARY}
      OUTPUT_VARIABLE webkit_dynamic ERROR_QUIET)
    string(REGEX MATCH "libflite_cmu_time_awb\\.so\\.[0-9]+" webkit_voice "${webkit_dynamic}")
    if(webkit_voice)
      set_property(TARGET PkgConfig::WEBKIT APPEND PROPERTY INTERFACE_LINK_OPTIONS
        "LINKER:--push-state,--no-as-needed,-l:${webkit_voice},--pop-state")
    endif()
  endif()
endif()
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/assets.cmake)
