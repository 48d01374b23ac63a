# Shared: its Beast server code is large, and many test binaries use it; each
# stream kind, and each heavy operation on it, is a file of its own so that
# none takes minutes.
add_library(corvane_support_fake_platform SHARED
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ca.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform_http_plain.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_http_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform_http_read_plain.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_http_read_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_plain.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_read_plain.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_read_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_write_plain.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_write_tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_close_plain.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_platform_ws_close_tls.cpp)
target_link_libraries(corvane_support_fake_platform
  PUBLIC corvane_options
  INTERFACE corvane_support_core
  PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_include_directories(corvane_support_fake_platform PUBLIC ${PROJECT_SOURCE_DIR}/tests)
