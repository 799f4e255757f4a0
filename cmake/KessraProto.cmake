# Generates the schema's message classes with the installed protoc. The
# generated header is included as "kessra/proto/kessra.pb.h"; the generated
# source is compiled into the framework library (once, so that its
# descriptors register exactly once per process).
set(KESSRA_PROTO_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/kessra/proto/kessra.proto)
set(KESSRA_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(KESSRA_PROTO_DIR ${KESSRA_PROTO_OUT}/kessra/proto)
file(MAKE_DIRECTORY ${KESSRA_PROTO_DIR})
add_custom_command(
  OUTPUT ${KESSRA_PROTO_DIR}/kessra.pb.cc ${KESSRA_PROTO_DIR}/kessra.pb.h
  COMMAND protobuf::protoc
          --proto_path=${CMAKE_CURRENT_SOURCE_DIR}/src/kessra/proto
          --cpp_out=${KESSRA_PROTO_DIR}
          ${KESSRA_PROTO_SRC}
  DEPENDS ${KESSRA_PROTO_SRC} protobuf::protoc
  COMMENT "Generating the schema's message classes"
  VERBATIM)
set(KESSRA_PROTO_SOURCES ${KESSRA_PROTO_DIR}/kessra.pb.cc)
# The schema registers as "kessra.proto", so the generated source includes its
# header by that bare name.
set_source_files_properties(${KESSRA_PROTO_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-w" INCLUDE_DIRECTORIES ${KESSRA_PROTO_DIR})
