# libFuzzer target of `qr scan`'s decoding rules: otpauth URIs, percent-decoding, UTF-8
# and Base32 (qorvan/otpauth_codec). Seeds: fuzz/corpus/qr_otpauth_fuzz/.
if(TARGET qorvan_otpauth)
  qz_add_fuzzer(qr_otpauth_fuzz ${CMAKE_CURRENT_LIST_DIR}/qr_otpauth_fuzz.cpp qorvan_otpauth)
endif()
