#include <gtest/gtest.h>
TEST(Overlay, Builds) {}
