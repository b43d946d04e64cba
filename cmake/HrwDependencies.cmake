# Every third-party library the project uses, found once for all folders.
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTOUIC ON)
set(CMAKE_AUTORCC ON)

find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network Test LinguistTools)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost REQUIRED)
find_package(Threads REQUIRED)
# Every HTTP transfer: unlike Qt's network classes it bounds header size, never inflates a
# reply it was not asked to, and stops at once where a callback says so.
find_package(CURL 7.85 REQUIRED)
# SHA-512 of the installation and of downloads: its assembly code keeps up with the disk.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)
pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET libtommath)
if(HRW_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
