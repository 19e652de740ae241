#include <gtest/gtest.h>
TEST(Report, Builds) {}
