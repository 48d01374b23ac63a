pkg_check_modules(CORVANE_X11 REQUIRED IMPORTED_TARGET x11)

add_library(corvane_support_display STATIC ${CMAKE_CURRENT_LIST_DIR}/display.cpp)
target_link_libraries(corvane_support_display
  PUBLIC corvane_support_child corvane_support_core
  PRIVATE PkgConfig::GLIB PkgConfig::CORVANE_X11)
