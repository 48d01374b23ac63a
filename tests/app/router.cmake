corvane_test(app_router_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  DEPS corvane_app_router corvane_support_display corvane_support_core
  TIMEOUT 120)
