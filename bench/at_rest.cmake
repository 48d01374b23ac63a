# The floor of bench/at_rest.sh (one bare window with one web view) and the
# probe that times a first paint. Left plain in every configuration: a floor
# built with the sanitizers would be no floor.
corvane_area(app at_rest_wanted)
if(at_rest_wanted)
  pkg_check_modules(CORVANE_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.c)
  target_compile_options(bare_window PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(bare_window PRIVATE PkgConfig::WEBKIT PkgConfig::GTK)
  add_executable(paint_probe ${CMAKE_CURRENT_LIST_DIR}/paint_probe.c)
  target_compile_options(paint_probe PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(paint_probe PRIVATE PkgConfig::CORVANE_BENCH_X11)
endif()
