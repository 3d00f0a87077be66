# qzfido2 against libfido2 on the same in-process simulated authenticator (a timing program).
if(TARGET PkgConfig::LIBFIDO2)
  add_executable(fido_vs_libfido2_bench ${CMAKE_CURRENT_LIST_DIR}/fido_vs_libfido2_bench.cpp)
  target_link_libraries(fido_vs_libfido2_bench PRIVATE qzsim PkgConfig::LIBFIDO2)
endif()
