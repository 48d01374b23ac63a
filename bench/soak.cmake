# The long run of bench/soak.sh: the built program on the main road's private
# desktop. Not a *_bench: `make bench` leaves it to soak.sh.
corvane_area(app soak_wanted)
if(soak_wanted)
  add_executable(soak_driver ${CMAKE_CURRENT_LIST_DIR}/soak_driver.cpp ${PROJECT_SOURCE_DIR}/tests/app/main_road_fixture.cpp)
  target_include_directories(soak_driver PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(soak_driver PRIVATE corvane_options corvane_agents_engines corvane_support_acp corvane_support_bus
    corvane_support_keyring corvane_support_child corvane_support_core corvane_support_display
    corvane_support_fake_platform GTest::gtest_main -Wl,--no-export-dynamic)
  add_dependencies(soak_driver my-corvane)
endif()
