add_library(corvane_support_keyring STATIC ${CMAKE_CURRENT_LIST_DIR}/keyring.cpp)
target_link_libraries(corvane_support_keyring
  PUBLIC corvane_support_bus corvane_support_child corvane_support_core GTest::gtest
  PRIVATE PkgConfig::GLIB)

corvane_test(support_keyring_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyring_test.cpp
  DEPS corvane_support_keyring PkgConfig::SECRET
  LABELS support)
