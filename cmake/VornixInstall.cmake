# Where `cmake --install` lays the programs out (FHS below CMAKE_INSTALL_PREFIX, DESTDIR honoured) and the
# Debian package CPack makes of them (`cpack -G DEB` in the build folder: vornix_<version>-1_<arch>.deb).
#
#   bin/                                    vornix, vornix-cli, vornix-updater, vornix-gateway and oxe-decode, side
#                                           by side: each finds its companions beside itself
#   libexec/vornix/                         the QA and release tools (vornix-smoke, vornix-perf-audit,
#                                           vornix-dual-qa, vornix-release-status, vornix-manifest-tool,
#                                           vornix-delta-tool): out of every user's PATH
#   share/applications/com.lumdo.vornix.desktop, share/metainfo/com.lumdo.vornix.metainfo.xml,
#   share/icons/hicolor/*/apps/com.lumdo.vornix.{svg,png}    the desktop identity (data/linux)
#   lib/vornix/web-process/vornix-web-process.so             the window's part that WebKit loads into each of
#                                           its web processes (app/window/web_process); found beside bin/
#   share/man/man1/<program>.1.gz           each program's manual page, written from its --help
#   share/doc/vornix/copyright, changelog.Debian.gz           the package's documents
#
# The front-end, the phone pages and the keys are stored in the program; nothing is read from the source or
# build folders. Every module links statically; the web-process part is the one loadable module, and no
# program links against it.

include(GNUInstallDirs)

set(vornix_user_programs vornix vornix-cli vornix-updater vornix-gateway oxe-decode)
set(vornix_tool_programs vornix-smoke vornix-perf-audit vornix-dual-qa vornix-release-status vornix-manifest-tool
    vornix-delta-tool)
set(vornix_installed_programs ${vornix_user_programs} ${vornix_tool_programs})
install(TARGETS ${vornix_user_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${vornix_tool_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornix)

# ---- manual pages and the package's own documents ---------------------------------------------------

# Each program in the users' PATH has its page, written from its own --help at build time (cmake/man_page.cmake), so
# the two agree. The tools in libexec are run by those who build and release Vornix, from its own scripts.
set(vornix_man_summary_vornix "biblioteca y reproductor de música")
set(vornix_man_summary_vornix-cli "controla desde la terminal el Vornix abierto")
set(vornix_man_summary_vornix-updater "instala las actualizaciones de Vornix y vigila el primer arranque")
set(vornix_man_summary_vornix-gateway "sirve por HTTP una carpeta de publicación de actualizaciones")
set(vornix_man_summary_oxe-decode "decodifica un archivo de audio con el motor de Vornix")
set(vornix_man_pages)
foreach(program IN LISTS vornix_user_programs)
  if(NOT DEFINED vornix_man_summary_${program})
    message(FATAL_ERROR "${program} is installed without a line for its manual page")
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
            "-DSUMMARY=${vornix_man_summary_${program}}" -DVERSION=${PROJECT_VERSION} -DOUTPUT=${page}
            -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND vornix_man_pages ${page})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${vornix_man_pages})
install(FILES ${vornix_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright and the package's change log, where Debian keeps a package's documents.
set(vornix_changelog ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${vornix_changelog}
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} "-DMAINTAINER=Vornix <vornix@vornix.invalid>" -DOUTPUT=${vornix_changelog}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${vornix_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/data/linux/copyright ${vornix_changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vornix)

# ---- the Debian package -----------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vornix <vornix@vornix.invalid>")
set(CPACK_PACKAGE_VENDOR "Vornix")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Biblioteca y reproductor de música")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VORNIX_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Biblioteca y reproductor de música con su propio motor de audio\n"
    " Vornix guarda la música en una biblioteca local, importa archivos y enlaces\n"
    " de plataformas de vídeo, reproduce con fundidos y ganancia de reproducción,\n"
    " y añade letras, identificación acústica, duplicados, listas inteligentes,\n"
    " fiesta en la red local, perfiles, bóveda, copias de seguridad y\n"
    " actualizaciones firmadas.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# The shared libraries the programs load come from dpkg-shlibdeps (Debian 12's runtime packages, never the
# -dev ones); the programs the application runs, the page's media stack and the updater's font are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(vornix_package_depends ffmpeg libchromaprint-tools gpgv gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa
    fonts-dejavu-core)
# The libraries opened at their first call (components/vornix-lazy) are named by the package that holds them.
get_property(vornix_lazy_files GLOBAL PROPERTY VORNIX_LAZY_LIBRARY_FILES)
foreach(file IN LISTS vornix_lazy_files)
  execute_process(COMMAND dpkg-query --search ${file} OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT owner MATCHES "^([^:, ]+)")
    message(FATAL_ERROR "no Debian package holds ${file}, which the programs open at run time")
  endif()
  list(APPEND vornix_package_depends ${CMAKE_MATCH_1})
endforeach()
list(REMOVE_DUPLICATES vornix_package_depends)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${vornix_package_depends}")
# mDNS for the party and pairing, video links, the sound server through ALSA, the updater's notice.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "yt-dlp, avahi-daemon, libasound2-plugins, libnotify-bin")
include(CPack)
