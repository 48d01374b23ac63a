corvane_area(framework bridge_bench_wanted)
if(bridge_bench_wanted AND TARGET corvane_framework)
  corvane_asset_bundle(bridge_bench_pages ROOT ${CMAKE_CURRENT_LIST_DIR}/bridge PREFIX /corvane/bench)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE
    corvane_options corvane_framework corvane_support_display bridge_bench_pages benchmark::benchmark
    PkgConfig::WEBKIT PkgConfig::GTK)
endif()
