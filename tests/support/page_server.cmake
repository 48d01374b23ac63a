pkg_check_modules(CORVANE_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)

add_library(corvane_support_page_server STATIC ${CMAKE_CURRENT_LIST_DIR}/page_server.cpp)
target_link_libraries(corvane_support_page_server
  PUBLIC corvane_support_core
  PRIVATE corvane_framework PkgConfig::CORVANE_SOUP PkgConfig::GLIB)
