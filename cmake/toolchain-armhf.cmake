# Cross-build for the device: ARMv7 with hardware floating point, Debian's
# arm-linux-gnueabihf toolchain, libraries from Debian's armhf multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Unit tests run under user-mode emulation.
# The armhf C library comes from the multiarch libc6:armhf package, found
# through /lib/ld-linux-armhf.so.3, so no -L prefix is given.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# OpenSSL's finder would otherwise take the build machine's libraries.
set(OPENSSL_SSL_LIBRARY /usr/lib/arm-linux-gnueabihf/libssl.so CACHE FILEPATH "")
set(OPENSSL_CRYPTO_LIBRARY /usr/lib/arm-linux-gnueabihf/libcrypto.so CACHE FILEPATH "")
set(OPENSSL_INCLUDE_DIR /usr/include CACHE PATH "")
