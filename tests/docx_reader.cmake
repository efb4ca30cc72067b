# What infrastructure/export/docx_reader.h reads a .docx package back with:
# libzip for its entries, libxml2 for its XML parts. Included by the tests and
# by the fuzz targets, which a fuzz build adds without the tests.
include_guard(GLOBAL)
pkg_check_modules(QUENDREL_TEST_LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0)
pkg_check_modules(QUENDREL_TEST_LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
add_library(quendrel_test_docx_reader INTERFACE)
target_link_libraries(quendrel_test_docx_reader INTERFACE
  PkgConfig::QUENDREL_TEST_LIBXML2 PkgConfig::QUENDREL_TEST_LIBZIP)
