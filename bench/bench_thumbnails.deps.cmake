target_link_libraries(${name} PRIVATE kestrova::image_engine kestrova::desktop_core PkgConfig::TURBOJPEG)
