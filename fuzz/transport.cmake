# libFuzzer targets of the key transports and the FIDO2 library's transport-side parsers:
# CTAPHID reads, status chains, feature reports, PC/SC answers and reader lists, the
# identification readers (keys_transport_fuzz); ClientPin answers; the HID report
# descriptor and websafe base64. Seeds: fuzz/corpus/<target>/.
if(TARGET qorvan_keys)
  qz_add_fuzzer(keys_transport_fuzz ${CMAKE_CURRENT_LIST_DIR}/keys_transport_fuzz.cpp qorvan_keys qorvan_front)
endif()
if(TARGET qzfido2)
  qz_add_fuzzer(qzfido2_clientpin_fuzz ${CMAKE_CURRENT_LIST_DIR}/qzfido2_clientpin_fuzz.cpp qzfido2)
  qz_add_fuzzer(qzfido2_hid_descriptor_fuzz ${CMAKE_CURRENT_LIST_DIR}/qzfido2_hid_descriptor_fuzz.cpp qzfido2)
endif()
