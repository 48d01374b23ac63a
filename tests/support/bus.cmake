add_library(corvane_support_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/bus.cpp)
target_link_libraries(corvane_support_bus PUBLIC corvane_support_child corvane_support_core GTest::gtest)

corvane_test(support_bus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_test.cpp
  DEPS corvane_support_bus PkgConfig::GLIB
  LABELS support)
