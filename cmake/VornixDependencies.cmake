# Every outside library is found once here and exposed as an imported target.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(avahi REQUIRED IMPORTED_TARGET avahi-client)
# The session bus (media controls, GameMode) and X11 for the foreground probe.
pkg_check_modules(gio REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(xcb REQUIRED IMPORTED_TARGET xcb)
# Cover images: decoding, resizing and JPEG encoding.
pkg_check_modules(vips REQUIRED IMPORTED_TARGET vips)

# Boost 1.81 lives beside the default 1.74 headers on Debian 12; insist on it.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)

# howardhinnant-date is header-only in Debian; its headers are enough.
find_path(VORNIX_DATE_INCLUDE date/date.h REQUIRED)
add_library(vornix_date INTERFACE)
target_include_directories(vornix_date SYSTEM INTERFACE ${VORNIX_DATE_INCLUDE})
add_library(date::date ALIAS vornix_date)

if(VORNIX_TESTS)
  find_package(GTest REQUIRED)
  # The independent reader the tag tests check our writes with (python3-mutagen).
  # Debian's own python3, where python3-mutagen lives (a python3 of another installation earlier on PATH lacks it).
  find_program(VORNIX_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  execute_process(COMMAND ${VORNIX_DEBIAN_PYTHON3} -c "import mutagen" RESULT_VARIABLE vornix_no_mutagen OUTPUT_QUIET ERROR_QUIET)
  if(vornix_no_mutagen)
    message(FATAL_ERROR "python3-mutagen is missing (scripts/setup.sh installs it)")
  endif()
endif()
if(VORNIX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Audio: FFmpeg 5.1 for decoding and resampling, PortAudio on ALSA for output.
pkg_check_modules(ffmpeg REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
# The loudness measurement runs FFmpeg's own filters in this process.
pkg_check_modules(avfilter REQUIRED IMPORTED_TARGET libavfilter)
# Loudness (EBU R128) and Chromaprint fingerprints, fed from the one decode of a track.
pkg_check_modules(ebur128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(chromaprint REQUIRED IMPORTED_TARGET libchromaprint)
pkg_check_modules(portaudio REQUIRED IMPORTED_TARGET portaudio-2.0)
# Tags and embedded pictures of the user's files, read and written in place.
pkg_check_modules(taglib REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(alsa REQUIRED IMPORTED_TARGET alsa)

# Desktop shell: the GTK 3 window with WebKitGTK 4.1, the AppIndicator tray, Brotli for the stored
# front-end (the encoder only in the build-time packer).
pkg_check_modules(brotlienc REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(brotlidec REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(webkitgtk REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(appindicator REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# The window asks fontconfig which family the page's system font is (GTK's development files bring it).
pkg_check_modules(fontconfig REQUIRED IMPORTED_TARGET fontconfig)

# The window test's small X11 client (libX11 and zlib come with GTK's development files); optional.
if(VORNIX_TESTS)
  pkg_check_modules(x11 IMPORTED_TARGET x11)
  find_package(ZLIB)
endif()
