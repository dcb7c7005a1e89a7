# The picture makers of the player's tests build the inputs; the agent's Mac
# host and the overlay's picture window take the slides.
kiv_bench(presentation_bench DEPS kiv_player kiv_agent)
target_sources(presentation_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/player/test_pictures_test.cc)
target_include_directories(presentation_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(presentation_bench PRIVATE PNG::PNG JPEG::JPEG)
