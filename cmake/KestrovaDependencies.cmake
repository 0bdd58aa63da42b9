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
# gmodule's pkg-config flags add --export-dynamic, which puts every function of our executables
# in the dynamic symbol table. Shared libraries (JavaScriptCore) then bind their own calls of
# inline library templates (std::_Sp_counted_base and others) to our copies, which are
# sanitizer-instrumented in dev builds and fail their vptr checks on objects built without RTTI.
# Nothing looks our symbols up at run time (no g_module_open(NULL), no GtkBuilder signal
# autoconnect), so the flag is turned off again; as a link item it comes after GTK's flags.
foreach(glib_user GTK3 WEBKIT)
  if(TARGET PkgConfig::${glib_user})
    set_property(TARGET PkgConfig::${glib_user} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "-Wl,--no-export-dynamic"
      # Even without it the linker exports what a shared library also defines (weak template
      # instances of the executable's own objects): the version script keeps those local.
      "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/executable.map>")
  endif()
endforeach()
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
