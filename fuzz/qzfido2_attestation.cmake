# libFuzzer targets of attestation verification: the TPM structures, the SafetyNet token and
# whole attestation objects. Seeds: fuzz/corpus/<target>/ (made with the test builder).
if(TARGET qzfido2)
  foreach(_qz_fuzz qzfido2_tpm_fuzz qzfido2_safetynet_fuzz qzfido2_attestation_fuzz)
    qz_add_fuzzer(${_qz_fuzz} ${CMAKE_CURRENT_LIST_DIR}/${_qz_fuzz}.cpp qzfido2)
  endforeach()
endif()
