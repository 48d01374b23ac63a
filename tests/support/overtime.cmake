corvane_test(support_overtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overtime_test.cpp
  DEPS corvane_support_child corvane_support_core
  TIMEOUT 120
  LABELS support)
