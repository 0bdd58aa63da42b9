target_link_libraries(${name} PRIVATE kestrova::validator)
