# libFuzzer target over the large-blob array, its entries and the bounded inflation.
if(TARGET qzfido2)
  qz_add_fuzzer(qzfido2_blob_fuzz ${CMAKE_CURRENT_LIST_DIR}/qzfido2_blob_fuzz.cpp qzfido2)
endif()
