# The network services; the TLS service needs OpenSSL's libssl beside libcrypto.
pkg_check_modules(SSL REQUIRED IMPORTED_TARGET libssl)
target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bsd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nifm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_resolution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssl.cpp)
target_link_libraries(troq_services PUBLIC PkgConfig::SSL)
