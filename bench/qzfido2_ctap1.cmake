# CTAP1 / U2F: register + authenticate through qzfido2's Ctap1 and through libfido2 (forced
# to U2F) on the same in-process simulated authenticator (a timing program).
if(TARGET PkgConfig::LIBFIDO2 AND TARGET qzsim)
  add_executable(qzfido2_ctap1_bench ${CMAKE_CURRENT_LIST_DIR}/qzfido2_ctap1_bench.cpp)
  target_link_libraries(qzfido2_ctap1_bench PRIVATE qzsim qzfido2 PkgConfig::LIBFIDO2)
endif()
