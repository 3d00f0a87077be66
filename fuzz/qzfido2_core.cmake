# libFuzzer targets of the FIDO2 library core (CBOR decoding, CTAPHID receive, COSE keys).
# Included from the fuzz build; QZFIDO2_FUZZ_LIB names the library to link (default qzfido2).
if(NOT DEFINED QZFIDO2_FUZZ_LIB)
  set(QZFIDO2_FUZZ_LIB qzfido2)
endif()
foreach(_qz_fuzz qzfido2_cbor_fuzz qzfido2_ctaphid_fuzz qzfido2_cose_fuzz)
  add_executable(${_qz_fuzz} ${CMAKE_CURRENT_LIST_DIR}/${_qz_fuzz}.cpp)
  target_link_libraries(${_qz_fuzz} PRIVATE ${QZFIDO2_FUZZ_LIB})
  target_link_options(${_qz_fuzz} PRIVATE -fsanitize=fuzzer)
endforeach()
