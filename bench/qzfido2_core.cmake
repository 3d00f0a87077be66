# Benchmark of the FIDO2 library's CBOR codec against libcbor (Google Benchmark).
if(TARGET PkgConfig::LIBCBOR AND TARGET benchmark::benchmark)
  add_executable(qzfido2_cbor_bench ${CMAKE_CURRENT_LIST_DIR}/qzfido2_cbor_bench.cpp)
  target_link_libraries(qzfido2_cbor_bench PRIVATE qzfido2 PkgConfig::LIBCBOR benchmark::benchmark)
endif()
