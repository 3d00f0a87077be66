# Attestation verification, qzfido2 against libfido2's fido_cred_verify (a timing program).
if(TARGET PkgConfig::LIBFIDO2 AND TARGET qzfido2)
  add_executable(qzfido2_attestation_bench ${CMAKE_CURRENT_LIST_DIR}/qzfido2_attestation_bench.cpp)
  target_include_directories(qzfido2_attestation_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/qzfido2/attestation)
  target_link_libraries(qzfido2_attestation_bench PRIVATE qzfido2 PkgConfig::LIBFIDO2
    OpenSSL::Crypto)
endif()
