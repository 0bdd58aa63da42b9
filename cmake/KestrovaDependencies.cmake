# System libraries (Debian 12 packages, installed by scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
find_package(GDCM CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# libzip's CMake config is broken on Debian 12; pkg-config works.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
if(KESTROVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTROVA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime: the prebuilt library and its headers, fetched into third_party/ by
# scripts/install-onnxruntime.sh (never committed).
set(KESTROVA_ORT_ROOT "${PROJECT_SOURCE_DIR}/third_party/onnxruntime")
if(NOT EXISTS "${KESTROVA_ORT_ROOT}/lib/libonnxruntime.so.1" OR
   NOT EXISTS "${KESTROVA_ORT_ROOT}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime is missing from ${KESTROVA_ORT_ROOT}: run `make deps` "
                      "(or bash scripts/install-onnxruntime.sh) first.")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${KESTROVA_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${KESTROVA_ORT_ROOT}/include")
# The library leaves one small allocation at exit that LeakSanitizer would report.
set(KESTROVA_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
