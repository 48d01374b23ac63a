add_library(corvane_support_fake_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_platform.cpp)
target_link_libraries(corvane_support_fake_platform
  PUBLIC corvane_support_core
  PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_precompile_headers(corvane_support_fake_platform PRIVATE
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp>)
