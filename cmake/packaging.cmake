# Debian packages (cpack -G DEB), one per install component:
#   qorvan-backend   the back end, its udev rules and manual page (and the seed library)
#   libqzfido2-0     the shared FIDO2 client library
#   libqzfido2-dev   headers, static library, pkg-config and CMake package files,
#                    qzfido2-verify, the API reference and the example programs' sources
#   qorvan-sim       the simulated key's tools (card process, FUSE node server, reader
#                    driver, qz-virtual-key)
# Dependencies come from the shared libraries actually linked (dpkg-shlibdeps).
set(QZ_PKG_MAINTAINER "Qorvan maintainers <maintainers@qorvan.example.com>")
set(QZ_PKG_HOMEPAGE "https://qorvan.example.com/")

# Every package carries a copyright file and a Debian changelog, as Debian policy asks.
set(_qz_pkgs backend qorvan-backend lib libqzfido2-0 dev libqzfido2-dev sim qorvan-sim)
string(TIMESTAMP _qz_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
while(_qz_pkgs)
  list(POP_FRONT _qz_pkgs _comp _name)
  set(_doc ${PROJECT_BINARY_DIR}/pkgdoc/${_name})
  file(MAKE_DIRECTORY ${_doc})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${_doc}/copyright @ONLY)
  file(WRITE ${_doc}/changelog.Debian
    "${_name} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n -- ${QZ_PKG_MAINTAINER}  ${_qz_date}\n")
  execute_process(COMMAND gzip -9 -n -f ${_doc}/changelog.Debian)
  install(FILES ${_doc}/copyright ${_doc}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_name} COMPONENT ${_comp})
  # lintian warnings that do not apply, each with its reason: cmake/lintian/<package>.
  if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/lintian/${_name})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/lintian/${_name}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${_comp})
  endif()
  string(TOUPPER ${_comp} _up)
  set(CPACK_DEBIAN_${_up}_PACKAGE_NAME ${_name})
endwhile()

set(CPACK_PACKAGE_NAME qorvan)
set(CPACK_PACKAGE_VENDOR "Qorvan")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QZ_PKG_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL backend lib dev sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QZ_PKG_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QZ_PKG_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

set(CPACK_COMPONENT_BACKEND_DESCRIPTION "console back end that manages USB security keys
qorvan-backend is started by a desktop application as a child process:
it reads one command line at a time on standard input and prints one
result record per line. It reaches keys over FIDO HID, the keyboard HID
interface and PC/SC. The package ships udev rules that give the user at
the seat access to the maker's keys.")
set(CPACK_DEBIAN_BACKEND_PACKAGE_SECTION utils)
# The device libraries are opened at run time (dlopen), which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_BACKEND_PACKAGE_DEPENDS "pcscd, libpcsclite1, libhidapi-hidraw0, libusb-1.0-0")
# `qr scan` opens these at run time (dlopen), so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_BACKEND_PACKAGE_RECOMMENDS "libx11-6, libxrandr2, libzbar0")

set(CPACK_COMPONENT_LIB_DESCRIPTION "FIDO2 client library (CTAPHID, CTAP2, client PIN)
qzfido2 finds FIDO authenticators through hidraw and speaks CTAPHID,
CTAP2 and the client PIN protocols to them.")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The shared library runs ldconfig through dpkg's trigger, as Debian policy asks. CPack
# writes postinst and postrm scripts calling ldconfig unless the package brings its own:
# these do nothing.
file(WRITE ${PROJECT_BINARY_DIR}/pkgdoc/triggers "activate-noawait ldconfig\n")
foreach(_script postinst postrm)
  file(WRITE ${PROJECT_BINARY_DIR}/pkgdoc/lib/${_script}
    "#!/bin/sh\n# ldconfig runs through dpkg's trigger (activate-noawait ldconfig).\nset -e\n")
  file(CHMOD ${PROJECT_BINARY_DIR}/pkgdoc/lib/${_script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/pkgdoc/triggers
  ${PROJECT_BINARY_DIR}/pkgdoc/lib/postinst ${PROJECT_BINARY_DIR}/pkgdoc/lib/postrm)

set(CPACK_COMPONENT_DEV_DESCRIPTION "FIDO2 client library - development files
Headers, the static library, pkg-config and CMake package files of
qzfido2, a C++20 FIDO2 client library, its API reference and example
programs, and qzfido2-verify, which checks a new WebAuthn credential
from the command line as a relying party does.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqzfido2-0 (= ${PROJECT_VERSION}-1), libssl-dev, zlib1g-dev")

set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated USB security key for development
Tools that serve a simulated security key to the whole machine: a PC/SC
reader driver for pcscd with its card process, a FUSE server of hidraw-
like FIDO nodes, and qz-virtual-key, which starts and stops both on one
key state.")
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "pcscd, fuse3")

include(CPack)
