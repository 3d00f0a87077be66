# qr scan on a private Xvfb: capture plus decode of a 1920x1080 screen with one QR code
# and with none, and the back end's peak RSS around one scan. Run: qr_scan_bench BACKEND.
if(TARGET qorvan_groups)
  add_executable(qr_scan_bench ${CMAKE_CURRENT_LIST_DIR}/qr_scan_bench.cpp)
  target_include_directories(qr_scan_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(qr_scan_bench PRIVATE qorvan_groups PkgConfig::X11)
endif()
