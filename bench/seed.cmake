# `batch seed` through the built back end beside pskc2csv on 1,000 to 100,000-token containers
# (plain, pre-shared key), and a 100,000-iteration password container beside `openssl kdf`.
# Run: seed_import_bench BACKEND [RUNS] [MAX-TOKENS].
add_executable(seed_import_bench ${CMAKE_CURRENT_LIST_DIR}/seed_import_bench.cpp)
target_link_libraries(seed_import_bench PRIVATE qz_codec OpenSSL::Crypto)
