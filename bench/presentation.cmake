# The picture makers of the player's tests build the inputs.
kiv_bench(presentation_bench DEPS kiv_player)
target_sources(presentation_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/player/test_pictures_test.cc)
target_link_libraries(presentation_bench PRIVATE PNG::PNG JPEG::JPEG)
