target_link_libraries(${name} PRIVATE kestrova::segmenter kestrova::testing)
kestrova_build_paths(${name})
