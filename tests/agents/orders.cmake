corvane_test(agents_orders_records_test SOURCES orders_records_test.cpp orders_kinds_test.cpp
  DEPS corvane_agents_orders corvane_support_core corvane_support_log_capture fmt::fmt)
corvane_test(agents_orders_test SOURCES orders_worker_test.cpp orders_checks_test.cpp
  DEPS corvane_agents_orders_work corvane_support_core corvane_support_display corvane_support_fake_platform
       corvane_support_log_capture corvane_update OpenSSL::Crypto
  TIMEOUT 300)
target_link_libraries(agents_orders_test PRIVATE PkgConfig::GTK)
add_executable(orders_probe ${CMAKE_CURRENT_LIST_DIR}/orders_probe.cpp)
target_link_libraries(orders_probe PRIVATE corvane_options corvane_agents_orders_work corvane_support_core)
corvane_test(agents_orders_crash_test SOURCES orders_crash_test.cpp
  DEPS corvane_agents_orders corvane_support_core corvane_support_child corvane_support_display corvane_support_fake_platform
       fmt::fmt
  TIMEOUT 300)
target_link_libraries(agents_orders_crash_test PRIVATE PkgConfig::GTK)
target_compile_definitions(agents_orders_crash_test PRIVATE CORVANE_ORDERS_PROBE="$<TARGET_FILE:orders_probe>")
add_dependencies(agents_orders_crash_test orders_probe)
