# Native dependencies, all from Debian 12's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian builds cpp-httplib as a shared library with TLS, zlib and Brotli
# support; its users must compile with the same switches or the classes differ.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

add_library(quorlane_deps INTERFACE)
add_library(quorlane::deps ALIAS quorlane_deps)
target_link_libraries(quorlane_deps INTERFACE
  nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  PkgConfig::BROTLI PkgConfig::GLIB PkgConfig::SECRET PkgConfig::X11 Threads::Threads)

# GTK and WebKit only for the GTK host and its tests.
add_library(quorlane_gui_deps INTERFACE)
target_link_libraries(quorlane_gui_deps INTERFACE PkgConfig::WEBKIT quorlane::deps)
