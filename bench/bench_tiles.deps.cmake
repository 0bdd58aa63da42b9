target_link_libraries(${name} PRIVATE kestrova::image_engine PkgConfig::LIBTIFF)
