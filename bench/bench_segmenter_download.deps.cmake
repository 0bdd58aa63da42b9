target_link_libraries(${name} PRIVATE kestrova::segmenter kestrova::testing)
target_compile_definitions(${name} PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
