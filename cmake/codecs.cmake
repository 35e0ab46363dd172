# The compression libraries behind compressed inputs and outputs, each optional: the build uses
# every one it finds, and MD_WITH_<NAME>=OFF leaves one out even when it is there (CI builds
# without them). Data in a format this build cannot read raises OSError naming what to install;
# an output in a format it cannot write is refused before anything is written.
#
# md_codecs, an INTERFACE library, carries the link libraries and the MD_HAVE_<NAME> compile
# definitions that ext_src/io/decompress.cpp, compress.cpp and the codec files test; link a target
# to it. MD_CODEC_SOURCES lists the codec files of ext_src/io/codecs/ whose library is found, one
# per library: compile them into that target. A library not found has its file left out.
include(CheckCXXSymbolExists)

option(MD_WITH_ZLIB "read gzip data through zlib when it is found" ON)
option(MD_WITH_ISAL "read gzip data through ISA-L (faster than zlib) when it is found" ON)
option(MD_WITH_BZIP2 "read bzip2 data through libbz2 when it is found" ON)
option(MD_WITH_LZMA "read xz data through liblzma when it is found" ON)
option(MD_WITH_ZSTD "read zstd data through libzstd when it is found" ON)

add_library(md_codecs INTERFACE)
set(md_codecs_found "")
set(MD_CODEC_SOURCES "")
set(md_codec_dir "${PROJECT_SOURCE_DIR}/ext_src/io/codecs")

if(MD_WITH_ZLIB)
  find_package(ZLIB)
  if(ZLIB_FOUND)
    target_link_libraries(md_codecs INTERFACE ZLIB::ZLIB)
    target_compile_definitions(md_codecs INTERFACE MD_HAVE_ZLIB=1)
    list(APPEND md_codecs_found zlib)
    list(APPEND MD_CODEC_SOURCES "${md_codec_dir}/gzip_zlib.cpp")
  endif()
endif()

if(MD_WITH_ISAL)
  find_path(MD_ISAL_INCLUDE_DIR isa-l/igzip_lib.h)
  find_library(MD_ISAL_LIBRARY NAMES isal)
  if(MD_ISAL_INCLUDE_DIR AND MD_ISAL_LIBRARY)
    target_include_directories(md_codecs INTERFACE ${MD_ISAL_INCLUDE_DIR})
    target_link_libraries(md_codecs INTERFACE ${MD_ISAL_LIBRARY})
    target_compile_definitions(md_codecs INTERFACE MD_HAVE_ISAL=1)
    list(APPEND md_codecs_found isa-l)
    list(APPEND MD_CODEC_SOURCES "${md_codec_dir}/gzip_isal.cpp")
  endif()
endif()

if(MD_WITH_BZIP2)
  find_package(BZip2)
  if(BZIP2_FOUND)
    target_link_libraries(md_codecs INTERFACE BZip2::BZip2)
    target_compile_definitions(md_codecs INTERFACE MD_HAVE_BZIP2=1)
    list(APPEND md_codecs_found libbz2)
    list(APPEND MD_CODEC_SOURCES "${md_codec_dir}/bzip2.cpp")
  endif()
endif()

if(MD_WITH_LZMA)
  find_package(LibLZMA)
  if(LIBLZMA_FOUND)
    target_link_libraries(md_codecs INTERFACE LibLZMA::LibLZMA)
    target_compile_definitions(md_codecs INTERFACE MD_HAVE_LZMA=1)
    list(APPEND MD_CODEC_SOURCES "${md_codec_dir}/xz.cpp")
    # The threaded decoder came with liblzma 5.4; an older one decodes on one thread.
    set(CMAKE_REQUIRED_INCLUDES ${LIBLZMA_INCLUDE_DIRS})
    set(CMAKE_REQUIRED_LIBRARIES ${LIBLZMA_LIBRARIES})
    check_cxx_symbol_exists(lzma_stream_decoder_mt "lzma.h" MD_HAVE_LZMA_STREAM_DECODER_MT)
    # The threaded encoder of xz outputs came with 5.2; an older one compresses on one thread.
    check_cxx_symbol_exists(lzma_stream_encoder_mt "lzma.h" MD_HAVE_LZMA_STREAM_ENCODER_MT)
    unset(CMAKE_REQUIRED_INCLUDES)
    unset(CMAKE_REQUIRED_LIBRARIES)
    if(MD_HAVE_LZMA_STREAM_ENCODER_MT)
      target_compile_definitions(md_codecs INTERFACE MD_HAVE_LZMA_ENCODER_MT=1)
    endif()
    if(MD_HAVE_LZMA_STREAM_DECODER_MT)
      target_compile_definitions(md_codecs INTERFACE MD_HAVE_LZMA_MT=1)
      list(APPEND md_codecs_found "liblzma ${LIBLZMA_VERSION} (threaded)")
    else()
      list(APPEND md_codecs_found "liblzma ${LIBLZMA_VERSION} (one thread)")
    endif()
  endif()
endif()

if(MD_WITH_ZSTD)
  find_path(MD_ZSTD_INCLUDE_DIR zstd.h)
  find_library(MD_ZSTD_LIBRARY NAMES zstd)
  if(MD_ZSTD_INCLUDE_DIR AND MD_ZSTD_LIBRARY)
    target_include_directories(md_codecs INTERFACE ${MD_ZSTD_INCLUDE_DIR})
    target_link_libraries(md_codecs INTERFACE ${MD_ZSTD_LIBRARY})
    target_compile_definitions(md_codecs INTERFACE MD_HAVE_ZSTD=1)
    list(APPEND md_codecs_found libzstd)
    list(APPEND MD_CODEC_SOURCES "${md_codec_dir}/zstd.cpp")
  endif()
endif()

if(md_codecs_found)
  string(REPLACE ";" ", " md_codecs_found "${md_codecs_found}")
  message(STATUS "compressed inputs through: ${md_codecs_found}")
else()
  message(STATUS "compressed inputs through: none (every compressed input raises OSError)")
endif()
